// The audit trail: table audit_logs.

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"
#include "server/store/statements.h"

namespace qor::store::postgres {

namespace {

// Stores audit entries, reads them in filtered pages and deletes the ones before a cutoff. Each
// call borrows a pooled connection and hands it to a shared statement, so the filter's meaning and
// the page order are settled there. Writing here signals no policy change.
class Audit final : public AuditStore {
 public:
  explicit Audit(Shared s) : s_(std::move(s)) {}

  Result<void> Add(models::AuditLog& entry) override {
    auto conn = s_.pool->Acquire();
    return Insert(conn, entry);
  }

  Result<AuditPage> Page(const AuditFilter& filter, int64_t limit, int64_t offset) override {
    auto conn = s_.pool->Acquire();
    return PageAudit(conn, filter, limit, offset);
  }

  Result<int64_t> DeleteBefore(Time cutoff) override {
    auto conn = s_.pool->Acquire();
    return DeleteAuditBefore(conn, cutoff);
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<AuditStore> NewAuditStore(Shared s) { return std::make_shared<Audit>(std::move(s)); }

}  // namespace qor::store::postgres
