/*
 * Merges heartbeats into a queue that one worker writes in numbered groups. Seen waits on done_
 * until its group's number is published; run takes the whole queue, writes it unlocked, then
 * publishes the number. Failures pass through failed_, where the call that finds one also removes
 * it.
 */
#include "server/services/presence.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qor::services {

Presence::Presence(std::shared_ptr<store::AgentStore> agents) : agents_(std::move(agents)) {
  worker_ = std::thread([this] { run(); });
}

Presence::~Presence() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  done_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Result<void> Presence::Seen(uint64_t client_row_id, Time at, std::optional<store::PolicyReport> policy,
                           std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Taken out before the wait, so an old failure is reported once and not mistaken for this
  // write's result.
  bool earlier_failed = failed_.erase(client_row_id) > 0;
  Queued& q = queued_[client_row_id];
  q.at = std::max(q.at, at);
  if (policy) q.policy = std::move(policy);
  // While group 1 is being written taking_ is already 2, so a heartbeat queued then waits for
  // written_ to reach 2.
  uint64_t group = taking_;
  work_.notify_one();
  bool written = done_.wait_for(lock, wait, [&] { return stop_ || written_ >= group; });
  bool failed = written && failed_.erase(client_row_id) > 0;
  if (failed || earlier_failed) return std::unexpected(Error{false, "the agent's presence was not stored"});
  return {};
}

void Presence::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queued_.empty(); });
    if (stop_) return;
    std::vector<store::Seen> group;
    group.reserve(queued_.size());
    for (auto& [id, q] : queued_) group.push_back({id, q.at, std::move(q.policy)});
    queued_.clear();
    uint64_t number = taking_++;
    lock.unlock();
    auto r = agents_->MarkSeen(group);
    lock.lock();
    for (const auto& s : group) {
      if (r) {
        failed_.erase(s.id);
      } else {
        failed_.insert(s.id);
      }
    }
    written_ = number;
    done_.notify_all();
  }
}

}  // namespace qor::services
