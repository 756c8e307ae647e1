#pragma once

// The server's data, one abstract store per aggregate. Handlers and services
// see only these interfaces; each backend (server/store/sqlite, ...) owns its
// tables and every statement behind them. Every store is safe for concurrent
// use from any thread.
//
// Failures travel as qor::Error values: `not_found` for a single-record
// lookup that found nothing, a message for anything else.

#include <memory>

#include "server/store/accesslogs.h"
#include "server/store/admins.h"
#include "server/store/agents.h"
#include "server/store/allowlist.h"
#include "server/store/audit.h"
#include "server/store/blocklist.h"
#include "server/store/blockpage.h"
#include "server/store/policy_version.h"
#include "server/store/rules.h"

namespace qor::store {

// The whole store: one part per aggregate, all over the same database, and
// the version of the agents' policy that the rules, block-list,
// allowlist and block-page parts advance at every write that changes it.
struct Store {
  std::shared_ptr<AdminStore> admins;
  std::shared_ptr<AgentStore> agents;
  std::shared_ptr<RuleStore> rules;
  std::shared_ptr<BlockListStore> blocklist;
  std::shared_ptr<AllowListStore> allowlist;
  std::shared_ptr<BlockPageStore> blockpage;
  std::shared_ptr<AccessLogStore> accesslogs;
  std::shared_ptr<AuditStore> audit;
  std::shared_ptr<PolicyVersion> policy;
  // Advanced when another server process on the same database registers,
  // changes or deletes an agent (its token, its enabled flag), so that what
  // this process remembers of agents can be dropped; null where no other
  // process can write (SQLite).
  std::shared_ptr<PolicyVersion> agents_changed;
};

}  // namespace qor::store
