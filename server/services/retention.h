#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/store/audit.h"

namespace qor::services {

// How often the audit trail is pruned while the server runs.
inline constexpr std::chrono::hours kAuditPruneEvery{1};

// Deletes the audit records older than `keep_days` days before `now` (none
// when `keep_days` is 0: kept for good); gives how many it deleted.
Result<int64_t> PruneAudit(store::AuditStore& audit, int64_t keep_days, Time now);

// Keeps the audit trail within its retention from a thread of its own: one
// pass at start, then one every kAuditPruneEvery, never on a request's path.
// A failed pass is written to standard error and tried again at the next.
class AuditRetention {
 public:
  AuditRetention(std::shared_ptr<store::AuditStore> audit, int64_t keep_days);
  // Stops the thread, waiting for a pass under way.
  ~AuditRetention();

 private:
  void run();

  std::shared_ptr<store::AuditStore> audit_;
  const int64_t keep_days_;
  std::mutex mu_;
  std::condition_variable stopping_;
  bool stop_ = false;  // guarded by mu_
  std::thread worker_;
};

}  // namespace qor::services
