#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/services/policy.h"
#include "server/store/policy_version.h"

namespace qor::services {

// Policy fetches held until the agent's document changes (long polls).
//
// One thread serves every waiting fetch: it wakes when the policy version
// advances (a write through this process, or on PostgreSQL another
// process's write heard by the store's listener), when fetches begin to
// wait, at deadlines (at most every kDeadlineStep), and once a second
// (expiring entries change documents without a write, and clients that went
// away are let go). After a change and on the tick it compares each waiting
// agent's current document with the tag the agent holds; a new waiter is
// compared once as it starts, which catches a change between the fetch's
// read of the document and its wait. Each waiter's
// `done` runs exactly once, on that thread, so it must be quick: it hands
// the answer to the engine and returns.
class PolicyWaits {
 public:
  // Past this many waiting fetches, further ones are answered at once.
  static constexpr size_t kMaxWaiting = 200'000;
  // Deadlines are served this late at most, so that thousands of them cost
  // a few wakes.
  static constexpr std::chrono::milliseconds kDeadlineStep{100};

  using Done = std::function<void(std::optional<PolicyAnswer>)>;

  PolicyWaits(std::shared_ptr<PolicyCache> policy, std::shared_ptr<store::PolicyVersion> version);
  ~PolicyWaits();

  // Waits for the document of `client_id` to get another tag than `etag`:
  // then done(the new answer). At `deadline`, or once `gone` says the client
  // left, or at shutdown: done(nullopt). Returns false (and never calls
  // done) when too many fetches wait already.
  bool Wait(std::string client_id, std::string etag, std::chrono::steady_clock::time_point deadline,
            std::function<bool()> gone, Done done);

  size_t Waiting();

 private:
  struct Waiter {
    std::string client_id;
    std::string etag;
    std::chrono::steady_clock::time_point deadline;
    std::function<bool()> gone;
    Done done;
  };

  void run();

  std::shared_ptr<PolicyCache> policy_;
  std::shared_ptr<store::PolicyVersion> version_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::list<Waiter> waiting_;  // guarded by mu_
  std::list<Waiter> fresh_;    // guarded by mu_: not compared yet
  bool changed_ = false;       // guarded by mu_: the version advanced since the last look
  bool stop_ = false;          // guarded by mu_
  std::thread worker_;
};

}  // namespace qor::services
