#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "server/models/models.h"

namespace qor::store {

// The listing filter of the console. Rules of the block-list types are never
// listed. `module` "ua", "geo" or "port" selects the types of that module
// (any other value selects all); `type` a type; `client_id` the rules for
// that agent and the global ones. Empty fields don't filter.
struct RuleFilter {
  std::string module;
  std::string type;
  std::string client_id;
};

// Which zero values a created rule keeps as given instead of taking the
// column defaults.
struct GivenZeros {
  bool enabled = false;
  bool global = false;
  bool priority = false;
};

// Firewall rules. Every successful write advances the policy version.
class RuleStore {
 public:
  virtual ~RuleStore() = default;

  // By priority, then newest first.
  virtual Result<std::vector<models::Rule>> List(const RuleFilter& filter) = 0;
  // The enabled rules agents receive (none of the block-list types), by
  // priority, then id.
  virtual Result<std::vector<models::Rule>> ForAgents() = 0;
  // Up to `limit` enabled rules, any type, in storage order.
  virtual Result<std::vector<models::Rule>> Enabled(int64_t limit) = 0;
  virtual Result<int64_t> CountEnabled() = 0;
  virtual Result<models::Rule> FindByID(uint64_t id) = 0;

  // Inserts `rule` (zero values take the column defaults, except the ones
  // named in `zeros`) in one transaction; on success `rule` holds what was
  // stored.
  virtual Result<void> Create(models::Rule& rule, GivenZeros zeros) = 0;
  // Writes every field of `rule`.
  virtual Result<void> Save(models::Rule& rule) = 0;
  // The number of rules removed (0 or 1).
  virtual Result<int64_t> Delete(uint64_t id) = 0;
};

}  // namespace qor::store
