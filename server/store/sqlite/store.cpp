/*
 * Opens the database and builds the store: Open passes on the message of a failed db::Init,
 * otherwise Make gives each part the same handle and shares one PolicyVersion among the rule,
 * block-list, allow-list and block-page parts.
 */
#include "server/store/sqlite/sqlite.h"

#include "server/store/sqlite/database.h"

namespace qor::store::sqlite {

std::expected<Store, std::string> Open(const config::Config& cfg) {
  auto db = db::Init(cfg);
  if (!db) return std::unexpected(db.error().message);
  return Make(*db);
}

Store Make(std::shared_ptr<db::Database> db) {
  Store s;
  s.policy = std::make_shared<PolicyVersion>();
  s.admins = NewAdminStore(db);
  s.agents = NewAgentStore(db);
  s.rules = NewRuleStore(db, s.policy);
  s.blocklist = NewBlockListStore(db, s.policy);
  s.allowlist = NewAllowListStore(db, s.policy);
  s.audit = NewAuditStore(db);
  s.blockpage = NewBlockPageStore(db, s.policy);
  s.accesslogs = NewAccessLogStore(db);
  return s;
}

}  // namespace qor::store::sqlite
