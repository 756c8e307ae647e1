// The audit trail's retention.

#include "server/services/retention.h"

#include "pkg/common/logging.h"

namespace qor::services {

Result<int64_t> PruneAudit(store::AuditStore& audit, int64_t keep_days, Time now) {
  // Without this return, 0 days would put the cutoff at `now` and delete every earlier record.
  if (keep_days <= 0) return 0;
  return audit.DeleteBefore(now - std::chrono::days(keep_days));
}

AuditRetention::AuditRetention(std::shared_ptr<store::AuditStore> audit, int64_t keep_days)
    : audit_(std::move(audit)), keep_days_(keep_days) {
  if (keep_days_ > 0) worker_ = std::thread([this] { run(); });
}

AuditRetention::~AuditRetention() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopping_.notify_all();
  // With retention off no thread was started, and joining it would throw.
  if (worker_.joinable()) worker_.join();
}

void AuditRetention::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Released for the pass so that the destructor can set stop_ meanwhile; the predicate below
    // then ends the wait at once.
    lock.unlock();
    if (auto r = PruneAudit(*audit_, keep_days_, Now()); !r) log::Printf("清理过期操作日志失败: {}", r.error().message);
    lock.lock();
    stopping_.wait_for(lock, kAuditPruneEvery, [this] { return stop_; });
  }
}

}  // namespace qor::services
