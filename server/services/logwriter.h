#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "server/models/models.h"
#include "server/store/accesslogs.h"

namespace qor::services {

// Writes ingested log batches on threads of its own, so that the requests
// that bring them wait for nothing but their answer.
//
// Batches that arrive while a transaction is being written wait and are then
// written together in the next one (group commit): the index and summary
// pages that every batch changes are written to the log once per
// transaction instead of once per batch, and the more batches wait, the
// larger the group. The store's ConcurrentAppends() threads write groups at
// once. The batches waiting hold at most kMaxWaitingRows records (always at
// least one batch); past that Submit waits for a writer to take them.
class LogWriter {
 public:
  static constexpr size_t kMaxWaitingRows = 20'000;

  // What a batch's submitter learns once its transaction has ended: the
  // outcome, and the batch's rows, which on success carry their ids and
  // times. Runs on a writer thread; it should hand its work on and return.
  using Done = std::function<void(const Result<void>&, std::vector<models::AccessLog>& rows)>;

  explicit LogWriter(std::shared_ptr<store::AccessLogStore> logs);
  // Writes what waits, then stops the writers.
  ~LogWriter();

  // Queues `rows` to be stored together with the summaries kept
  // beside them, inside one transaction possibly shared with other batches,
  // and returns; `done` follows (at once, on this thread, for no rows). On failure nothing of `rows` is stored (a
  // failing group is retried batch by batch, so one batch's failure is not
  // another's).
  void Submit(std::vector<models::AccessLog> rows, Done done);

  // The same, waiting for the outcome; on success `rows` carry their ids and
  // times.
  Result<void> Store(std::vector<models::AccessLog>& rows);

 private:
  struct Pending {
    std::vector<models::AccessLog> rows;
    Done done;
  };

  void run();
  // Writes the batches in one transaction and gives each one's result, in
  // their order.
  std::vector<Result<void>> writeGroup(std::span<Pending> group);
  Result<void> writeOnce(std::span<Pending> group);

  std::shared_ptr<store::AccessLogStore> logs_;
  std::mutex mu_;
  std::condition_variable work_;  // a batch waits, or stopping_
  std::condition_variable room_;  // the waiting rows went below the bound
  std::deque<Pending> queue_;     // guarded by mu_
  size_t waitingRows_ = 0;        // rows in queue_; guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::vector<std::thread> writers_;
};

}  // namespace qor::services
