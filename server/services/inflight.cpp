/*
 * Counts places per key under one mutex: Take raises the count and returns a shared_ptr whose
 * deleter calls give, which lowers it.
 */
#include "server/services/inflight.h"

namespace qor::services {

std::shared_ptr<const void> InFlight::Take(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    size_t& n = held_[key];
    if (n >= per_key_) {
      // operator[] has just inserted a zero for a new key, so with a bound of 0 the refusal takes
      // it out again.
      if (n == 0) held_.erase(key);
      return nullptr;
    }
    ++n;
  }
  // The hold is the key itself; dropping it gives the place back.
  auto* held = new std::string(key);
  return std::shared_ptr<const void>(held, [self = shared_from_this()](const void* p) {
    auto* k = static_cast<const std::string*>(p);
    self->give(*k);
    delete k;
  });
}

size_t InFlight::Held(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void InFlight::give(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace qor::services
