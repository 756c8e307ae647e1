#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/database/database.h"
#include "server/models/models.h"

namespace qor::api {

// Writes ingested log batches. All of them go through one connection kept for
// log writes, so ingesting requests take turns at it instead of sleeping in
// SQLite's busy handler, and its page cache stays warm from one batch to the
// next.
class LogWriter {
 public:
  explicit LogWriter(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // Stores `rows` in one transaction (100 rows per statement) together with
  // the summaries kept beside them (OnLogsStored); on success the rows carry
  // their ids and times. On failure nothing is stored.
  db::Result<void> Store(std::vector<models::AccessLog>& rows);

 private:
  std::shared_ptr<db::Database> db_;
  std::mutex mu_;
  std::optional<db::Conn> conn_;  // taken from the pool at the first Store, kept for good
};

}  // namespace qor::api
