#pragma once

// The API handlers, in small groups. Each group is made once at start with
// the store parts and services it uses, shared by every request for the life
// of the process; a handler reads the request, calls the store or a service
// and shapes the answer. A group's members are set at construction and never
// change, so requests share it without locks. The route table (routes.cpp)
// binds the handlers to paths.

#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/json.h"
#include "server/config/config.h"
#include "server/http/http.h"
#include "server/models/models.h"
#include "server/services/services.h"
#include "server/store/store.h"

namespace qor::api {

// The administrator's own account. A login spends the same time on an
// unknown name as on a wrong password, and a source address with too many
// failures in a minute is refused without a check (services::LoginThrottle).
class AuthHandlers {
 public:
  AuthHandlers(std::shared_ptr<store::AdminStore> admins, std::shared_ptr<config::SharedConfig> cfg)
      : admins_(std::move(admins)), cfg_(std::move(cfg)) {}

  void Login(http::Context& ctx);
  void GetProfile(http::Context& ctx);
  void ChangePassword(http::Context& ctx);

 private:
  std::shared_ptr<store::AdminStore> admins_;
  std::shared_ptr<config::SharedConfig> cfg_;
  services::LoginThrottle throttle_;
};

// The agent protocol: registration, heartbeat, policy fetch, log and event
// reports. With an enrolment key, only a registration that carries it in
// X-Enroll-Key may store a new agent; known agents register again with
// their token alone.
class AgentHandlers {
 public:
  AgentHandlers(std::shared_ptr<store::AgentStore> agents, services::Services services, std::string enroll_key)
      : agents_(std::move(agents)), services_(std::move(services)), enroll_key_(std::move(enroll_key)) {}

  void ClientRegister(http::Context& ctx);
  void ClientHeartbeat(http::Context& ctx);
  void ClientGetRules(http::Context& ctx);
  void ClientReportLogs(http::Context& ctx);
  void ClientReportEvent(http::Context& ctx);

  // The log route's check before its large body is read: lets the batch on
  // only when its agent headers name a stored agent (otherwise answers as
  // clientFromHeaders does) that has fewer than kLogBatchesPerAgent batches
  // in flight (otherwise {429, "请求过多，请稍后重试"}), and holds one of
  // the agent's places until the batch is answered.
  void AdmitBatch(http::Context& ctx);

 private:
  void policyFromMemory(http::Context& ctx);
  // Answers 304 (or holds the fetch with ?wait=N) when If-None-Match names
  // `etag`, the agent's current document; false otherwise, nothing done.
  bool notModified(http::Context& ctx, const std::string& client_id, const std::string& etag);
  static void sendPolicy(const http::Request& req, http::Response& res, services::PolicyAnswer answer);
  // The agent named by the X-Client-ID / X-Client-Token pair of the request
  // (set by the agent guard). When no stored agent has both, answers
  // {401, "客户端未注册"} itself and gives nothing.
  std::optional<models::Client> clientFromHeaders(http::Context& ctx);

  std::shared_ptr<store::AgentStore> agents_;
  services::Services services_;
  const std::string enroll_key_;  // empty: registration open
};

// Agent management for the console.
// Agents are answered as their records plus what they last reported of their
// policy: `policy_state` ("synced" when the ETag it reported enforcing is
// that of its current document, or for a disabled agent when it reports
// enforcing nothing; "behind" when not, "error" when its last apply failed,
// "unknown" when it never reported), `policy_applied_at`,
// `policy_entries`, `policy_rules` and `policy_error`.
class ClientHandlers {
 public:
  ClientHandlers(std::shared_ptr<store::AgentStore> agents, std::shared_ptr<services::PolicyCache> policy,
                 std::string enroll_key)
      : agents_(std::move(agents)), policy_(std::move(policy)), enroll_key_(std::move(enroll_key)) {}

  void ListClients(http::Context& ctx);
  void GetClient(http::Context& ctx);
  void UpdateClient(http::Context& ctx);
  void DeleteClient(http::Context& ctx);
  void ListClientEvents(http::Context& ctx);
  void TriggerClientUpdate(http::Context& ctx);
  // What a new agent needs to join: the enrolment key and the address of
  // the install script.
  void Enrollment(http::Context& ctx);

 private:
  std::optional<models::Client> findByPath(http::Context& ctx);
  Json withPolicyState(const models::Client& client);

  std::shared_ptr<store::AgentStore> agents_;
  std::shared_ptr<services::PolicyCache> policy_;
  const std::string enroll_key_;
};

// Firewall rules.
class RuleHandlers {
 public:
  explicit RuleHandlers(std::shared_ptr<store::RuleStore> rules) : rules_(std::move(rules)) {}

  void ListRules(http::Context& ctx);
  void CreateRule(http::Context& ctx);
  void UpdateRule(http::Context& ctx);
  void DeleteRule(http::Context& ctx);

