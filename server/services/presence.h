#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/store/agents.h"

namespace qor::services {

// Marks agents online at their heartbeats, with the policy they report
// enforcing, from a thread of its own, which writes every heartbeat queued
// meanwhile in one transaction. A heartbeat
// waits for its write only so long: a large log batch holds the database's
// write lock for seconds, and the agent is answered meanwhile while its
// write stays queued. A queued write that then fails is reported to the
// agent's next heartbeat, so a failure is never only answered as success.
// The queue holds one entry per agent. Safe from any thread.
class Presence {
 public:
  explicit Presence(std::shared_ptr<store::AgentStore> agents);
  // Stops the thread; writes still queued are dropped.
  ~Presence();

  // Queues "online as of `at`" (and the policy the agent reported, when it
  // did) for the agent's row and waits up to `wait` for it to be written. An error when that write failed, or when the write
  // queued by the agent's previous heartbeat failed after it was answered;
  // success when the write succeeded or is still queued.
  Result<void> Seen(uint64_t client_row_id, Time at, std::optional<store::PolicyReport> policy,
                    std::chrono::milliseconds wait);

 private:
  void run();

  std::shared_ptr<store::AgentStore> agents_;
  std::mutex mu_;
  std::condition_variable work_;  // queued writes, or stopping
  std::condition_variable done_;  // a group written
  // Ordered by row id, so a group is written in that order: servers sharing
  // one database then lock the rows they both update in the same order,
  // and their group writes cannot deadlock.
  // A heartbeat queued behind another of the same agent keeps the later
  // time and the later report (the earlier one when it carries none).
  struct Queued {
    Time at{};
    std::optional<store::PolicyReport> policy;
  };
  std::map<uint64_t, Queued> queued_;  // guarded by mu_
  // Agents whose last write failed and who have not been told yet.
  std::unordered_set<uint64_t> failed_;  // guarded by mu_
  uint64_t taking_ = 1;  // number of the group queued_ will form; guarded by mu_
  uint64_t written_ = 0;  // number of the last group written; guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread worker_;
};

}  // namespace qor::services
