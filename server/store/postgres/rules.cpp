// Firewall rules: table rules.

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"

namespace qor::store::postgres {

namespace {

using models::Rule;

// Block-list and auto-block entries have modules of their own; stored rules
// of these types are never listed nor handed out.
constexpr std::string_view kHiddenTypes = "type NOT IN ('ip_block', 'auto_block')";

std::string_view moduleCondition(std::string_view module) {
  if (module == "ua") return "type = 'ua_block'";
  if (module == "geo") return "type = 'geo_block'";
  if (module == "port") return "type IN ('port_allow', 'port_deny', 'rate_limit')";
  return {};
}

class Rules final : public RuleStore {
 public:
  explicit Rules(Shared s) : s_(std::move(s)) {}

  Result<std::vector<Rule>> List(const RuleFilter& filter) override {
    std::string where = "WHERE " + std::string(kHiddenTypes);
    Params params;
    if (auto cond = moduleCondition(filter.module); !cond.empty()) {
      where += " AND ";
      where += cond;
    }
    if (!filter.type.empty()) {
      where += " AND type = ?";
      params.push_back(filter.type);
    }
    if (!filter.client_id.empty()) {
      where += " AND (client_id = ? OR \"global\")";
      params.push_back(filter.client_id);
    }
    where += " ORDER BY priority ASC, created_at DESC, id DESC";
    auto conn = s_.pool->Acquire();
    return Select<Rule>(conn, where, params);
  }

  Result<std::vector<Rule>> ForAgents() override {
    auto conn = s_.pool->Acquire();
    return Select<Rule>(conn, "WHERE enabled AND " + std::string(kHiddenTypes) + " ORDER BY priority ASC, id ASC");
  }

  Result<std::vector<Rule>> Enabled(int64_t limit) override {
    auto conn = s_.pool->Acquire();
    return Select<Rule>(conn, "WHERE enabled ORDER BY id LIMIT ?", {limit < 0 ? Value() : Value(limit)});
  }

  Result<int64_t> CountEnabled() override {
    auto conn = s_.pool->Acquire();
    return Count<Rule>(conn, "WHERE enabled");
  }

  Result<Rule> FindByID(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    return postgres::FindByID<Rule>(conn, id);
  }

  Result<void> Create(Rule& rule, GivenZeros zeros) override {
    // Zero values the caller states are written back in the same
    // transaction, so that a rule for one agent is never enforced
    // everywhere, not even for a moment.
    Sets given;
    if (zeros.enabled && !rule.Enabled) given.emplace_back("enabled", false);
    if (zeros.global && !rule.Global) given.emplace_back("global", false);
    if (zeros.priority && rule.Priority == 0) given.emplace_back("priority", int64_t{0});

    auto conn = s_.pool->Acquire();
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    Rule stored = rule;
    if (auto r = Insert(conn, stored); !r) return r;
    if (!given.empty()) {
      given.emplace_back("updated_at", stored.UpdatedAt);
      if (auto r = Update(conn, stored, given); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->Commit(); !r) return r;
    s_.PolicyChanged(conn);
    rule = std::move(stored);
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
    if (removed && *removed > 0) s_.PolicyChanged(conn);
    return removed;
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<RuleStore> NewRuleStore(Shared s) { return std::make_shared<Rules>(std::move(s)); }

}  // namespace qor::store::postgres
