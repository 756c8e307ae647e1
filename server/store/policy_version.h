#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace qor::store {

// A counter of changes to what agents receive with their policy (rules, the
// block list, the allowlist, the block page). The stores advance it after
// every write that may change the policy has committed (on PostgreSQL also
// the listener, for other processes' writes); readers that keep a copy of
// the policy compare the value they read before building it with the
// current one. Reading is lock-free; safe from any thread.
class PolicyVersion {
 public:
  virtual ~PolicyVersion() = default;

  void Advance() {
    value_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(mu_);
    if (on_advance_) on_advance_();
  }
  uint64_t Current() const { return value_.load(std::memory_order_acquire); }

  // Runs `f` after every later Advance, on the advancing thread (so it must
  // be quick and must not advance the version itself); replaces any earlier
  // one. For waiters that want to hear of a change at once.
  void OnAdvance(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_advance_ = std::move(f);
  }

 private:
  std::atomic<uint64_t> value_{0};
  std::mutex mu_;
  std::function<void()> on_advance_;  // guarded by mu_
};

}  // namespace qor::store
