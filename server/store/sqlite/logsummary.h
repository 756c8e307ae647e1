#pragma once

// Upkeep and reading of the access-log summary tables (their schema:
// server/store/sqlite/summaries.h). Writers call these inside the transaction
// that changes access_logs; readers on any connection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/common/times.h"
#include "server/store/sqlite/driver.h"
#include "server/models/models.h"
#include "server/store/accesslogs.h"

namespace qor::store::sqlite {

// Length of the hour prefix of a stored time text: "2024-05-01 08".
inline constexpr size_t kHourPrefix = 13;

// Called by log ingestion inside the transaction that stores `rows` (after
// they carry their ids and times), so that summaries kept beside the
// access-log table stay exact. A failure rolls the batch back.
db::Result<void> OnLogsStored(db::Conn& conn, std::span<const models::AccessLog> rows);
// The same for several batches stored in one transaction, all of them newer
// than every record stored before.
db::Result<void> OnLogsStored(db::Conn& conn, std::span<const std::span<const models::AccessLog>> batches);

// Deletes the records whose created_at text is before `cutoff` (any source
// address) and takes them out of the summaries. Relies on every record that
// stays being newer than every one that goes. Run inside a transaction.
db::Result<void> DeleteLogsBefore(db::Conn& conn, const std::string& cutoff);
// Deletes every record and empties the summaries. Run inside a transaction.
db::Result<void> DeleteAllLogs(db::Conn& conn);

// IPv4 records of all time, and those with action "allow" and "block".
db::Result<LogTotals> StoredLogTotals(db::Conn& conn);
// IPv4 records of all time whose action is exactly `action`.
db::Result<int64_t> StoredActionCount(db::Conn& conn, const std::string& action);
// Distinct source addresses among the IPv4 records of all time.
db::Result<int64_t> StoredUniqueIPs(db::Conn& conn);

// IPv4 records whose created_at text is at or after `from` and at or before
// `to` (stored time texts; an absent bound is open), with action exactly
// `action` when one is given; and of those the ones with action "block".
// Only records of the hours the bounds fall in are ever read.
db::Result<LogCounts> CountLogsBetween(db::Conn& conn, const std::optional<std::string>& from,
                                       const std::optional<std::string>& to, const std::optional<std::string>& action);
// The same from `from` on, for every action.
db::Result<LogCounts> CountLogsSince(db::Conn& conn, const std::string& from);

// The UTC hour of an instant, "2024-05-01 08": the hour of the hourly
// address summary, the same as SQLite's strftime('%Y-%m-%d %H') of its text.
std::string UTCHour(Time t);

// Source addresses of the IPv4 records of UTC day `day` and later, the
// `limit` (at least 1) largest groups by number of records, largest first.
db::Result<std::vector<AddressCount>> TopAddressesFrom(db::Conn& conn, const std::string& day, int limit);
// Distinct source addresses among the IPv4 records of UTC day `day` and later.
db::Result<int64_t> UniqueIPsFrom(db::Conn& conn, const std::string& day);

// The IPv4 records created at or after `since`, grouped by source address:
// the `limit` (at least 1) largest groups, largest first. Later days come
// from the daily summaries and only the days' largest groups are added up;
// of since's own day only those addresses' records after `since` are read.
db::Result<std::vector<AddressGroup>> AddressGroupsSince(db::Conn& conn, Time since, int limit);

}  // namespace qor::store::sqlite
