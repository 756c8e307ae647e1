#pragma once

#include <algorithm>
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
// once per batch. Up to the store's ConcurrentAppends() transactions are
// written at once; a caller that finds one of them free writes the group of
// every batch waiting, its own included.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<store::AccessLogStore> logs)
      : logs_(std::move(logs)), writers_(std::max(1, logs_->ConcurrentAppends())) {}

  // Stores `rows` together with the summaries kept beside them, inside one
  // transaction, possibly shared with other batches; on success the rows carry their ids and times. On failure
  // nothing of `rows` is stored (a failing group is retried batch by batch,
  // so one batch's failure is not another's).
  Result<void> Store(std::vector<models::AccessLog>& rows);

 private:
  struct Pending {
    std::vector<models::AccessLog>* rows;
    bool taken = false;                  // in a group being written; guarded by mu_
    std::optional<Result<void>> result;  // guarded by mu_
  };

  // Writes the batches in one transaction and gives each one's result, in
  // their order. Called without mu_ held; the rows of a group are its
  // writer's alone until the results are set.
  std::vector<Result<void>> writeGroup(std::span<Pending* const> group);
  Result<void> writeOnce(std::span<Pending* const> group);

  std::shared_ptr<store::AccessLogStore> logs_;
  const int writers_;  // groups written at once, at most
  std::mutex mu_;
  std::condition_variable done_;
  // Batches waiting for the next transaction; their callers wait on done_.
  // The queue is bounded by the number of request workers.
  std::vector<Pending*> queue_;  // guarded by mu_
  int writing_ = 0;              // groups being written; guarded by mu_
};

}  // namespace qor::services
