// Firewall rules: table rules.

#include <optional>

#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"
#include "server/store/statements.h"

namespace qor::store::sqlite {

namespace {

using models::Rule;

// Reads and writes firewall rules over a connection that each method acquires from the shared
// database for its own duration. Reads leave the policy version alone; a write advances it after
// the database call has succeeded, so a failed write returns its error with the version unchanged.
class Rules final : public RuleStore {
 public:
  Rules(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy)
      : db_(std::move(db)), policy_(std::move(policy)) {}

  Result<std::vector<Rule>> List(const RuleFilter& filter) override {
    auto conn = db_->Acquire();
    return ListRules(conn, filter);
  }

  Result<std::vector<Rule>> ForAgents() override {
    auto conn = db_->Acquire();
    return RulesForAgents(conn);
  }

  // SQLite takes a negative limit as no limit, and 0 gives no rules.
  Result<std::vector<Rule>> Enabled(int64_t limit) override {
    auto conn = db_->Acquire();
    return db::Select<Rule>(conn, "WHERE enabled = ? LIMIT ?", {true, limit});
  }

  Result<int64_t> CountEnabled() override {
    auto conn = db_->Acquire();
    return CountEnabledRules(conn);
  }

  Result<Rule> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<Rule>(conn, id);
  }

  Result<void> Create(Rule& rule, GivenZeros zeros) override {
    auto conn = db_->Acquire();
    if (auto r = store::CreateRule(conn, rule, zeros); !r) return r;
    policy_->Advance();
    return {};
  }

  // Advances the version after any successful save, without checking whether the rule's values
  // differ from the stored ones.
  Result<void> Save(Rule& rule) override {
    auto conn = db_->Acquire();
    if (auto r = db::Save(conn, rule); !r) return r;
    policy_->Advance();
    return {};
  }

  Result<int64_t> Delete(uint64_t id) override {
    auto conn = db_->Acquire();
    auto removed = db::Delete<Rule>(conn, id);
    // An id that matches no rule gives 0 and changes no policy, so the version stays put.
    if (removed && *removed > 0) policy_->Advance();
    return removed;
  }

 private:
  std::shared_ptr<db::Database> db_;
  // Shared with whoever passed it in, so they see each advance made here.
  std::shared_ptr<PolicyVersion> policy_;
};

}  // namespace

std::shared_ptr<RuleStore> NewRuleStore(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy) {
  return std::make_shared<Rules>(std::move(db), std::move(policy));
}

}  // namespace qor::store::sqlite
