#include "server/api/logwriter.h"

#include "server/api/logsummary.h"
#include "server/database/records.h"

namespace qor::api {

db::Result<void> LogWriter::Store(std::vector<models::AccessLog>& rows) {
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

db::Result<void> LogWriter::writeOnce(std::span<Pending* const> group) {
  if (!conn_) {
    conn_.emplace(db_->Acquire());
    // Every batch touches index and summary pages all over the file; a larger
    // cache keeps them in this process instead of reading them back from the
    // system's file cache for each transaction.
    (void)db::Exec(*conn_, "PRAGMA cache_size = -65536");
  }
  db::Conn& conn = *conn_;
  auto tx = db::Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  std::vector<std::span<const models::AccessLog>> stored;
  for (Pending* p : group) {
    if (auto r = db::InsertBatch(conn, *p->rows); !r) return r;
    stored.emplace_back(*p->rows);
  }
  if (auto r = OnLogsStored(conn, stored); !r) return r;
  return tx->Commit();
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

}  // namespace qor::api
