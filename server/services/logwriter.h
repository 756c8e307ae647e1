#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "server/models/models.h"
#include "server/store/accesslogs.h"

namespace qor::services {

// Writes ingested log batches. Ingesting requests take turns at the store's
// one log-writing path instead of contending for the database's write lock.
//
// Batches that arrive while a transaction is being written wait and are then
// written together in the next one (group commit): the summary pages that
// every batch changes are written to the log once per transaction instead of
// once per batch. The caller that finds the writer idle writes the group,
// its own batch included, and hands over to the next waiting caller.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<store::AccessLogStore> logs) : logs_(std::move(logs)) {}

  // Stores `rows` together with the summaries kept beside them, inside one
  // transaction, possibly shared with other batches; on success the rows carry their ids and times. On failure
  // nothing of `rows` is stored (a failing group is retried batch by batch,
  // so one batch's failure is not another's).
  Result<void> Store(std::vector<models::AccessLog>& rows);

 private:
  struct Pending {
    std::vector<models::AccessLog>* rows;
    std::optional<Result<void>> result;
  };

  // Writes the batches in one transaction and sets each one's result.
  // Called without mu_ held, by one caller at a time.
  void writeGroup(std::span<Pending* const> group);
  Result<void> writeOnce(std::span<Pending* const> group);

  std::shared_ptr<store::AccessLogStore> logs_;
  std::mutex mu_;
  std::condition_variable done_;
  // Batches waiting for the next transaction; their callers wait on done_.
  // The queue is bounded by the number of request workers.
  std::vector<Pending*> queue_;  // guarded by mu_
  bool writing_ = false;         // guarded by mu_
};

}  // namespace qor::services
