#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/ipnet.h"
#include "pkg/common/times.h"
#include "server/models/models.h"

namespace qor::store {

// The allowlist: sources that agents accept ahead of every block and rule,
// for all agents (global) or one. An entry is in force when it has no expiry
// or expires after the moment asked about. Every successful change advances
// the policy version.
class AllowListStore {
 public:
  virtual ~AllowListStore() = default;

  // Entries in force at `now`, newest first.
  virtual Result<std::vector<models::AllowedIP>> Active(Time now) = 0;
  // The same in storage (id) order, as agents receive them.
  virtual Result<std::vector<models::AllowedIP>> ActiveByID(Time now) = 0;
  virtual Result<models::AllowedIP> FindByID(uint64_t id) = 0;
  // Stores the entry and deletes the automatic block-list entries (in force
  // or not) whose address it covers, in one transaction; gives how many it
  // deleted. Only a global entry deletes any.
  virtual Result<int64_t> Add(models::AllowedIP& entry) = 0;
  virtual Result<void> Delete(uint64_t id) = 0;
};

// Whether the entry `allowed` (an address or network) takes in every address
// of `ip` (an address or network); texts that are neither cover nothing.
inline bool Covers(std::string_view allowed, std::string_view ip) {
  auto outer = common::ParseIPv4Net(allowed);
  auto inner = common::ParseIPv4Net(ip);
  return outer && inner && outer->Contains(*inner);
}

}  // namespace qor::store
