#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/models/models.h"

namespace qor::store {

// Which audit records a listing takes: each non-empty field must equal the
// record's.
struct AuditFilter {
  std::string username;
  std::string action;
};

struct AuditPage {
  int64_t total = 0;
  std::vector<models::AuditLog> list;  // newest first
};

// The audit trail of administrator writes. Records are only ever added,
// listed and, past their retention, deleted; nothing else changes them (the
// access logs' clearing never reaches them).
class AuditStore {
 public:
  virtual ~AuditStore() = default;

  // Stores the record, stamping its id and creation time.
  virtual Result<void> Add(models::AuditLog& entry) = 0;
  // The records `filter` takes, newest first, `limit` of them after `offset`,
  // and how many it takes in all.
  virtual Result<AuditPage> Page(const AuditFilter& filter, int64_t limit, int64_t offset) = 0;
  // Retention: deletes the records created before `cutoff`; gives how many.
  virtual Result<int64_t> DeleteBefore(Time cutoff) = 0;
};

}  // namespace qor::store
