// Firewall rules: table rules.

#include <optional>

#include "server/database/records.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

using models::Rule;

// Block-list and auto-block entries have modules of their own; stored rules
// of these types are never listed nor handed out.
constexpr std::string_view kHiddenTypes = "type NOT IN ('ip_block', 'auto_block')";

// The type set of a rule module, as an SQL condition; empty for any other name.
std::string_view moduleCondition(std::string_view module) {
  if (module == "ua") return "type = 'ua_block'";
  if (module == "geo") return "type = 'geo_block'";
  if (module == "port") return "type IN ('port_allow', 'port_deny', 'rate_limit')";
  return {};
}

class Rules final : public RuleStore {
 public:
  Rules(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy)
      : db_(std::move(db)), policy_(std::move(policy)) {}

  Result<std::vector<Rule>> List(const RuleFilter& filter) override {
    std::string where = "WHERE " + std::string(kHiddenTypes);
    db::Params params;
    if (auto cond = moduleCondition(filter.module); !cond.empty()) {
      where += " AND ";
      where += cond;
    }
    if (!filter.type.empty()) {
      where += " AND type = ?";
      params.push_back(filter.type);
    }
    if (!filter.client_id.empty()) {
      where += " AND (client_id = ? OR \"global\" = 1)";
      params.push_back(filter.client_id);
    }
    // id breaks ties of equal creation times, newest first as well.
    where += " ORDER BY priority ASC, created_at DESC, id DESC";
    auto conn = db_->Acquire();
    return db::Select<Rule>(conn, where, params);
  }

  Result<std::vector<Rule>> ForAgents() override {
    auto conn = db_->Acquire();
    return db::Select<Rule>(conn, "WHERE enabled = ? AND type NOT IN (?, ?) ORDER BY priority ASC, id ASC",
                            {true, std::string(models::kRuleTypeIPBlock), std::string(models::kRuleTypeAutoBlock)});
  }

  Result<std::vector<Rule>> Enabled(int64_t limit) override {
    auto conn = db_->Acquire();
    return db::Select<Rule>(conn, "WHERE enabled = ? LIMIT ?", {true, limit});
  }

  Result<int64_t> CountEnabled() override {
    auto conn = db_->Acquire();
    return db::Count<Rule>(conn, "WHERE enabled = ?", {true});
  }

  Result<Rule> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<Rule>(conn, id);
  }

  Result<void> Create(Rule& rule, GivenZeros zeros) override {
    // The insert turns zero values into column defaults; zero values the
    // caller states are written back in the same transaction, so that a rule
    // for one agent never ends up enforced everywhere, not even for a moment.
    db::Sets given;
    if (zeros.enabled && !rule.Enabled) given.emplace_back("enabled", false);
    if (zeros.global && !rule.Global) given.emplace_back("global", false);
    if (zeros.priority && rule.Priority == 0) given.emplace_back("priority", int64_t{0});

    auto conn = db_->Acquire();
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    Rule stored = rule;
    if (auto r = db::Insert(conn, stored); !r) return r;
    if (!given.empty()) {
      // Keeping updated_at equal to created_at: the row was made just now.
      given.emplace_back("updated_at", stored.UpdatedAt);
      if (auto r = db::Update(conn, stored, given); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->Commit(); !r) return r;
    policy_->Advance();
    rule = std::move(stored);
    return {};
  }

  Result<void> Save(Rule& rule) override {
    auto conn = db_->Acquire();
    if (auto r = db::Save(conn, rule); !r) return r;
    policy_->Advance();
    return {};
  }

  Result<int64_t> Delete(uint64_t id) override {
    auto conn = db_->Acquire();
    auto removed = db::Delete<Rule>(conn, id);
    if (removed && *removed > 0) policy_->Advance();
    return removed;
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<PolicyVersion> policy_;
};

}  // namespace

std::shared_ptr<RuleStore> NewRuleStore(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy) {
  return std::make_shared<Rules>(std::move(db), std::move(policy));
}

}  // namespace qor::store::sqlite
