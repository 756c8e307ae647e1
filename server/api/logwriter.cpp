#include "server/api/logwriter.h"

#include "server/api/logsummary.h"
#include "server/database/records.h"

namespace qor::api {

db::Result<void> LogWriter::Store(std::vector<models::AccessLog>& rows) {
  if (rows.empty()) return {};
  std::lock_guard lock(mu_);
  if (!conn_) conn_.emplace(db_->Acquire());
  db::Conn& conn = *conn_;
  auto tx = db::Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db::InsertBatch(conn, rows); !r) return r;
  if (auto r = OnLogsStored(conn, rows); !r) return r;
  return tx->Commit();
}

}  // namespace qor::api
