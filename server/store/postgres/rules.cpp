// Firewall rules: table rules.

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"
#include "server/store/statements.h"

namespace qor::store::postgres {

namespace {

using models::Rule;

// Each call takes its own pooled connection and gives it back on return, so no state is kept
// between calls beyond the shared handles. Writes announce a policy change only after their
// statement succeeded; reads never do.
class Rules final : public RuleStore {
 public:
  explicit Rules(Shared s) : s_(std::move(s)) {}

  Result<std::vector<Rule>> List(const RuleFilter& filter) override {
    auto conn = s_.pool->Acquire();
    return ListRules(conn, filter);
  }

  Result<std::vector<Rule>> ForAgents() override {
    auto conn = s_.pool->Acquire();
    return RulesForAgents(conn);
  }

  Result<std::vector<Rule>> Enabled(int64_t limit) override {
    auto conn = s_.pool->Acquire();
    // A negative limit binds NULL, which PostgreSQL reads as no limit: -1 lists every enabled
    // rule, 0 none.
    return Select<Rule>(conn, "WHERE enabled ORDER BY id LIMIT ?", {limit < 0 ? Value() : Value(limit)});
  }

  Result<int64_t> CountEnabled() override {
    auto conn = s_.pool->Acquire();
    return CountEnabledRules(conn);
  }

  Result<Rule> FindByID(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    // Qualified because the member of the same name hides the namespace's template.
    return postgres::FindByID<Rule>(conn, id);
  }

  Result<void> Create(Rule& rule, GivenZeros zeros) override {
    auto conn = s_.pool->Acquire();
    if (auto r = store::CreateRule(conn, rule, zeros); !r) return r;
    // Reuses `conn`, since a caller may hold only one at a time: a second Acquire could block on a
    // full pool.
    s_.PolicyChanged(conn);
    return {};
  }

  Result<void> Save(Rule& rule) override {
    auto conn = s_.pool->Acquire();
    if (auto r = postgres::Save(conn, rule); !r) return r;
    s_.PolicyChanged(conn);
    return {};
  }

  Result<int64_t> Delete(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    auto removed = postgres::Delete<Rule>(conn, id);
    // An id that matches no row yields 0, which changes no policy and so announces nothing.
    if (removed && *removed > 0) s_.PolicyChanged(conn);
    return removed;
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<RuleStore> NewRuleStore(Shared s) { return std::make_shared<Rules>(std::move(s)); }

}  // namespace qor::store::postgres
