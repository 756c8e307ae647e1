#pragma once

// Statements that both backends of the store run alike, over either one's
// connection (the record operations of server/store/records.h find the
// backend's own functions by the connection's type). SQL here is read the
// same by SQLite and PostgreSQL: booleans are bound, never written as 1 or
// true. Only the backends include this file.

#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "server/store/records.h"
#include "server/store/agents.h"
#include "server/store/audit.h"
#include "server/store/rules.h"

namespace qor::store {

// Block-list and auto-block entries have modules of their own; stored rules
// of these types are never listed nor handed out.
inline constexpr std::string_view kHiddenRuleTypes = "type NOT IN ('ip_block', 'auto_block')";

// The type set of a rule module, as an SQL condition; empty for any other name.
inline std::string_view RuleModuleCondition(std::string_view module) {
  if (module == "ua") return "type = 'ua_block'";
  if (module == "geo") return "type = 'geo_block'";
  if (module == "port") return "type IN ('port_allow', 'port_deny', 'rate_limit')";
  return {};
}

// The console's listing: by priority, then newest first (id breaking ties
// of equal creation times).
template <db::AnyConn C>
Result<std::vector<models::Rule>> ListRules(C& conn, const RuleFilter& filter) {
  std::string where = "WHERE " + std::string(kHiddenRuleTypes);
  db::Params params;
  if (auto cond = RuleModuleCondition(filter.module); !cond.empty()) {
    where += " AND ";
    where += cond;
  }
  if (!filter.type.empty()) {
    where += " AND type = ?";
    params.push_back(filter.type);
  }
  if (!filter.client_id.empty()) {
    where += " AND (client_id = ? OR \"global\" = ?)";
    params.push_back(filter.client_id);
    params.push_back(true);
  }
  where += " ORDER BY priority ASC, created_at DESC, id DESC";
  return db::Select<models::Rule>(conn, where, params);
}

// The enabled rules agents receive, by priority, then id.
template <db::AnyConn C>
Result<std::vector<models::Rule>> RulesForAgents(C& conn) {
  return db::Select<models::Rule>(
      conn, "WHERE enabled = ? AND " + std::string(kHiddenRuleTypes) + " ORDER BY priority ASC, id ASC", {true});
}

template <db::AnyConn C>
Result<int64_t> CountEnabledRules(C& conn) {
  return db::Count<models::Rule>(conn, "WHERE enabled = ?", {true});
}

template <db::AnyConn C>
Result<std::vector<std::string>> DisabledClientIDs(C& conn) {
  auto rows = db::Select<models::Client>(conn, "WHERE enabled = ?", {false});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  for (auto& c : *rows) ids.push_back(std::move(c.ClientID));
  return ids;
}

// A registration in one transaction: the first one of an identifier stores
// the agent (when enrolled), a later one with the same token refreshes its row; either way
// an event is recorded. `lock` runs first inside the transaction: the
// backend's way to make two first registrations of one identifier queue, so
// that the second sees the row the first stored.
template <db::AnyConn C, class Lock>
Result<RegisterOutcome> Register(C& conn, const Registration& reg, Lock lock) {
  Time now = Now();
  auto tx = BeginTransaction(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = lock(); !r) return std::unexpected(r.error());
  auto existing = First<models::Client>(conn, "WHERE client_id = ?", {reg.client_id});
  if (!existing && !existing.error().not_found) return std::unexpected(existing.error());
  models::ClientEvent event{.Type = "register", .Detail = reg.version};
  if (!existing && !reg.enrolled) return RegisterOutcome::NotEnrolled;
  if (!existing) {
    models::Client client;
    client.ClientID = reg.client_id;
    client.Token = reg.token;
    client.Name = reg.name.empty() ? reg.hostname : reg.name;
    client.Hostname = reg.hostname;
    client.IP = reg.ip;
    client.OS = reg.os;
    client.Version = reg.version;
    client.Status = std::string(models::kClientStatusOnline);
    client.LastSeen = now;
    client.Enabled = true;
    if (auto r = Insert(conn, client); !r) return std::unexpected(r.error());
    event.ClientID = client.ID;
    event.Message = "客户端注册成功";
  } else {
    if (existing->Token != reg.token) return RegisterOutcome::TokenMismatch;
    db::Sets sets = {{"hostname", reg.hostname},
                     {"ip", reg.ip},
                     {"os", reg.os},
                     {"version", reg.version},
                     {"status", models::kClientStatusOnline},
                     {"last_seen", now}};
    if (!reg.name.empty()) sets.emplace_back("name", reg.name);
    if (auto r = db::Update(conn, *existing, sets); !r) return std::unexpected(r.error());
    event.ClientID = existing->ID;
    event.Message = "客户端重新上线";
  }
  if (auto r = Insert(conn, event); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return RegisterOutcome::Registered;
}

// Marks the agents online, each seen at its time, with the policy it
// reported, in one transaction.
template <db::AnyConn C>
Result<void> MarkSeen(C& conn, std::span<const Seen> seen) {
  auto tx = BeginTransaction(conn);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& s : seen) {
    models::Client client;
    client.ID = s.id;
    db::Sets sets = {{"status", models::kClientStatusOnline}, {"last_seen", s.at}};
    if (s.policy) {
      sets.insert(sets.end(), {{"policy_reported_at", s.at},
                               {"policy_etag", s.policy->etag},
                               {"policy_applied_at", s.policy->applied_at},
                               {"policy_entries", s.policy->entries},
                               {"policy_rules", s.policy->rules},
                               {"policy_error", s.policy->error}});
    }
    if (auto r = db::Update(conn, client, sets); !r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

// Records the agent's event; one that names a command closes it ("failed"
// for an error event, "completed" otherwise) in the same transaction.
template <db::AnyConn C>
Result<void> RecordEvent(C& conn, const models::Client& client, const std::string& command_id,
                         models::ClientEvent event) {
  std::optional<typename decltype(BeginTransaction(conn))::value_type> tx;
  if (!command_id.empty()) {
    auto begun = BeginTransaction(conn);
    if (!begun) return std::unexpected(begun.error());
    tx.emplace(std::move(*begun));
    std::string_view state = event.Type == "error" ? models::kCommandStatusFailed : models::kCommandStatusCompleted;
    auto r = Exec(conn, "UPDATE client_commands SET status = ?, updated_at = ? WHERE command_id = ? AND client_id = ?",
                  {state, Now(), command_id, client.ID});
    if (!r) return std::unexpected(r.error());
  }
  event.ClientID = client.ID;
  if (auto r = Insert(conn, event); !r) return r;
  if (tx) return tx->Commit();
  return {};
}

// Applies `changes` to the agent's row (and to `client`); updated_at moves.
template <db::AnyConn C>
Result<void> UpdateClient(C& conn, models::Client& client, const ClientChanges& changes) {
  db::Sets sets = {{"updated_at", Now()}};
  if (changes.name) {
    sets.emplace_back("name", *changes.name);
    client.Name = *changes.name;
  }
  if (changes.description) {
    sets.emplace_back("description", *changes.description);
    client.Description = *changes.description;
  }
  if (changes.enabled) {
    sets.emplace_back("enabled", *changes.enabled);
    client.Enabled = *changes.enabled;
  }
  auto r = db::Update(conn, client, sets);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The command and the event that announces it, in one transaction.
template <db::AnyConn C>
Result<void> QueueCommand(C& conn, models::ClientCommand command, models::ClientEvent event) {
  auto tx = BeginTransaction(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = Insert(conn, command); !r) return r;
  if (auto r = Insert(conn, event); !r) return r;
  return tx->Commit();
}

// Inserts `rule` in one transaction. The insert turns zero values into the
// column defaults; the zero values the caller states are written back in the
// same transaction, so that a rule for one agent is never enforced
// everywhere, not even for a moment. On success `rule` holds what was stored.
template <db::AnyConn C>
Result<void> CreateRule(C& conn, models::Rule& rule, GivenZeros zeros) {
  db::Sets given;
  if (zeros.enabled && !rule.Enabled) given.emplace_back("enabled", false);
  if (zeros.global && !rule.Global) given.emplace_back("global", false);
  if (zeros.priority && rule.Priority == 0) given.emplace_back("priority", int64_t{0});
  auto tx = BeginTransaction(conn);
  if (!tx) return std::unexpected(tx.error());
  models::Rule stored = rule;
  if (auto r = Insert(conn, stored); !r) return r;
  if (!given.empty()) {
    // Keeping updated_at equal to created_at: the row was made just now.
    given.emplace_back("updated_at", stored.UpdatedAt);
    if (auto r = db::Update(conn, stored, given); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->Commit(); !r) return r;
  rule = std::move(stored);
  return {};
}

// The audit records `filter` takes, newest first: one page of them and their
// number.
template <db::AnyConn C>
Result<AuditPage> PageAudit(C& conn, const AuditFilter& filter, int64_t limit, int64_t offset) {
  std::string where;
  db::Params params;
  auto add = [&](const char* column, const std::string& value) {
    if (value.empty()) return;
    where += where.empty() ? "WHERE " : " AND ";
    where += column;
    where += " = ?";
    params.push_back(value);
  };
  add("username", filter.username);
  add("action", filter.action);
  AuditPage page;
  auto total = db::Count<models::AuditLog>(conn, where, params);
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  params.push_back(limit);
  params.push_back(offset);
  auto list = db::Select<models::AuditLog>(conn, where + " ORDER BY id DESC LIMIT ? OFFSET ?", params);
  if (!list) return std::unexpected(list.error());
  page.list = std::move(*list);
  return page;
}

template <db::AnyConn C>
Result<int64_t> DeleteAuditBefore(C& conn, Time cutoff) {
  return Exec(conn, "DELETE FROM audit_logs WHERE created_at < ?", {cutoff});
}

}  // namespace qor::store
