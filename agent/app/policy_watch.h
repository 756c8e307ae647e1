#pragma once

// A policy fetch held open on a thread of its own: If-None-Match names the
// document the agent holds and ?wait=N lets the server answer only once it
// changes, so a change reaches the host within a second while the agent's
// loop goes on with heartbeats, records and commands. Each new document is
// left for the loop to Take(); Fd() becomes readable when there is one.
//
// Anything but a held answer pauses the watch for `pause` (the loop's fetch
// interval, whose periodic fetch goes on meanwhile), so it never spins: a
// transport failure, an answer without an ETag (a server that does not hold
// fetches, or a refusal such as 401 or 403), a 304 long before the wait was
// over, or the very document it named. Hold() names the document the loop
// holds after each of its fetches and ends a pause. Safe from any thread;
// the destructor ends a held fetch within about a second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/protocol/client.h"

namespace qor::agent {

class PolicyWatch {
 public:
  PolicyWatch(ServerIdentity identity, std::chrono::seconds wait, std::chrono::milliseconds pause);
  ~PolicyWatch();
  PolicyWatch(const PolicyWatch&) = delete;
  PolicyWatch& operator=(const PolicyWatch&) = delete;

  // Readable while Take() has a document.
  int Fd() const { return fd_; }
  // The document the watch waits to see change (empty: nothing yet).
  void Hold(const std::string& etag);
  // The newest document that arrived, once.
  std::optional<PolicyFetch> Take();

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  ServerClient server_;  // used by the thread alone
  const std::chrono::seconds wait_;
  const std::chrono::milliseconds pause_;
  int fd_ = -1;  // eventfd
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::string tag_;                      // guarded by mu_
  Clock::time_point resume_{};           // guarded by mu_: paused until then
  std::optional<PolicyFetch> pending_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace qor::agent
