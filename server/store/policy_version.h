#pragma once

#include <atomic>
#include <cstdint>

namespace qor::store {

// A counter of changes to what agents receive with their policy (rules, the
// block list, the block page). The stores advance it after every write that
// may change the policy has committed; readers that keep a copy of the
// policy compare the value they read before building it with the current
// one. Lock-free and safe from any thread.
class PolicyVersion {
 public:
  void Advance() { value_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t Current() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace qor::store
