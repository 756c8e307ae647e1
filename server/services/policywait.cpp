/*
 * Holds long-poll fetches and answers them from one worker thread. Wait and the version callback
 * only change state under mu_ and wake the worker. The worker moves the waiters to a local list,
 * compares and answers them unlocked, then puts back those still waiting. Destruction detaches the
 * version callback, sets stop_ and joins the worker, which answers whoever is left with nullopt.
 */
#include "server/services/policywait.h"

#include <algorithm>
#include <vector>

namespace qor::services {

namespace {

constexpr std::chrono::seconds kTick{1};

}  // namespace

PolicyWaits::PolicyWaits(std::shared_ptr<PolicyCache> policy, std::shared_ptr<store::PolicyVersion> version)
    : policy_(std::move(policy)), version_(std::move(version)) {
  version_->OnAdvance([this] {
    {
      std::lock_guard lock(mu_);
      changed_ = true;
    }
    wake_.notify_one();
  });
  worker_ = std::thread([this] { run(); });
}

PolicyWaits::~PolicyWaits() {
  version_->OnAdvance(nullptr);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

bool PolicyWaits::Wait(std::string client_id, std::string etag, std::chrono::steady_clock::time_point deadline,
                       std::function<bool()> gone, Done done) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || waiting_.size() + fresh_.size() >= kMaxWaiting) return false;
    fresh_.push_back(Waiter{std::move(client_id), std::move(etag), deadline, std::move(gone), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

size_t PolicyWaits::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size() + fresh_.size();
}

void PolicyWaits::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto next_tick = Clock::now() + kTick;
  auto earliest = Clock::time_point::max();  // of the deadlines in waiting_
  while (!stop_) {
    // The step is a floor under the deadline and the tick a cap: with the tick 700 ms away, a
    // deadline 30 ms off gives a 100 ms wait, one 5 s off gives 700 ms.
    auto until = std::min(next_tick, std::max(earliest, Clock::now() + kDeadlineStep));
    wake_.wait_until(lock, until, [&] { return stop_ || changed_ || !fresh_.empty(); });
    if (stop_) break;
    auto now = Clock::now();
    bool tick = now >= next_tick;
    if (tick) next_tick = now + kTick;
    bool compare = changed_ || tick;
    // Cleared before the unlock, so an advance during the scan sets it again and brings another
    // comparison.
    changed_ = false;
    if (!compare && fresh_.empty() && now < earliest) continue;

    // Looked at outside the lock: a rebuild of the document reads the store.
    std::list<Waiter> batch;
    batch.swap(waiting_);
    // Old waiters come first in the batch, so an index of `old` or more is a fresh one, compared
    // even without a change.
    size_t old = batch.size();
    batch.splice(batch.end(), fresh_);
    lock.unlock();
    std::vector<std::pair<Done, std::optional<PolicyAnswer>>> finished;
    earliest = Clock::time_point::max();
    size_t i = 0;
    for (auto it = batch.begin(); it != batch.end(); ++i) {
      std::optional<PolicyAnswer> answer;
      bool end = false;
      if (compare || i >= old) {
        PolicyAnswer current = policy_->Get(it->client_id);
        if (current.etag != it->etag) {
          answer = std::move(current);
          end = true;
        }
      }
      if (!end && (now >= it->deadline || (it->gone && it->gone()))) end = true;
      if (end) {
        finished.emplace_back(std::move(it->done), std::move(answer));
        it = batch.erase(it);
      } else {
        earliest = std::min(earliest, it->deadline);
        ++it;
      }
    }
    // Run without mu_, which Wait and Waiting lock, so a callback may call them.
    for (auto& [done, answer] : finished) done(std::move(answer));
    lock.lock();
    waiting_.splice(waiting_.end(), batch);
  }
  // Wait refuses once stop_ is set, so nothing joins either list after this.
  std::list<Waiter> left;
  left.swap(waiting_);
  left.splice(left.end(), fresh_);
  lock.unlock();
  for (auto& w : left) w.done(std::nullopt);
}

}  // namespace qor::services
