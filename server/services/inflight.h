#pragma once

// A bound on the requests each key has in flight at once.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qor::services {

// Counts the requests each key (an agent's client_id) has in flight and
// refuses one past `per_key`. The map holds only keys with a request in
// flight, so it never holds more entries than there are requests being
// served. Safe from any thread; always held by a shared_ptr, which its
// holds share.
class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  explicit InFlight(size_t per_key) : per_key_(per_key) {}

  // One of the key's places, given back when the last copy of the hold is
  // dropped; null when the key holds `per_key` places already.
  std::shared_ptr<const void> Take(const std::string& key);
  // The places the key holds now.
  size_t Held(const std::string& key) const;

 private:
  void give(const std::string& key);

  const size_t per_key_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;  // guarded by mu_; no zero counts
};

}  // namespace qor::services
