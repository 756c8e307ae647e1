#include "server/api/handler.h"
#include "server/api/policy.h"
#include "server/middleware/auth.h"

namespace qor::api {

void RegisterRoutes(http::Router& router, const std::shared_ptr<Handler>& h) {
  // Each route holds the shared Handler; it lives as long as the router.
  auto op = [h](void (Handler::*method)(http::Context&)) {
    return [h, method](http::Context& ctx) { ((*h).*method)(ctx); };
  };

  auto auth = router.Group("/api/auth");
  auth.POST("/login", op(&Handler::Login), "Login");

  auto client = router.Group("/api/client", {middleware::ClientAuth()});
  client.POST("/register", op(&Handler::ClientRegister), "ClientRegister");
  client.POST("/heartbeat", op(&Handler::ClientHeartbeat), "ClientHeartbeat");
  // The hottest path: every agent polls it. While the policy cache holds the
  // agent's document the answer costs one indexed lookup, so it runs on the
  // I/O thread; a fetch that has to rebuild the document goes to the workers.
  client.GET("/rules", op(&Handler::ClientGetRules), "ClientGetRules", http::Pool::Inline);
  router.InlineWhen("GET", "/api/client/rules", [policy = h->Policy](const http::Request& req) {
    return policy->Ready(std::string(req.GetHeader("X-Client-ID")));
  });
  client.POST("/logs", op(&Handler::ClientReportLogs), "ClientReportLogs");
  client.POST("/event", op(&Handler::ClientReportEvent), "ClientReportEvent");

  auto admin = router.Group("/api/admin", {middleware::AuthJWT(h->Cfg)});
  admin.GET("/dashboard", op(&Handler::Dashboard), "Dashboard");
  admin.GET("/clients", op(&Handler::ListClients), "ListClients");
  admin.GET("/clients/:id", op(&Handler::GetClient), "GetClient");
  admin.PUT("/clients/:id", op(&Handler::UpdateClient), "UpdateClient");
  admin.DELETE("/clients/:id", op(&Handler::DeleteClient), "DeleteClient");
  admin.GET("/clients/:id/events", op(&Handler::ListClientEvents), "ListClientEvents");
  admin.POST("/clients/:id/trigger-update", op(&Handler::TriggerClientUpdate), "TriggerClientUpdate");
  admin.GET("/rules", op(&Handler::ListRules), "ListRules");
  admin.POST("/rules", op(&Handler::CreateRule), "CreateRule");
  admin.PUT("/rules/:id", op(&Handler::UpdateRule), "UpdateRule");
  admin.DELETE("/rules/:id", op(&Handler::DeleteRule), "DeleteRule");
  admin.GET("/blocked-ips", op(&Handler::ListBlockedIPs), "ListBlockedIPs");
  admin.POST("/blocked-ips", op(&Handler::CreateBlockedIP), "CreateBlockedIP");
  admin.DELETE("/blocked-ips/:id", op(&Handler::DeleteBlockedIP), "DeleteBlockedIP");
  admin.GET("/auto-block", op(&Handler::GetAutoBlock), "GetAutoBlock");
  admin.PUT("/auto-block", op(&Handler::UpdateAutoBlock), "UpdateAutoBlock");
  admin.GET("/ip-stats", op(&Handler::IPStats), "IPStats");
  admin.GET("/logs", op(&Handler::ListLogs), "ListLogs");
  admin.GET("/logs/stats", op(&Handler::LogStats), "LogStats");
  admin.DELETE("/logs", op(&Handler::ClearLogs), "ClearLogs");
  admin.GET("/block-page", op(&Handler::GetBlockPage), "GetBlockPage");
  admin.PUT("/block-page", op(&Handler::UpdateBlockPage), "UpdateBlockPage");
  admin.GET("/profile", op(&Handler::GetProfile), "GetProfile");
  admin.PUT("/profile/password", op(&Handler::ChangePassword), "ChangePassword");
  constexpr auto slow = http::Pool::Slow;
  admin.GET("/ai/status", op(&Handler::GetAIStatus), "GetAIStatus");
  admin.PUT("/ai/config", op(&Handler::UpdateAIConfig), "UpdateAIConfig");
  admin.POST("/ai/chat", op(&Handler::AIChat), "AIChat", slow);
  admin.POST("/ai/analyze-logs", op(&Handler::AIAnalyzeLogs), "AIAnalyzeLogs", slow);
  admin.POST("/ai/analyze-ip", op(&Handler::AIAnalyzeIP), "AIAnalyzeIP", slow);
  admin.POST("/ai/suggest-rules", op(&Handler::AISuggestRules), "AISuggestRules", slow);
  admin.POST("/ai/analyze-ua", op(&Handler::AIAnalyzeUA), "AIAnalyzeUA", slow);
  admin.POST("/ai/analyze-geo", op(&Handler::AIAnalyzeGeo), "AIAnalyzeGeo", slow);
  admin.GET("/ua/recent", op(&Handler::ListRecentUAs), "ListRecentUAs");
  admin.GET("/geo/recent", op(&Handler::ListRecentCountries), "ListRecentCountries");
  admin.GET("/geo/regions", op(&Handler::ListChinaRegions), "ListChinaRegions");
}

}  // namespace qor::api
