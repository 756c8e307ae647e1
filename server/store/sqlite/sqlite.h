#pragma once

// The SQLite backend of the store: every table and statement of the server
// on one database file (driver.h, database.h, searchindex.h and summaries.h
// beside it hold the driver and the schema).
// Each part holds only the shared database handle (and the policy version),
// fixed at construction, and takes a pooled connection per call (the
// access-log part keeps one of its own for log writes).

#include <expected>
#include <memory>
#include <string>

#include "server/config/config.h"
#include "server/store/sqlite/driver.h"
#include "server/store/sqlite/logsearch.h"
#include "server/store/store.h"

namespace qor::store::sqlite {

// Prepares the database file (db::Init) and builds every part of the store
// over it. Fails with the start-up message.
std::expected<Store, std::string> Open(const config::Config& cfg);

// The parts over an open database; the ones that change the agents' policy
// advance `policy`.
Store Make(std::shared_ptr<db::Database> db);

std::shared_ptr<AdminStore> NewAdminStore(std::shared_ptr<db::Database> db);
std::shared_ptr<AgentStore> NewAgentStore(std::shared_ptr<db::Database> db);
std::shared_ptr<RuleStore> NewRuleStore(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy);
std::shared_ptr<BlockListStore> NewBlockListStore(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<PolicyVersion> policy);
std::shared_ptr<AllowListStore> NewAllowListStore(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<PolicyVersion> policy);
std::shared_ptr<AuditStore> NewAuditStore(std::shared_ptr<db::Database> db);
std::shared_ptr<BlockPageStore> NewBlockPageStore(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<PolicyVersion> policy);
std::shared_ptr<AccessLogStore> NewAccessLogStore(std::shared_ptr<db::Database> db);
// With thresholds of its own instead of PlannerFromEnv's (tests).
std::shared_ptr<AccessLogStore> NewAccessLogStore(std::shared_ptr<db::Database> db, SearchPlanner planner);

}  // namespace qor::store::sqlite
