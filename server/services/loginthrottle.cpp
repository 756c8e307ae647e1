/*
 * Keeps one failure window per address in a map under one mutex: Failed opens, raises or restarts
 * a window, Refused only reads it, and Succeeded erases it.
 */
#include "server/services/loginthrottle.h"

#include <iterator>

namespace qor::services {

bool LoginThrottle::Refused(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(address);
  return it != windows_.end() && now - it->second.start < kWindow && it->second.failures >= kMaxFailures;
}

void LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    // Ended windows otherwise stay in the map; this sweep walks every entry, and only when the map
    // is full.
    if (windows_.size() >= kMaxAddresses) dropEnded(now);
    if (windows_.size() >= kMaxAddresses) return;
    windows_.emplace(address, Window{now, 1});
    return;
  }
  // At exactly 60 s the window has ended, matching the strict < in Refused.
  if (now - it->second.start >= kWindow) {
    it->second = Window{now, 1};
  } else {
    ++it->second.failures;
  }
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mu_);
  windows_.erase(address);
}

void LoginThrottle::dropEnded(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
}

}  // namespace qor::services