 private:
  std::shared_ptr<store::RuleStore> rules_;
};

// The IP block list and the automatic-blocking settings.
class BlockListHandlers {
 public:
  BlockListHandlers(std::shared_ptr<store::BlockListStore> blocklist, std::shared_ptr<store::AllowListStore> allowlist)
      : blocklist_(std::move(blocklist)), allowlist_(std::move(allowlist)) {}

  void ListBlockedIPs(http::Context& ctx);
  void CreateBlockedIP(http::Context& ctx);
  void DeleteBlockedIP(http::Context& ctx);
  void GetAutoBlock(http::Context& ctx);
  void UpdateAutoBlock(http::Context& ctx);

 private:
  std::shared_ptr<store::BlockListStore> blocklist_;
  std::shared_ptr<store::AllowListStore> allowlist_;
};

// The allowlist.
class AllowListHandlers {
 public:
  explicit AllowListHandlers(std::shared_ptr<store::AllowListStore> allowlist) : allowlist_(std::move(allowlist)) {}

  void ListAllowedIPs(http::Context& ctx);
  void CreateAllowedIP(http::Context& ctx);
  void DeleteAllowedIP(http::Context& ctx);

 private:
  std::shared_ptr<store::AllowListStore> allowlist_;
};

// The block page settings and the region catalogue.
class BlockPageHandlers {
 public:
  explicit BlockPageHandlers(std::shared_ptr<store::BlockPageStore> page) : page_(std::move(page)) {}

  void GetBlockPage(http::Context& ctx);
  void UpdateBlockPage(http::Context& ctx);
  void ListChinaRegions(http::Context& ctx);

 private:
  std::shared_ptr<store::BlockPageStore> page_;
};

// Access-log listing, counters and clearing.
class LogHandlers {
 public:
  explicit LogHandlers(std::shared_ptr<store::AccessLogStore> logs) : logs_(std::move(logs)) {}

  void ListLogs(http::Context& ctx);
  void LogStats(http::Context& ctx);
  void ClearLogs(http::Context& ctx);

 private:
  std::shared_ptr<store::AccessLogStore> logs_;
};

// The dashboard and the traffic figures.
class StatsHandlers {
 public:
  StatsHandlers(std::shared_ptr<store::AccessLogStore> logs, std::shared_ptr<store::AgentStore> agents,
                std::shared_ptr<store::RuleStore> rules, std::shared_ptr<store::BlockListStore> blocklist)
      : logs_(std::move(logs)), agents_(std::move(agents)), rules_(std::move(rules)), blocklist_(std::move(blocklist)) {}

  void Dashboard(http::Context& ctx);
  void IPStats(http::Context& ctx);
  void HourlyStats(http::Context& ctx);
  void ListRecentUAs(http::Context& ctx);
  void ListRecentCountries(http::Context& ctx);

 private:
  std::shared_ptr<store::AccessLogStore> logs_;
  std::shared_ptr<store::AgentStore> agents_;
  std::shared_ptr<store::RuleStore> rules_;
  std::shared_ptr<store::BlockListStore> blocklist_;
};

// The AI assistant. The chat and analyses run on the engine's slow pool.
class AIHandlers {
 public:
  AIHandlers(std::shared_ptr<store::AccessLogStore> logs, std::shared_ptr<store::RuleStore> rules,
             std::shared_ptr<store::BlockListStore> blocklist, std::shared_ptr<config::SharedConfig> cfg,
             std::string config_path)
      : logs_(std::move(logs)),
        rules_(std::move(rules)),
        blocklist_(std::move(blocklist)),
        cfg_(std::move(cfg)),
        config_path_(std::move(config_path)) {}

  void GetAIStatus(http::Context& ctx);
  void UpdateAIConfig(http::Context& ctx);
  void AIChat(http::Context& ctx);
  void AIAnalyzeLogs(http::Context& ctx);
  void AIAnalyzeIP(http::Context& ctx);
  void AISuggestRules(http::Context& ctx);
  void AIAnalyzeUA(http::Context& ctx);
  void AIAnalyzeGeo(http::Context& ctx);

 private:
  std::shared_ptr<store::AccessLogStore> logs_;
  std::shared_ptr<store::RuleStore> rules_;
  std::shared_ptr<store::BlockListStore> blocklist_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::string config_path_;
  // Held from reading the AI section to the end of the write of server.yaml.
  std::mutex config_file_mu_;
};

// The audit trail of administrator writes, newest first.
class AuditHandlers {
 public:
  explicit AuditHandlers(std::shared_ptr<store::AuditStore> audit) : audit_(std::move(audit)) {}

  void ListAudit(http::Context& ctx);

 private:
  std::shared_ptr<store::AuditStore> audit_;
};

// Registers every API route on the router with its guard.
void RegisterRoutes(http::Router& router, const store::Store& store, const services::Services& services,
                    std::shared_ptr<config::SharedConfig> cfg, std::string config_path);

}  // namespace qor::api
