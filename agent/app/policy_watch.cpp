/*
 * Runs long fetches on its own thread and hands new documents to the loop. tag_, resume_ and
 * pending_ pass between the two under mu_; the eventfd wakes the loop's poll, and cv_ wakes the
 * thread.
 */
#include "agent/app/policy_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace qor::agent {

PolicyWatch::PolicyWatch(ServerIdentity identity, std::chrono::seconds wait, std::chrono::milliseconds pause)
    : server_(std::move(identity)), wait_(wait), pause_(pause), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  thread_ = std::thread([this] { run(); });
}

PolicyWatch::~PolicyWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void PolicyWatch::Hold(const std::string& etag) {
  if (etag.empty()) return;
  {
    std::lock_guard lock(mu_);
    tag_ = etag;
    resume_ = Clock::time_point{};
  }
  cv_.notify_all();
}

std::optional<PolicyFetch> PolicyWatch::Take() {
  uint64_t n;
  if (fd_ >= 0) (void)!::read(fd_, &n, sizeof n);
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::nullopt);
}

void PolicyWatch::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (tag_.empty()) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < resume_) {
      cv_.wait_until(lock, resume_);
      continue;
    }
    std::string tag = tag_;
    // Released for the fetch, or Hold and Take would block for the whole wait.
    lock.unlock();
    auto started = Clock::now();
    auto answer = server_.FetchPolicyBody(tag, static_cast<int>(wait_.count()), &stop_);
    auto took = Clock::now() - started;
    lock.lock();
    bool held = false;
    if (answer && !answer->etag.empty()) {
      if (answer->status == 304) {
        // With a wait of 30 s, a 304 after 15 s or more counts as held and the next fetch follows
        // at once.
        held = took >= wait_ / 2;
      } else if (answer->status == 200 && answer->etag != tag) {
        held = true;
        // Hold may have named another document during the fetch; that name wins.
        if (tag_ == tag) tag_ = answer->etag;
        pending_ = std::move(*answer);
        uint64_t one = 1;
        if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
      }
    }
    if (!held) resume_ = Clock::now() + pause_;
  }
}

}  // namespace qor::agent
