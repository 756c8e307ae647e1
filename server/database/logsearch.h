#pragma once

// The substring index of the access records, so that the log listing's
// "contains" filters read the matching records instead of every one:
//
//   access_log_search        FTS5, trigram tokenizer, contentless; one row
//                            per IPv4 record (rowid = access_logs.id):
//       source_ip, path      the values with ASCII letters lowered, as
//                            SQLite's LIKE compares them
//       user_agent, rule_name, country
//                            the id of the value's row in the terms table,
//                            as three characters (TermToken)
//   access_log_search_terms  (kind, value) -> id: every User-Agent ("ua"),
//                            rule name ("rule") and country ("country") an
//                            IPv4 record has held. Few distinct values and
//                            long texts: a filter looks its values up here
//                            and reaches the records through their ids.
//
// Triggers of the schema keep both in step with access_logs whoever writes
// the file; a full clear goes through TruncateAccessLogs. The index holds
// the IPv4 records only, the ones every listing shows.

#include "server/database/sqlite.h"

#include <cstdint>
#include <string>

namespace qor::db {

// An id of the terms table as the index holds it: three characters of the
// CJK block, the digits of the id in base kTermDigits, so that one trigram
// (one entry per record) stands for it. Ids reach kTermDigits cubed (8e12).
inline constexpr int64_t kTermBase = 0x4E00;
inline constexpr int64_t kTermDigits = 20'000;
std::string TermToken(int64_t id);

// Creates the index when missing and fills it from the records already
// stored, in steps of their own transactions with a progress line each, or
// finishes a fill that was cut short. Its triggers exist once the index
// holds every record. Runs at start, outside any transaction, before the
// server serves.
Result<void> EnsureLogSearch(Conn& conn);

// For TruncateAccessLogs: sets the triggers aside, and brings them back over
// an emptied table and index.
Result<void> DropLogSearchTriggers(Conn& conn);
Result<void> ClearLogSearch(Conn& conn);

}  // namespace qor::db
