#include "server/services/logwriter.h"

namespace qor::services {

Result<void> LogWriter::Store(std::vector<models::AccessLog>& rows) {
  if (rows.empty()) return {};
  Pending me{&rows, std::nullopt};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  done_.wait(lock, [&] { return me.result.has_value() || !writing_; });
  if (me.result) return *me.result;

  // Idle writer: this batch is still queued, possibly behind others.
  writing_ = true;
  std::vector<Pending*> group;
  group.swap(queue_);
  lock.unlock();
  writeGroup(group);
  lock.lock();
  writing_ = false;
  done_.notify_all();
  return *me.result;
}

Result<void> LogWriter::writeOnce(std::span<Pending* const> group) {
  std::vector<std::vector<models::AccessLog>*> batches;
  batches.reserve(group.size());
  for (Pending* p : group) batches.push_back(p->rows);
  return logs_->Append(batches);
}

void LogWriter::writeGroup(std::span<Pending* const> group) {
  auto r = writeOnce(group);
  if (r || group.size() == 1) {
    for (Pending* p : group) p->result = r;
    return;
  }
  // Rolled back: the batches stored before the failure carry ids that were
  // never kept.
  for (Pending* p : group) {
    for (auto& row : *p->rows) row.ID = 0;
    p->result = writeOnce(std::span(&p, 1));
  }
}

}  // namespace qor::services
