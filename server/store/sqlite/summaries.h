#pragma once

// Summary tables kept beside access_logs so that figures over the whole
// history answer without reading it. They hold the IPv4 records only (source
// address without ':'), the records every display and count is made of:
//
//   access_log_action_stats  (action)                          -> total
//   access_log_hourly_stats  (hour, action)                    -> total
//       hour: the first 13 characters of created_at, "2024-05-01 08"
//   access_log_ua_stats      (user_agent)                      -> total, last_seen
//       user agents other than "" and "-"
//   access_log_region_stats  (country, province, city, district) -> total, last_seen
//       countries other than "" and "-"
//   access_log_counters      (name)                            -> value
//       "unique_ips": the number of distinct source addresses
//   access_log_daily_ip_stats (day, source_ip)
//       -> total, allow_count, block_count, last_seen, magnitude
//       day: the UTC date of the record, "2024-05-01" (SQLite's date() of
//       created_at); magnitude: the bit width of total, indexed by (day,
//       magnitude) so that a day's largest groups are found without reading
//       the day, while the index changes only when a total crosses a power of
//       two
//   access_log_daily_stats   (day)                             -> addresses
//       the number of access_log_daily_ip_stats rows of the day
//   access_log_hourly_ip_stats (hour, source_ip)
//       -> total, allow_count, block_count, last_seen
//       hour: the UTC hour of the record, "2024-05-01 08" (SQLite's
//       strftime('%Y-%m-%d %H') of created_at)
//   access_log_value_stats   (kind, value)                     -> total
//       kind "ip": source_ip; "rule": rule_name; "path": path (NULL as "")
//
//       "last_id": the largest id of access_logs the summaries cover
//       "changes": rows of access_logs deleted, updated, or inserted with an
//       id at or below last_id, counted by triggers of the schema whoever
//       writes; "changes_seen": the part of them the summaries account for
//
// last_seen is the largest created_at text of the group. Every row has a
// positive total; a group whose records are all gone has no row. Ingestion
// adds each stored batch and clearing subtracts what it deletes, both in the
// transaction that changes access_logs, so the tables stay exact.

#include "server/store/sqlite/driver.h"

namespace qor::db {

enum class SummaryCheck {
  Matched,  // the summaries covered every record
  Added,    // records newer than the covered ones were merged in
  Rebuilt,  // the summaries were filled again from every record
};

// Creates the summary tables and triggers that are missing and brings the
// summaries in line with access_logs when records were added or removed
// outside the server. The check reads two counters and the largest id, the
// same cost at any size; records added with ids above every covered one are
// merged in, any other change rebuilds every summary. Runs inside the
// caller's transaction.
Result<SummaryCheck> EnsureLogSummaries(Conn& conn);

// Merges the records with ids in (after, upTo] into summaries that hold
// every record up to `after`. Does not move "last_id". Runs inside the
// caller's transaction.
Result<void> AddToSummaries(Conn& conn, int64_t after, int64_t upTo);

// Whether the summaries hold every record there is: nothing was written
// beside the server since its start. Reads the counters and the largest id.
Result<bool> SummariesCurrent(Conn& conn);

// The bit width of a positive count `n` (an SQL expression): the number of
// powers of two <= n, the daily groups' magnitude.
std::string MagnitudeOf(const std::string& n);

// Deletes every record at the cost of dropping the table's pages, whatever
// its size: the triggers are set aside for the statement. The caller empties
// the summaries in the same transaction.
Result<void> TruncateAccessLogs(Conn& conn);

}  // namespace qor::db
