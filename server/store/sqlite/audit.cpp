// The audit trail: table audit_logs.

#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"
#include "server/store/statements.h"

namespace qor::store::sqlite {

namespace {

// Appends entries to the audit trail, reads it in filtered pages and drops entries older than a
// cutoff. Adding is a plain insert here; paging and deletion go to functions shared through
// statements.h, which get the connection borrowed for the call. The trail carries no policy
// version.
class Audit final : public AuditStore {
 public:
  explicit Audit(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<void> Add(models::AuditLog& entry) override {
    auto conn = db_->Acquire();
    return db::Insert(conn, entry);
  }

  Result<AuditPage> Page(const AuditFilter& filter, int64_t limit, int64_t offset) override {
    auto conn = db_->Acquire();
    return PageAudit(conn, filter, limit, offset);
  }

  Result<int64_t> DeleteBefore(Time cutoff) override {
    auto conn = db_->Acquire();
    return DeleteAuditBefore(conn, cutoff);
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::shared_ptr<AuditStore> NewAuditStore(std::shared_ptr<db::Database> db) {
  return std::make_shared<Audit>(std::move(db));
}

}  // namespace qor::store::sqlite
