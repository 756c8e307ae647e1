#pragma once

// Summary tables beside access_logs on PostgreSQL, so that the statistics
// answer at the same cost whatever the number of records. They hold the IPv4
// records only (source address without ':'):
//
//   access_log_hourly_stats    (hour, action)             -> total
//       hour: the first 13 characters of created_at, "2024-05-01 08"
//   access_log_ip_stats        (source_ip)                -> total
//   access_log_daily_ip_stats  (day, source_ip)
//       -> total, allow_count, block_count, last_seen, magnitude
//       day: the UTC date of created_at; magnitude: the bit width of total,
//       indexed by (day, magnitude) so that a day's largest groups are found
//       without reading the day, while the index changes only when a total
//       crosses a power of two
//   access_log_ua_stats        (user_agent)               -> total, last_seen
//       user agents other than "" and "-"
//   access_log_region_stats    (country, province, city, district) -> total, last_seen
//       countries other than "" and "-"
//
// Statement triggers of access_logs keep them in the transaction that
// changes the records, whoever writes them (the server, another server
// process, psql), from the rows the statement inserted or deleted; a
// TRUNCATE empties them. Writes that reach a partition directly pass them by:
// the store's own moves out of the default partition (neutral) and the drop
// of a whole day's partition, which takes the day out first
// (SubtractFromSummaries). last_seen is the largest created_at text of the
// group; a group whose records are all gone has no row.

#include <optional>
#include <string>
#include <vector>

#include "server/store/accesslogs.h"
#include "server/store/postgres/pq.h"

namespace qor::store::postgres {

// Creates the summary tables, their functions and triggers. When the
// triggers are missing (a database made before them, or a move that set them
// aside), the summaries are filled from every record first, under a lock
// that keeps writers out meanwhile. Runs inside the caller's transaction.
Result<void> MigrateLogSummaries(Conn& conn);

// Sets the triggers aside for a bulk copy; MigrateLogSummaries fills the
// summaries again and puts them back.
Result<void> DropLogSummaryTriggers(Conn& conn);

// Takes the records of `relation` (a quoted table name, a partition about to
// be dropped) out of the summaries. Inside the caller's transaction.
Result<void> SubtractFromSummaries(Conn& conn, const std::string& relation);

// IPv4 records of all time, and those with action "allow" and "block".
Result<LogTotals> SummaryTotals(Conn& conn);

// IPv4 records whose created_at text is at or after `from` and at or before
// `to` (stored time texts; an absent bound is open), with action exactly
// `action` when one is given; and of those the ones with action "block".
// Whole hours come from the hourly summary; only the records of a bound's
// own hour that lie beyond it are ever read.
Result<LogCounts> SummaryCountBetween(Conn& conn, const std::optional<std::string>& from,
                                      const std::optional<std::string>& to, const std::optional<std::string>& action);

// The number of IPv4 records `filter` matches, when the summaries alone can
// tell (a filter of time bounds and action only, or of one address,
// User-Agent or country substring alone); absent otherwise.
std::optional<Result<int64_t>> SummaryCount(Conn& conn, const LogFilter& filter);

// Distinct source addresses of all time, and of UTC day `day` and later.
Result<int64_t> SummaryUniqueIPs(Conn& conn);
Result<int64_t> SummaryUniqueIPsFrom(Conn& conn, const std::string& day);

// The `limit` largest groups by source address of UTC day `day` and later,
// largest first (ties by address).
Result<std::vector<AddressCount>> SummaryTopAddressesFrom(Conn& conn, const std::string& day, int limit);

// The IPv4 records created at or after `since`, grouped by source address:
// the `limit` largest groups, largest first (ties by address). Only the
// days' largest groups are added up, and of since's own day only those
// addresses' records on the shorter side of `since` are read.
Result<std::vector<AddressGroup>> SummaryAddressGroupsSince(Conn& conn, Time since, int limit);

Result<std::vector<UserAgentCount>> SummaryTopUserAgents(Conn& conn, int limit);
Result<std::vector<RegionCount>> SummaryTopRegions(Conn& conn, int limit);

}  // namespace qor::store::postgres
