#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/models/models.h"

namespace qor::store {

// The IP block list, the unblock grace periods and the automatic-blocking
// settings. An entry is in force when it has no expiry or expires after the
// moment asked about. Every successful change of the entries advances the
// policy version.
class BlockListStore {
 public:
  virtual ~BlockListStore() = default;

  // Entries in force at `now`, newest first.
  virtual Result<std::vector<models::BlockedIP>> Active(Time now) = 0;
  // The same in storage (id) order, as agents receive them.
  virtual Result<std::vector<models::BlockedIP>> ActiveByID(Time now) = 0;
  // The addresses (ip texts) of the entries in force.
  virtual Result<std::unordered_set<std::string>> ActiveAddresses(Time now) = 0;
  virtual Result<int64_t> CountActive(Time now) = 0;
  // Whether any entry, in force or not, names exactly `ip`.
  virtual Result<bool> Lists(const std::string& ip) = 0;
  // Those of `ips` that have an entry in force.
  virtual Result<std::unordered_set<std::string>> ListedAmong(const std::vector<std::string>& ips, Time now) = 0;

  virtual Result<models::BlockedIP> FindByID(uint64_t id) = 0;
  virtual Result<void> Add(models::BlockedIP& entry) = 0;
  // Deletes the entry and, when `grace` is given, opens or renews the grace
  // period of its address (one row per address, replaced whole) in the same
  // transaction: an error means neither happened.
  virtual Result<void> Delete(uint64_t id, const std::optional<models::IPUnblockGrace>& grace) = 0;
  // Those of `ips` in a grace period at `now`.
  virtual Result<std::unordered_set<std::string>> GracedAmong(const std::vector<std::string>& ips, Time now) = 0;

  // The settings row; read and recreated as BlockPageStore::Get does.
  virtual models::AutoBlockConfig AutoBlockSettings() = 0;
  virtual Result<void> SaveAutoBlockSettings(models::AutoBlockConfig& cfg) = 0;
};

}  // namespace qor::store
