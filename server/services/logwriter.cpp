/*
 * Passes log batches from callers to writer threads through one queue. Submit queues a batch with
 * its callback; an idle writer takes the whole queue, writes it in one Append without holding the
 * lock, and gives each batch its own result. When a group of several fails, its batches are
 * written again one by one. Store is Submit plus a wait on a future.
 */
#include "server/services/logwriter.h"

#include <algorithm>
#include <future>
#include <iterator>

namespace qor::services {

LogWriter::LogWriter(std::shared_ptr<store::AccessLogStore> logs) : logs_(std::move(logs)) {
  const int writers = std::max(1, logs_->ConcurrentAppends());
  for (int i = 0; i < writers; ++i) writers_.emplace_back([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : writers_) t.join();
}

void LogWriter::Submit(std::vector<models::AccessLog> rows, Done done) {
  const size_t n = rows.size();
  if (n == 0) {  // nothing to write: stored as it is
    done({}, rows);
    return;
  }
  {
    std::unique_lock lock(mu_);
    // With 19,999 rows waiting, a batch of 2 waits for room; an empty queue admits a batch of any
    // size, or one above the bound would wait forever.
    room_.wait(lock, [&] { return queue_.empty() || waitingRows_ + n <= kMaxWaitingRows; });
    queue_.push_back({std::move(rows), std::move(done)});
    waitingRows_ += n;
  }
  work_.notify_one();
}

Result<void> LogWriter::Store(std::vector<models::AccessLog>& rows) {
  std::promise<Result<void>> outcome;
  auto result = outcome.get_future();
  Submit(std::move(rows), [&](const Result<void>& r, std::vector<models::AccessLog>& stored) {
    // The rows must be back before set_value, which lets Store return to its caller.
    rows = std::move(stored);
    outcome.set_value(r);
  });
  return result.get();
}

void LogWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Testing the queue rather than stopping_ makes writers drain it before they exit.
    if (queue_.empty()) return;  // stopping, and nothing waits
    std::vector<Pending> group(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    waitingRows_ = 0;
    lock.unlock();
    room_.notify_all();
    auto results = writeGroup(group);
    for (size_t i = 0; i < group.size(); ++i) group[i].done(results[i], group[i].rows);
    group.clear();
    lock.lock();
  }
}

Result<void> LogWriter::writeOnce(std::span<Pending> group) {
  std::vector<std::vector<models::AccessLog>*> batches;
  batches.reserve(group.size());
  for (Pending& p : group) batches.push_back(&p.rows);
  return logs_->Append(batches);
}

std::vector<Result<void>> LogWriter::writeGroup(std::span<Pending> group) {
  auto r = writeOnce(group);
  if (r || group.size() == 1) return std::vector<Result<void>>(group.size(), r);
  // Rolled back: the batches stored before the failure carry ids that were
  // never kept.
  std::vector<Result<void>> results;
  // If the second of three batches is at fault, three more Appends follow and the results are
  // success, error, success.
  for (size_t i = 0; i < group.size(); ++i) {
    for (auto& row : group[i].rows) row.ID = 0;
    results.push_back(writeOnce(group.subspan(i, 1)));
  }
  return results;
}

}  // namespace qor::services
