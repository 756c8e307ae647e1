#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/middleware/auth.h"

namespace qor::api {

namespace {

// A route's handler: the method of a handler group, which the route holds
// (and so keeps alive as long as the router).
template <class Group>
http::HandlerFunc op(const std::shared_ptr<Group>& group, void (Group::*method)(http::Context&)) {
  return [group, method](http::Context& ctx) { ((*group).*method)(ctx); };
}

}  // namespace

void RegisterRoutes(http::Router& router, const store::Store& store, const services::Services& services,
                    std::shared_ptr<config::SharedConfig> cfg, std::string config_path) {
  auto account = std::make_shared<AuthHandlers>(store.admins, cfg);
  auto agents = std::make_shared<AgentHandlers>(store.agents, services, cfg->Agent().EnrollKey);
  auto clients = std::make_shared<ClientHandlers>(store.agents, services.policy, cfg->Agent().EnrollKey);
  auto rules = std::make_shared<RuleHandlers>(store.rules);
  auto blocklist = std::make_shared<BlockListHandlers>(store.blocklist, store.allowlist);
  auto allowlist = std::make_shared<AllowListHandlers>(store.allowlist);
  auto blockpage = std::make_shared<BlockPageHandlers>(store.blockpage);
  auto logs = std::make_shared<LogHandlers>(store.accesslogs);
  auto stats = std::make_shared<StatsHandlers>(store.accesslogs, store.agents, store.rules, store.blocklist);
  auto audit = std::make_shared<AuditHandlers>(store.audit);
  auto ai = std::make_shared<AIHandlers>(store.accesslogs, store.rules, store.blocklist, cfg, std::move(config_path));

  using A = AgentHandlers;
  using C = ClientHandlers;
  using R = RuleHandlers;
  using B = BlockListHandlers;
  using W = AllowListHandlers;
  using P = BlockPageHandlers;
  using L = LogHandlers;
  using S = StatsHandlers;
  using I = AIHandlers;

  auto auth = router.Group("/api/auth");
  // Password checks are slow on purpose: a pool of their own keeps many
  // logins at once from taking every core.
  auth.POST("/login", op(account, &AuthHandlers::Login), "Login", http::Pool::Login);

  auto client = router.Group("/api/client", {middleware::ClientAuth()});
  client.POST("/register", op(agents, &A::ClientRegister), "ClientRegister");
  client.POST("/heartbeat", op(agents, &A::ClientHeartbeat), "ClientHeartbeat");
  // The hottest path: every agent polls it. While memory holds the agent's
  // credentials and document the answer is a few map look-ups, made on the
  // I/O thread; a fetch that needs the database goes to the workers.
  client.GET("/rules", op(agents, &A::ClientGetRules), "ClientGetRules", http::Pool::Inline);
  // Log batches are the large bodies, parsed and stored on a pool of their
  // own so that a flood of them leaves the workers to heartbeats and the
  // console. An unknown agent, or one with too many batches in flight, is
  // refused before its body is read, so it costs the server no memory.
  client.POST("/logs", op(agents, &A::ClientReportLogs), "ClientReportLogs", http::Pool::Ingest);
  router.BodyGate("POST", "/api/client/logs", op(agents, &A::AdmitBatch));
  client.POST("/event", op(agents, &A::ClientReportEvent), "ClientReportEvent");

  // Every change made here is recorded in the audit trail by the handler
  // that makes it (RecordAudit stores the note once the handler is done).
  auto admin = router.Group("/api/admin", {middleware::AuthJWT(cfg), RecordAudit(store.audit)});
  admin.GET("/dashboard", op(stats, &S::Dashboard), "Dashboard");
  admin.GET("/clients", op(clients, &C::ListClients), "ListClients");
  admin.GET("/enrollment", op(clients, &C::Enrollment), "Enrollment");
  admin.GET("/clients/:id", op(clients, &C::GetClient), "GetClient");
  admin.PUT("/clients/:id", op(clients, &C::UpdateClient), "UpdateClient");
  admin.DELETE("/clients/:id", op(clients, &C::DeleteClient), "DeleteClient");
  admin.GET("/clients/:id/events", op(clients, &C::ListClientEvents), "ListClientEvents");
  admin.POST("/clients/:id/trigger-update", op(clients, &C::TriggerClientUpdate), "TriggerClientUpdate");
  admin.GET("/rules", op(rules, &R::ListRules), "ListRules");
  admin.POST("/rules", op(rules, &R::CreateRule), "CreateRule");
  admin.PUT("/rules/:id", op(rules, &R::UpdateRule), "UpdateRule");
  admin.DELETE("/rules/:id", op(rules, &R::DeleteRule), "DeleteRule");
  admin.GET("/blocked-ips", op(blocklist, &B::ListBlockedIPs), "ListBlockedIPs");
  admin.POST("/blocked-ips", op(blocklist, &B::CreateBlockedIP), "CreateBlockedIP");
  admin.DELETE("/blocked-ips/:id", op(blocklist, &B::DeleteBlockedIP), "DeleteBlockedIP");
  admin.GET("/allowed-ips", op(allowlist, &W::ListAllowedIPs), "ListAllowedIPs");
  admin.POST("/allowed-ips", op(allowlist, &W::CreateAllowedIP), "CreateAllowedIP");
  admin.DELETE("/allowed-ips/:id", op(allowlist, &W::DeleteAllowedIP), "DeleteAllowedIP");
  admin.GET("/auto-block", op(blocklist, &B::GetAutoBlock), "GetAutoBlock");
  admin.PUT("/auto-block", op(blocklist, &B::UpdateAutoBlock), "UpdateAutoBlock");
  admin.GET("/ip-stats", op(stats, &S::IPStats), "IPStats");
  admin.GET("/stats/hourly", op(stats, &S::HourlyStats), "HourlyStats");
  admin.GET("/logs", op(logs, &L::ListLogs), "ListLogs");
  admin.GET("/logs/stats", op(logs, &L::LogStats), "LogStats");
  admin.DELETE("/logs", op(logs, &L::ClearLogs), "ClearLogs");
  admin.GET("/audit", op(audit, &AuditHandlers::ListAudit), "ListAudit");
  admin.GET("/block-page", op(blockpage, &P::GetBlockPage), "GetBlockPage");
  admin.PUT("/block-page", op(blockpage, &P::UpdateBlockPage), "UpdateBlockPage");
  admin.GET("/profile", op(account, &AuthHandlers::GetProfile), "GetProfile");
  admin.PUT("/profile/password", op(account, &AuthHandlers::ChangePassword), "ChangePassword");
  constexpr auto slow = http::Pool::Slow;
  admin.GET("/ai/status", op(ai, &I::GetAIStatus), "GetAIStatus");
  admin.PUT("/ai/config", op(ai, &I::UpdateAIConfig), "UpdateAIConfig");
  admin.POST("/ai/chat", op(ai, &I::AIChat), "AIChat", slow);
  admin.POST("/ai/analyze-logs", op(ai, &I::AIAnalyzeLogs), "AIAnalyzeLogs", slow);
  admin.POST("/ai/analyze-ip", op(ai, &I::AIAnalyzeIP), "AIAnalyzeIP", slow);
  admin.POST("/ai/suggest-rules", op(ai, &I::AISuggestRules), "AISuggestRules", slow);
  admin.POST("/ai/analyze-ua", op(ai, &I::AIAnalyzeUA), "AIAnalyzeUA", slow);
  admin.POST("/ai/analyze-geo", op(ai, &I::AIAnalyzeGeo), "AIAnalyzeGeo", slow);
  admin.GET("/ua/recent", op(stats, &S::ListRecentUAs), "ListRecentUAs");
  admin.GET("/geo/recent", op(stats, &S::ListRecentCountries), "ListRecentCountries");
  admin.GET("/geo/regions", op(blockpage, &P::ListChinaRegions), "ListChinaRegions");
}

}  // namespace qor::api
