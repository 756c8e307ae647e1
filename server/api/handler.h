#pragma once

// The API handlers. One Handler is made at start and shared by every request
// for the life of the process; each API route is one of its operations.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/config.h"
#include "server/database/database.h"
#include "server/http/http.h"
#include "server/models/models.h"

namespace qor::api {

class PolicyCache;
class AutoBlocker;
class LogWriter;

class Handler {
 public:
  Handler(std::shared_ptr<db::Database> database, std::shared_ptr<config::SharedConfig> cfg, std::string config_path);
  ~Handler();

  std::shared_ptr<db::Database> DB;
  std::shared_ptr<config::SharedConfig> Cfg;
  std::string ConfigPath;

  // The agents' policy document, kept serialised between changes. Every
  // handler that changes rules, the block list or the block page calls
  // Policy->Invalidate() after its write.
  std::shared_ptr<PolicyCache> Policy;
  // Stores ingested log batches.
  std::shared_ptr<LogWriter> Logs;
  // Runs the automatic-blocking checks of stored log batches in the background.
  std::shared_ptr<AutoBlocker> AutoBlock;
  // Serialises changes of the AI settings with the write of server.yaml.
  std::mutex ConfigFileMu;

  // Administrator account.
  void Login(http::Context& ctx);
  void GetProfile(http::Context& ctx);
  void ChangePassword(http::Context& ctx);

  // Agent protocol.
  void ClientRegister(http::Context& ctx);
  void ClientHeartbeat(http::Context& ctx);
  void ClientGetRules(http::Context& ctx);
  void ClientReportLogs(http::Context& ctx);
  void ClientReportEvent(http::Context& ctx);

  // Agent management.
  void ListClients(http::Context& ctx);
  void GetClient(http::Context& ctx);
  void UpdateClient(http::Context& ctx);
  void DeleteClient(http::Context& ctx);
  void ListClientEvents(http::Context& ctx);
  void TriggerClientUpdate(http::Context& ctx);

  // Firewall policy.
  void ListRules(http::Context& ctx);
  void CreateRule(http::Context& ctx);
  void UpdateRule(http::Context& ctx);
  void DeleteRule(http::Context& ctx);
  void ListBlockedIPs(http::Context& ctx);
  void CreateBlockedIP(http::Context& ctx);
  void DeleteBlockedIP(http::Context& ctx);
  void GetAutoBlock(http::Context& ctx);
  void UpdateAutoBlock(http::Context& ctx);
  void GetBlockPage(http::Context& ctx);
  void UpdateBlockPage(http::Context& ctx);
  void ListChinaRegions(http::Context& ctx);

  // Logs and statistics.
  void ListLogs(http::Context& ctx);
  void LogStats(http::Context& ctx);
  void ClearLogs(http::Context& ctx);
  void Dashboard(http::Context& ctx);
  void IPStats(http::Context& ctx);
  void ListRecentUAs(http::Context& ctx);
  void ListRecentCountries(http::Context& ctx);

  // AI assistant. These run on the engine's slow pool.
  void GetAIStatus(http::Context& ctx);
  void UpdateAIConfig(http::Context& ctx);
  void AIChat(http::Context& ctx);
  void AIAnalyzeLogs(http::Context& ctx);
  void AIAnalyzeIP(http::Context& ctx);
  void AISuggestRules(http::Context& ctx);
  void AIAnalyzeUA(http::Context& ctx);
  void AIAnalyzeGeo(http::Context& ctx);

  // The agent named by the X-Client-ID / X-Client-Token pair of the request
  // (set by the agent guard). When no stored agent has both, answers
  // {401, "客户端未注册"} itself and gives nullopt.
  std::optional<models::Client> clientFromHeaders(http::Context& ctx, db::Conn& conn);

  // Opens or renews the unblock grace period of `ip` (nothing for an empty ip).
  void recordUnblockGrace(db::Conn& conn, const std::string& ip);
};

// Registers every API route on the router with its guard.
void RegisterRoutes(http::Router& router, const std::shared_ptr<Handler>& h);

// The numeric record id of a path segment: a whole decimal number without
// sign that fits 64 bits; nullopt otherwise (such a path matches no record).
std::optional<uint64_t> ParseID(std::string_view text);

// A decimal integer with optional sign, the whole text; nullopt otherwise.
std::optional<int64_t> Atoi(std::string_view text);

}  // namespace qor::api
