#pragma once

// server.yaml: where it is looked for, its keys and defaults, how it is read
// and written back.

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace qor::config {

inline constexpr const char* kDefaultAIBaseURL = "https://api.deepseek.com";
inline constexpr const char* kDefaultAIModel = "deepseek-chat";
// Token lifetimes beyond a year are refused: they serve no one and, large
// enough, their expiry leaves the range of a time.
inline constexpr int64_t kMaxExpireHour = 24 * 365;
inline constexpr int64_t kMaxLogBodyLimitMB = 1024;
inline constexpr int64_t kDefaultAuditKeepDays = 180;
// A hundred years: longer is as good as for ever, and keeps the cutoff within
// the range of a time.
inline constexpr int64_t kMaxAuditKeepDays = 36500;

struct ServerConfig {
  std::string Host = "0.0.0.0";
  int64_t Port = 33022;
  std::string Mode = "release";
  // Largest log batch body an agent may post, in MiB (1 to
  // kMaxLogBodyLimitMB); every other request body is limited to far less.
  int64_t LogBodyLimitMB = 16;

  bool operator==(const ServerConfig&) const = default;
};

inline constexpr std::string_view kDriverSQLite = "sqlite";
inline constexpr std::string_view kDriverPostgres = "postgres";

struct DatabaseConfig {
  // "sqlite" (the file at Path) or "postgres" (the server named by DSN, a
  // libpq connection string or URI; Path is then unused).
  std::string Driver = std::string(kDriverSQLite);
  std::string Path = "./data/qor.db";
  std::string DSN;

  bool operator==(const DatabaseConfig&) const = default;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireHour = 24;  // 0 to kMaxExpireHour

  bool operator==(const JWTConfig&) const = default;
};

struct AdminConfig {
  std::string Username = "admin";
  std::string Password;

  bool operator==(const AdminConfig&) const = default;
};

struct AgentConfig {
  // The key an agent not yet known must send (X-Enroll-Key) to register;
  // empty: registration is open to anyone who reaches the port.
  std::string EnrollKey;

  bool operator==(const AgentConfig&) const = default;
};

struct AuditConfig {
  // Days the audit trail keeps a record (0 to kMaxAuditKeepDays); 0 keeps
  // every record for good.
  int64_t KeepDays = kDefaultAuditKeepDays;

  bool operator==(const AuditConfig&) const = default;
};

struct AIConfig {
  bool Enabled = true;
  std::string APIKey;
  std::string BaseURL = kDefaultAIBaseURL;
  std::string Model = kDefaultAIModel;

  bool operator==(const AIConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  AdminConfig Admin;
  AIConfig AI;
  AgentConfig Agent;
  AuditConfig Audit;

  bool operator==(const Config&) const = default;
};

// A non-empty `path` is returned unchanged. Otherwise `name` beside the
// running program file when something exists there, else "/qor/<name>".
std::string ResolveConfigPath(const std::string& path, const std::string& name);

// Reads the file over the defaults. A missing file leaves the defaults; any
// other read error, invalid YAML, a value of the wrong type or out of its range
// fails the whole load. Fails naming jwt.secret when no secret results, and
// naming database.driver or database.dsn when the database can't be chosen.
Result<Config> Load(const std::string& path);

// Writes every key of `cfg` (four-space indent) over the file at `path`,
// replacing it whole, with permission bits 0600. Every value reads back
// exactly as it is in `cfg`; one that would not fails the save and leaves the
// file as it was.
Result<void> Save(const std::string& path, const Config& cfg);

// The document's keys over the defaults, as Load decodes them, without
// Load's fix-ups and checks. `path` only names the text in errors.
Result<Config> Decode(std::string_view text, const std::string& path);

// Writes the AI section of `live` into the file at `path` as it is now on
// disk (all of `live` when there is no file any more): only
// ai.enabled, ai.api_key, ai.base_url and ai.model change, every other byte
// stays (comments, other keys, a password changed meanwhile by the host
// tool). A layout too unusual to edit in place is rewritten whole from the
// file's own values. Writers of the file hold an exclusive flock on its
// folder, which the host tool takes as well.
Result<void> SaveAI(const std::string& path, const Config& live);

// Replaces the file at `path` with `text`, mode 0600: through a temporary
// file renamed over it where the folder may be written, else in place (the
// server's own user owns the file but not the installation folder).
Result<void> WriteConfigFile(const std::string& path, const std::string& text);

// The connection string with any password replaced by "****", for messages
// that name the database.
std::string MaskDSN(std::string_view dsn);

// The configuration shared by all requests. Everything but the AI section is
// fixed after start; the AI section is replaced at run time while requests
// read it, so it is only reached through AI()/SetAI().
class SharedConfig {
 public:
  explicit SharedConfig(Config cfg) : cfg_(std::move(cfg)) {}

  const ServerConfig& Server() const { return cfg_.Server; }
  const DatabaseConfig& Database() const { return cfg_.Database; }
  const JWTConfig& JWT() const { return cfg_.JWT; }
  const AdminConfig& Admin() const { return cfg_.Admin; }
  const AgentConfig& Agent() const { return cfg_.Agent; }
  const AuditConfig& Audit() const { return cfg_.Audit; }

  // A copy of the AI section as it is now.
  AIConfig AI() const {
    std::shared_lock lock(mu_);
    return cfg_.AI;
  }
  // Replaces the AI section; returns the whole configuration as it then is
  // (for saving).
  Config SetAI(AIConfig ai) {
    std::unique_lock lock(mu_);
    cfg_.AI = std::move(ai);
    return cfg_;
  }
  Config Snapshot() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }

 private:
  mutable std::shared_mutex mu_;
  Config cfg_;  // AI section guarded by mu_; the rest is fixed after start
};

}  // namespace qor::config
