#pragma once

// Failed administrator logins per source address.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qor::services {

// Counts failed logins per source address in windows of a minute that start
// at an address's first failure. Once an address has failed kMaxFailures
// times in its window, it is refused until the window ends; a success ends
// its window. Holds at most kMaxAddresses addresses: when that many have
// windows running, a new address is not counted (the login pool still bounds
// what its attempts cost). Safe from any thread.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxAddresses = 65536;

  // Whether the address has used up its failures of the current window.
  bool Refused(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  struct Window {
    Clock::time_point start;
    int failures = 0;
  };
  void dropEnded(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
};

}  // namespace qor::services
