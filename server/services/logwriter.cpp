#include "server/services/logwriter.h"

namespace qor::services {

Result<void> LogWriter::Store(std::vector<models::AccessLog>& rows) {
  if (rows.empty()) return {};
  Pending me{&rows};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  done_.wait(lock, [&] { return me.result.has_value() || (!me.taken && writing_ < writers_); });
  if (me.result) return *me.result;

  // A free writer: this batch is still queued, possibly behind others.
  ++writing_;
  std::vector<Pending*> group;
  group.swap(queue_);
  for (Pending* p : group) p->taken = true;
  lock.unlock();
  auto results = writeGroup(group);
  lock.lock();
  for (size_t i = 0; i < group.size(); ++i) group[i]->result = std::move(results[i]);
  --writing_;
  done_.notify_all();
  return *me.result;
}

Result<void> LogWriter::writeOnce(std::span<Pending* const> group) {
  std::vector<std::vector<models::AccessLog>*> batches;
  batches.reserve(group.size());
  for (Pending* p : group) batches.push_back(p->rows);
  return logs_->Append(batches);
}

std::vector<Result<void>> LogWriter::writeGroup(std::span<Pending* const> group) {
  auto r = writeOnce(group);
  if (r || group.size() == 1) return std::vector<Result<void>>(group.size(), r);
  // Rolled back: the batches stored before the failure carry ids that were
  // never kept.
  std::vector<Result<void>> results;
  for (Pending* p : group) {
    for (auto& row : *p->rows) row.ID = 0;
    results.push_back(writeOnce(std::span(&p, 1)));
  }
  return results;
}

}  // namespace qor::services
