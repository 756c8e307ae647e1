#pragma once

// The persisted records and their table descriptors. Each record is
// declared once, as a `Schema<T>` specialisation; that declaration drives the
// table's creation and extension, reading rows, inserts, updates and JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/common/times.h"

namespace qor::models {

using ClientStatus = std::string;
using RuleType = std::string;
using RuleAction = std::string;

inline constexpr std::string_view kClientStatusOnline = "online";
inline constexpr std::string_view kClientStatusOffline = "offline";

inline constexpr std::string_view kCommandStatusPending = "pending";
inline constexpr std::string_view kCommandStatusDelivered = "delivered";
inline constexpr std::string_view kCommandStatusCompleted = "completed";
inline constexpr std::string_view kCommandStatusFailed = "failed";

inline constexpr std::string_view kRuleTypeUABlock = "ua_block";
inline constexpr std::string_view kRuleTypeGeoBlock = "geo_block";
inline constexpr std::string_view kRuleTypePortAllow = "port_allow";
inline constexpr std::string_view kRuleTypePortDeny = "port_deny";
inline constexpr std::string_view kRuleTypeRateLimit = "rate_limit";
inline constexpr std::string_view kRuleTypeIPBlock = "ip_block";
inline constexpr std::string_view kRuleTypeAutoBlock = "auto_block";

inline constexpr std::string_view kRuleActionDrop = "drop";

// The id of the one row of each settings table.
inline constexpr uint64_t kSettingsRowID = 1;

// The built-in block page (html mode of BlockPageConfig).
extern const std::string_view kDefaultBlockPageHTML;

struct User {
  uint64_t ID = 0;
  std::string Username;
  std::string Password;  // bcrypt hash
  std::string Role;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Client {
  uint64_t ID = 0;
  std::string ClientID;
  std::string Name;
  std::string Hostname;
  std::string IP;
  std::string OS;
  std::string Token;
  ClientStatus Status;
  std::optional<Time> LastSeen;
  std::string Version;
  std::string Description;
  bool Enabled = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  // The policy the agent last reported enforcing (its heartbeats carry it).
  // Not part of the record's JSON: the console's answers add what they show.
  std::optional<Time> PolicyReportedAt;  // absent: never reported
  std::string PolicyETag;                // the document's ETag, as the agent holds it
  std::optional<Time> PolicyAppliedAt;
  int64_t PolicyEntries = 0;  // block-list entries enforced
  int64_t PolicyRules = 0;    // rules enforced
  std::string PolicyError;    // the last apply's error; empty when it succeeded
};

struct Rule {
  uint64_t ID = 0;
  std::string Name;
  RuleType Type;
  std::string Pattern;
  RuleAction Action;
  int64_t Priority = 0;
  bool Enabled = false;
  bool Global = false;
  std::string ClientID;  // the agent's client_id text
  std::string Description;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct AccessLog {
  uint64_t ID = 0;
  std::string ClientID;  // the agent's client_id text
  std::string SourceIP;
  int64_t DestPort = 0;
  std::string Protocol;
  std::string UserAgent;
  std::string Path;
  std::string Action;
  uint64_t RuleID = 0;
  std::string RuleName;
  std::string Country;
  std::string Province;
  std::string City;
  std::string District;
  int64_t Bytes = 0;
  Time CreatedAt{};
};

struct BlockedIP {
  uint64_t ID = 0;
  std::string IP;
  std::string Reason;
  bool AutoBlock = false;
  std::optional<Time> ExpireAt;  // absent: never expires
  Time CreatedAt{};
  // Who made the entry: the administrator's name, or the automatic
  // blocking with the threshold that fired. Not part of the record's JSON:
  // agents and the block list's own answers keep their form; the console asks
  // for it.
  std::string CreatedBy;
};

// An allowlist entry: sources agents accept ahead of every block and rule.
// In force while it has no expiry or expires later than now.
struct AllowedIP {
  uint64_t ID = 0;
  std::string IP;  // an IPv4 address or network, as the block list takes them
  std::string Reason;
  bool Global = true;
  std::string ClientID;  // the agent's client_id text; read when not global
  std::optional<Time> ExpireAt;
  std::string CreatedBy;  // the administrator's name
  Time CreatedAt{};
};

// One administrator write that succeeded: who made it, from which address,
// what it did (a stable verb such as "rule.update") to which record
// ("rule:12"), and the record before and after it.
struct AuditLog {
  uint64_t ID = 0;
  std::string Username;
  std::string IP;
  std::string Action;
  std::string Target;
  std::string Detail;  // JSON text {"after": ..., "before": ...}, secrets masked
  Time CreatedAt{};
};

struct BlockPageConfig {
  uint64_t ID = 0;
  bool Enabled = false;
  std::string Mode;
  std::string URL;
  std::string HTML;
  int64_t ListenPort = 0;
  std::string WebPorts;
  Time UpdatedAt{};
};

struct AutoBlockConfig {
  uint64_t ID = 0;
  bool Enabled = false;
  int64_t Threshold = 0;
  int64_t WindowSec = 0;
  int64_t BlockMin = 0;
  bool OnlyBlock = false;
  Time UpdatedAt{};
};

struct IPUnblockGrace {
  std::string IP;
  Time Until{};
};

struct ClientEvent {
  uint64_t ID = 0;
  uint64_t ClientID = 0;  // id of the agent's clients row
  std::string Type;
  std::string Message;
  std::string Detail;
  Time CreatedAt{};
};

struct ClientCommand {
  uint64_t ID = 0;
  uint64_t ClientID = 0;  // id of the agent's clients row
  std::string CommandID;
  std::string Action;
  std::string Status;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The settings rows as Init seeds them and as a read recreates them when
// missing (id 1, UpdatedAt unset).
BlockPageConfig DefaultBlockPageConfig();
AutoBlockConfig DefaultAutoBlockConfig();

// ---- Table descriptors ----------------------------------------------------

template <class T>
using FieldPtr = std::variant<uint64_t T::*, int64_t T::*, bool T::*, std::string T::*, Time T::*,
                              std::optional<Time> T::*>;

enum ColumnFlag : unsigned {
  kAutoID = 1u << 0,      // integer PRIMARY KEY AUTOINCREMENT, assigned by the database when 0
  kPrimaryKey = 1u << 1,  // primary key given by the caller
  kIndex = 1u << 2,       // idx_<table>_<column>
  kUnique = 1u << 3,      // unique idx_<table>_<column>
  kNever = 1u << 4,       // left out of JSON, both ways
};

// One column. The declared SQL type follows from the member's type: integers
// "integer", text "text", booleans "numeric" (1/0), times "datetime" (stored
// text, see FormatStored). The JSON key is the column name. `def` is the
// column's default written as a value ("offline", "100", "true"); a zero
// value is inserted as the default. Columns named created_at and updated_at
// are stamped by the store.
template <class T>
struct Column {
  std::string_view name;
  FieldPtr<T> field;
  unsigned flags = 0;
  std::string_view def = {};
};

// An index over several columns, beyond the single-column ones the columns
// declare. `columns` is the column list as written in CREATE INDEX.
struct Index {
  std::string_view name;
  std::string_view columns;
  bool unique = false;
};

template <class T>
struct Schema;

template <>
struct Schema<User> {
  static constexpr std::string_view kTable = "users";
  static constexpr auto kColumns = std::to_array<Column<User>>({
      {"id", &User::ID, kAutoID},
      {"username", &User::Username, kUnique},
      {"password", &User::Password, kNever},
      {"role", &User::Role, 0, "admin"},
      {"created_at", &User::CreatedAt},
      {"updated_at", &User::UpdatedAt},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<Client> {
  static constexpr std::string_view kTable = "clients";
  static constexpr auto kColumns = std::to_array<Column<Client>>({
      {"id", &Client::ID, kAutoID},
      {"client_id", &Client::ClientID, kUnique},
      {"name", &Client::Name},
      {"hostname", &Client::Hostname},
      {"ip", &Client::IP},
      {"os", &Client::OS},
      {"token", &Client::Token, kNever},
      {"status", &Client::Status, 0, "offline"},
      {"last_seen", &Client::LastSeen},
      {"version", &Client::Version},
      {"description", &Client::Description},
      {"enabled", &Client::Enabled, 0, "true"},
      {"created_at", &Client::CreatedAt},
      {"updated_at", &Client::UpdatedAt},
      {"policy_reported_at", &Client::PolicyReportedAt, kNever},
      {"policy_etag", &Client::PolicyETag, kNever},
      {"policy_applied_at", &Client::PolicyAppliedAt, kNever},
      {"policy_entries", &Client::PolicyEntries, kNever},
      {"policy_rules", &Client::PolicyRules, kNever},
      {"policy_error", &Client::PolicyError, kNever},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<Rule> {
  static constexpr std::string_view kTable = "rules";
  static constexpr auto kColumns = std::to_array<Column<Rule>>({
      {"id", &Rule::ID, kAutoID},
      {"name", &Rule::Name},
      {"type", &Rule::Type, kIndex},
      {"pattern", &Rule::Pattern},
      {"action", &Rule::Action, 0, "drop"},
      {"priority", &Rule::Priority, 0, "100"},
      {"enabled", &Rule::Enabled, 0, "true"},
      {"global", &Rule::Global, 0, "true"},
      {"client_id", &Rule::ClientID, kIndex},
      {"description", &Rule::Description},
      {"created_at", &Rule::CreatedAt},
      {"updated_at", &Rule::UpdatedAt},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<AccessLog> {
  static constexpr std::string_view kTable = "access_logs";
  static constexpr auto kColumns = std::to_array<Column<AccessLog>>({
      {"id", &AccessLog::ID, kAutoID},
      {"client_id", &AccessLog::ClientID, kIndex},
      {"source_ip", &AccessLog::SourceIP, kIndex},
      {"dest_port", &AccessLog::DestPort},
      {"protocol", &AccessLog::Protocol},
      {"user_agent", &AccessLog::UserAgent},
      {"path", &AccessLog::Path},
      {"action", &AccessLog::Action},
      {"rule_id", &AccessLog::RuleID},
      {"rule_name", &AccessLog::RuleName},
      {"country", &AccessLog::Country},
      {"province", &AccessLog::Province},
      {"city", &AccessLog::City},
      {"district", &AccessLog::District},
      {"bytes", &AccessLog::Bytes},
      {"created_at", &AccessLog::CreatedAt, kIndex},
  });
  // The automatic-blocking check counts one address's records in a window;
  // the statistics group a span of time by address and action, or a few
  // addresses' records by action, without reading the rows themselves. The
  // listing of a few addresses' records, newest first, reads each address's
  // entries in the listing's order (created_at, id) and stops at the page's
  // end, so action comes after id.
  static constexpr auto kIndexes = std::to_array<Index>({
      {"idx_access_logs_source_ip_created_at_id_action", "source_ip, created_at, id, action"},
      {"idx_access_logs_created_at_source_ip_action", "created_at, source_ip, action"},
  });
};

template <>
struct Schema<BlockedIP> {
  static constexpr std::string_view kTable = "blocked_ips";
  static constexpr auto kColumns = std::to_array<Column<BlockedIP>>({
      {"id", &BlockedIP::ID, kAutoID},
      {"ip", &BlockedIP::IP, kIndex},
      {"reason", &BlockedIP::Reason},
      {"auto_block", &BlockedIP::AutoBlock, 0, "false"},
      {"expire_at", &BlockedIP::ExpireAt},
      {"created_at", &BlockedIP::CreatedAt},
      {"created_by", &BlockedIP::CreatedBy, kNever},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<AllowedIP> {
  static constexpr std::string_view kTable = "allowed_ips";
  static constexpr auto kColumns = std::to_array<Column<AllowedIP>>({
      {"id", &AllowedIP::ID, kAutoID},
      {"ip", &AllowedIP::IP, kIndex},
      {"reason", &AllowedIP::Reason},
      // No column default: a zero value would take it, and false is a
      // value here (the handler makes an absent `global` true).
      {"global", &AllowedIP::Global},
      {"client_id", &AllowedIP::ClientID, kIndex},
      {"expire_at", &AllowedIP::ExpireAt},
      {"created_by", &AllowedIP::CreatedBy},
      {"created_at", &AllowedIP::CreatedAt},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<AuditLog> {
  static constexpr std::string_view kTable = "audit_logs";
  static constexpr auto kColumns = std::to_array<Column<AuditLog>>({
      {"id", &AuditLog::ID, kAutoID},
      {"username", &AuditLog::Username},
      {"ip", &AuditLog::IP},
      {"action", &AuditLog::Action},
      {"target", &AuditLog::Target},
      {"detail", &AuditLog::Detail},
      {"created_at", &AuditLog::CreatedAt, kIndex},
  });
  // The listing pages newest first (by id), all records or those of one
  // administrator or one action; retention deletes by creation time.
  static constexpr auto kIndexes = std::to_array<Index>({
      {"idx_audit_logs_username_id", "username, id"},
      {"idx_audit_logs_action_id", "action, id"},
  });
};

template <>
struct Schema<BlockPageConfig> {
  static constexpr std::string_view kTable = "block_page_configs";
  static constexpr auto kColumns = std::to_array<Column<BlockPageConfig>>({
      {"id", &BlockPageConfig::ID, kAutoID},
      {"enabled", &BlockPageConfig::Enabled, 0, "true"},
      {"mode", &BlockPageConfig::Mode, 0, "html"},
      {"url", &BlockPageConfig::URL},
      {"html", &BlockPageConfig::HTML},
      {"listen_port", &BlockPageConfig::ListenPort, 0, "19999"},
      {"web_ports", &BlockPageConfig::WebPorts, 0, "80"},
      {"updated_at", &BlockPageConfig::UpdatedAt},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<AutoBlockConfig> {
  static constexpr std::string_view kTable = "auto_block_configs";
  static constexpr auto kColumns = std::to_array<Column<AutoBlockConfig>>({
      {"id", &AutoBlockConfig::ID, kAutoID},
      {"enabled", &AutoBlockConfig::Enabled, 0, "false"},
      {"threshold", &AutoBlockConfig::Threshold, 0, "50"},
      {"window_sec", &AutoBlockConfig::WindowSec, 0, "60"},
      {"block_min", &AutoBlockConfig::BlockMin, 0, "60"},
      {"only_block", &AutoBlockConfig::OnlyBlock, 0, "true"},
      {"updated_at", &AutoBlockConfig::UpdatedAt},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<IPUnblockGrace> {
  static constexpr std::string_view kTable = "ip_unblock_graces";
  static constexpr auto kColumns = std::to_array<Column<IPUnblockGrace>>({
      {"ip", &IPUnblockGrace::IP, kPrimaryKey},
      {"until", &IPUnblockGrace::Until, kIndex},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<ClientEvent> {
  static constexpr std::string_view kTable = "client_events";
  static constexpr auto kColumns = std::to_array<Column<ClientEvent>>({
      {"id", &ClientEvent::ID, kAutoID},
      {"client_id", &ClientEvent::ClientID, kIndex},
      {"type", &ClientEvent::Type, kIndex},
      {"message", &ClientEvent::Message},
      {"detail", &ClientEvent::Detail},
      {"created_at", &ClientEvent::CreatedAt, kIndex},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

template <>
struct Schema<ClientCommand> {
  static constexpr std::string_view kTable = "client_commands";
  static constexpr auto kColumns = std::to_array<Column<ClientCommand>>({
      {"id", &ClientCommand::ID, kAutoID},
      {"client_id", &ClientCommand::ClientID, kIndex},
      {"command_id", &ClientCommand::CommandID, kUnique},
      {"action", &ClientCommand::Action},
      {"status", &ClientCommand::Status, kIndex},
      {"created_at", &ClientCommand::CreatedAt},
      {"updated_at", &ClientCommand::UpdatedAt},
  });
  static constexpr std::array<Index, 0> kIndexes{};
};

// A type that has a table descriptor.
template <class T>
concept Record = requires {
  { Schema<T>::kTable } -> std::convertible_to<std::string_view>;
  Schema<T>::kColumns;
  Schema<T>::kIndexes;
};

template <Record T>
constexpr std::span<const Column<T>> ColumnsOf() {
  return Schema<T>::kColumns;
}

// The primary-key column (automatic id or given key); every record has one.
template <Record T>
constexpr const Column<T>& KeyColumn() {
  for (const auto& c : Schema<T>::kColumns) {
    if (c.flags & (kAutoID | kPrimaryKey)) return c;
  }
  return Schema<T>::kColumns[0];
}

template <Record T>
constexpr const Column<T>* FindColumn(std::string_view name) {
  for (const auto& c : Schema<T>::kColumns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace qor::models
