#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "server/database/database.h"
#include "server/models/models.h"

namespace qor::api {

// Writes ingested log batches. All of them go through one connection kept for
// log writes, so ingesting requests take turns at it instead of sleeping in
// SQLite's busy handler, and its page cache stays warm from one batch to the
// next.
//
// Batches that arrive while a transaction is being written wait and are then
// written together in the next one (group commit): the summary pages that
// every batch changes are written to the log once per transaction instead of
// once per batch. The caller that finds the writer idle writes the group,
// its own batch included, and hands over to the next waiting caller.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // Stores `rows` together with the summaries kept beside them
  // (OnLogsStored), inside one transaction, possibly shared with other
  // batches; on success the rows carry their ids and times. On failure
  // nothing of `rows` is stored (a failing group is retried batch by batch,
  // so one batch's failure is not another's).
  db::Result<void> Store(std::vector<models::AccessLog>& rows);

 private:
  struct Pending {
    std::vector<models::AccessLog>* rows;
    std::optional<db::Result<void>> result;
  };

  // Writes the batches in one transaction and sets each one's result.
  // Called without mu_ held, by one caller at a time.
  void writeGroup(std::span<Pending* const> group);
  db::Result<void> writeOnce(std::span<Pending* const> group);

  std::shared_ptr<db::Database> db_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Pending*> queue_;   // guarded by mu_
  bool writing_ = false;          // guarded by mu_
  std::optional<db::Conn> conn_;  // taken from the pool at the first write, kept for good
};

}  // namespace qor::api
