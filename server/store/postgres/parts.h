#pragma once

// What the parts of the PostgreSQL store share, and their constructors.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "server/store/postgres/pq.h"
#include "server/store/store.h"

namespace qor::store::postgres {

// The channel that carries changes between processes, and its payloads:
// the kind of change, then after a colon the origin of the process that made
// it, so that a process can pass over its own announcements.
inline constexpr const char* kChangeChannel = "qor_changes";
inline constexpr std::string_view kPolicyChange = "policy";
inline constexpr std::string_view kAgentChange = "agents";

// The database and the versions the parts advance.
struct Shared {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<PolicyVersion> policy;
  std::shared_ptr<PolicyVersion> agents;
  // This store's mark in its announcements; no other store has the same.
  std::string origin;

  // After a committed policy write: advances this process's version at once
  // and tells the other processes (their listeners advance theirs).
  void PolicyChanged(Conn& conn) const;
  // After a committed write of an agent's token or enabled flag: tells the
  // other processes (this one's agent cache forgets by itself).
  void AgentsChanged(Conn& conn) const;
};

std::shared_ptr<AdminStore> NewAdminStore(Shared s);
std::shared_ptr<AgentStore> NewAgentStore(Shared s);
std::shared_ptr<RuleStore> NewRuleStore(Shared s);
std::shared_ptr<BlockListStore> NewBlockListStore(Shared s);
std::shared_ptr<AllowListStore> NewAllowListStore(Shared s);
std::shared_ptr<AuditStore> NewAuditStore(Shared s);
std::shared_ptr<BlockPageStore> NewBlockPageStore(Shared s);
std::shared_ptr<AccessLogStore> NewAccessLogStore(Shared s);

// The settings row with id 1; recreated with the defaults when it can't be
// read, the defaults returned when that fails too.
models::BlockPageConfig ReadBlockPage(Conn& conn);
models::AutoBlockConfig ReadAutoBlock(Conn& conn);

// Appends `s` as a field of COPY's text format: backslash, tab, newline
// and carriage return escaped; NUL, which PostgreSQL text can't hold, left
// out.
void AppendCopyText(std::string& out, std::string_view s);

// Schema of access_logs and its partitions (accesslogs.cpp).
Result<void> MigrateAccessLogs(Conn& conn);
// Makes the partitions of access_logs for the local days ("YYYY-MM-DD")
// that have none, moving those days' records out of the default partition,
// under a lock that keeps processes from making the same one at once. Runs
// in the connection's open transaction (the partitions then commit with the
// records it stores), or in one of its own when none is open.
Result<void> EnsureLogPartitions(Conn& conn, const std::set<std::string>& days);

}  // namespace qor::store::postgres
