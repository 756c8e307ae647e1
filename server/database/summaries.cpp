#include "server/database/summaries.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::db {

namespace {

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS access_log_action_stats ("
    "action TEXT NOT NULL PRIMARY KEY, total INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS access_log_hourly_stats ("
    "hour TEXT NOT NULL, action TEXT NOT NULL, total INTEGER NOT NULL, "
    "PRIMARY KEY (hour, action)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS access_log_ua_stats ("
    "user_agent TEXT NOT NULL PRIMARY KEY, total INTEGER NOT NULL, last_seen TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS access_log_region_stats ("
    "country TEXT NOT NULL, province TEXT NOT NULL, city TEXT NOT NULL, district TEXT NOT NULL, "
    "total INTEGER NOT NULL, last_seen TEXT NOT NULL, "
    "PRIMARY KEY (country, province, city, district)) WITHOUT ROWID",
};

// Filled from access_logs, in this order, when the summaries are new or no
// longer match the records.
constexpr const char* kBackfill[] = {
    "DELETE FROM access_log_action_stats",
    "DELETE FROM access_log_hourly_stats",
    "DELETE FROM access_log_ua_stats",
    "DELETE FROM access_log_region_stats",
    "INSERT INTO access_log_action_stats (action, total) "
    "SELECT coalesce(action, ''), count(*) FROM access_logs "
    "WHERE source_ip NOT LIKE '%:%' GROUP BY 1",
    "INSERT INTO access_log_hourly_stats (hour, action, total) "
    "SELECT substr(created_at, 1, 13), coalesce(action, ''), count(*) FROM access_logs "
    "WHERE source_ip NOT LIKE '%:%' AND created_at IS NOT NULL GROUP BY 1, 2",
    "INSERT INTO access_log_ua_stats (user_agent, total, last_seen) "
    "SELECT user_agent, count(*), coalesce(max(created_at), '') FROM access_logs "
    "WHERE source_ip NOT LIKE '%:%' AND user_agent <> '' AND user_agent <> '-' GROUP BY 1",
    "INSERT INTO access_log_region_stats (country, province, city, district, total, last_seen) "
    "SELECT country, coalesce(province, ''), coalesce(city, ''), coalesce(district, ''), count(*), "
    "coalesce(max(created_at), '') FROM access_logs "
    "WHERE source_ip NOT LIKE '%:%' AND country <> '' AND country <> '-' GROUP BY 1, 2, 3, 4",
    "INSERT INTO access_log_counters (name, value) "
    "SELECT 'unique_ips', count(DISTINCT source_ip) FROM access_logs WHERE source_ip NOT LIKE '%:%' "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
};

// Adds the records with id above ?1 to summaries that hold every record up
// to ?1: the same groups as kBackfill, merged into the stored ones.
constexpr const char* kAddNewer[] = {
    "INSERT INTO access_log_action_stats (action, total) "
    "SELECT coalesce(action, ''), count(*) FROM access_logs "
    "WHERE id > ?1 AND source_ip NOT LIKE '%:%' GROUP BY 1 "
    "ON CONFLICT (action) DO UPDATE SET total = total + excluded.total",
    "INSERT INTO access_log_hourly_stats (hour, action, total) "
    "SELECT substr(created_at, 1, 13), coalesce(action, ''), count(*) FROM access_logs "
    "WHERE id > ?1 AND source_ip NOT LIKE '%:%' AND created_at IS NOT NULL GROUP BY 1, 2 "
    "ON CONFLICT (hour, action) DO UPDATE SET total = total + excluded.total",
    "INSERT INTO access_log_ua_stats (user_agent, total, last_seen) "
    "SELECT user_agent, count(*), coalesce(max(created_at), '') FROM access_logs "
    "WHERE id > ?1 AND source_ip NOT LIKE '%:%' AND user_agent <> '' AND user_agent <> '-' GROUP BY 1 "
    "ON CONFLICT (user_agent) DO UPDATE SET total = total + excluded.total, "
    "last_seen = max(last_seen, excluded.last_seen)",
    "INSERT INTO access_log_region_stats (country, province, city, district, total, last_seen) "
    "SELECT country, coalesce(province, ''), coalesce(city, ''), coalesce(district, ''), count(*), "
    "coalesce(max(created_at), '') FROM access_logs "
    "WHERE id > ?1 AND source_ip NOT LIKE '%:%' AND country <> '' AND country <> '-' GROUP BY 1, 2, 3, 4 "
    "ON CONFLICT (country, province, city, district) DO UPDATE SET total = total + excluded.total, "
    "last_seen = max(last_seen, excluded.last_seen)",
    "UPDATE access_log_counters SET value = value + ("
    "SELECT count(DISTINCT n.source_ip) FROM access_logs n WHERE n.id > ?1 AND n.source_ip NOT LIKE '%:%' "
    "AND NOT EXISTS (SELECT 1 FROM access_logs o WHERE o.source_ip = n.source_ip AND o.id <= ?1)) "
    "WHERE name = 'unique_ips'",
};

// The bit width of a positive count `n` (an SQL expression): the number of
// powers of two <= n.
std::string magnitudeOf(const std::string& n) {
  std::string m = "((" + n + ") >= 1)";
  for (int bit = 1; bit < 63; ++bit) m += " + ((" + n + ") >= " + std::to_string(int64_t{1} << bit) + ")";
  return m;
}

constexpr const char* kCreateDaily[] = {
    "CREATE TABLE IF NOT EXISTS access_log_daily_ip_stats ("
    "day TEXT NOT NULL, source_ip TEXT NOT NULL, total INTEGER NOT NULL, allow_count INTEGER NOT NULL, "
    "block_count INTEGER NOT NULL, last_seen TEXT NOT NULL, magnitude INTEGER NOT NULL, "
    "PRIMARY KEY (day, source_ip)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS idx_access_log_daily_ip_stats_day_magnitude "
    "ON access_log_daily_ip_stats (day, magnitude)",
    "CREATE TABLE IF NOT EXISTS access_log_daily_stats ("
    "day TEXT NOT NULL PRIMARY KEY, addresses INTEGER NOT NULL) WITHOUT ROWID",
};

// The per-address groups by UTC day of the records with id above `from` (an
// SQL expression), in the columns of access_log_daily_ip_stats.
std::string dailyGroups(const std::string& from) {
  return "SELECT date(created_at) AS day, source_ip, count(*) AS n, coalesce(sum(action = 'allow'), 0) AS a, "
         "coalesce(sum(action = 'block'), 0) AS b, max(created_at) AS last FROM access_logs "
         "WHERE id > " + from + " AND source_ip NOT LIKE '%:%' AND date(created_at) IS NOT NULL GROUP BY 1, 2";
}

std::vector<std::string> dailyRefill() {
  return {
      "DELETE FROM access_log_daily_ip_stats",
      "DELETE FROM access_log_daily_stats",
      "INSERT INTO access_log_daily_ip_stats "
      "(day, source_ip, total, allow_count, block_count, last_seen, magnitude) "
      "SELECT day, source_ip, n, a, b, last, " + magnitudeOf("n") + " FROM (" + dailyGroups("0") + ")",
      "INSERT INTO access_log_daily_stats (day, addresses) "
      "SELECT day, count(*) FROM access_log_daily_ip_stats GROUP BY day",
  };
}

std::vector<std::string> dailyAddNewer() {
  return {
      "INSERT INTO access_log_daily_ip_stats "
      "(day, source_ip, total, allow_count, block_count, last_seen, magnitude) "
      "SELECT day, source_ip, n, a, b, last, " + magnitudeOf("n") + " FROM (" + dailyGroups("?1") + ") WHERE true "
      "ON CONFLICT (day, source_ip) DO UPDATE SET total = total + excluded.total, "
      "allow_count = allow_count + excluded.allow_count, block_count = block_count + excluded.block_count, "
      "last_seen = max(last_seen, excluded.last_seen), magnitude = " + magnitudeOf("total + excluded.total"),
      "INSERT INTO access_log_daily_stats (day, addresses) "
      "SELECT day, count(*) FROM access_log_daily_ip_stats WHERE day IN "
      "(SELECT DISTINCT date(created_at) FROM access_logs WHERE id > ?1) GROUP BY day "
      "ON CONFLICT (day) DO UPDATE SET addresses = excluded.addresses",
  };
}

Result<bool> haveTable(Conn& conn, const char* name) {
  auto have = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (!have) return std::unexpected(have.error());
  return *have != 0;
}

template <typename Statements>
Result<void> execAll(Conn& conn, const Statements& statements, const Params& params = {}) {
  for (const auto& sql : statements) {
    if (auto r = Exec(conn, sql, params); !r) return std::unexpected(r.error());
  }
  return {};
}

// What access_logs held when the summaries last matched it, kept in
// access_log_counters by every writer of the server in the transaction that
// changes the records: "records" (the number of rows, any source) and
// "last_id" (the largest id ever covered). Absent on a database the summaries
// were never checked on.
struct Covered {
  int64_t records = 0;
  int64_t last_id = 0;
};

Result<std::optional<Covered>> readCovered(Conn& conn) {
  std::optional<int64_t> records, last_id;
  auto r = Query(conn, "SELECT name, value FROM access_log_counters WHERE name IN ('records', 'last_id')", {},
                 [&](const Row& row) { (row.Text(0) == "records" ? records : last_id) = row.Int(1); });
  if (!r) return std::unexpected(r.error());
  if (!records || !last_id) return std::nullopt;
  return Covered{*records, *last_id};
}

Result<void> writeCovered(Conn& conn, Covered c) {
  auto r = Exec(conn,
                "INSERT INTO access_log_counters (name, value) VALUES ('records', ?), ('last_id', ?) "
                "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                {c.records, c.last_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> rebuild(Conn& conn) {
  if (auto r = execAll(conn, kBackfill); !r) return r;
  return execAll(conn, dailyRefill());
}

}  // namespace

Result<SummaryCheck> EnsureLogSummaries(Conn& conn) {
  // The daily tables came last; their presence says the set is complete.
  auto have = haveTable(conn, "access_log_daily_stats");
  if (!have) return std::unexpected(have.error());
  const bool made = !*have;
  if (made) {
    if (auto r = execAll(conn, kTables); !r) return std::unexpected(r.error());
    auto counters = Exec(conn,
                         "CREATE TABLE IF NOT EXISTS access_log_counters ("
                         "name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID");
    if (!counters) return std::unexpected(counters.error());
    if (auto r = execAll(conn, kCreateDaily); !r) return std::unexpected(r.error());
  }

  // Records written beside the server (another program, an older version,
  // a restored file) show as a changed count or an id above the covered
  // one: ids only grow, as the table hands them out with AUTOINCREMENT.
  Covered now;
  auto r = Query(conn, "SELECT count(*), coalesce(max(id), 0) FROM access_logs", {}, [&](const Row& row) {
    now = Covered{row.Int(0), row.Int(1)};
  });
  if (!r) return std::unexpected(r.error());
  auto covered = readCovered(conn);
  if (!covered) return std::unexpected(covered.error());
  SummaryCheck outcome = SummaryCheck::Matched;
  if (made || !*covered) {
    // New tables, or never checked (an older version's file): filled from
    // every record. Over an empty table there is nothing to report.
    outcome = SummaryCheck::Rebuilt;
    if (now.records == 0) {
      if (auto b = rebuild(conn); !b) return std::unexpected(b.error());
      if (auto w = writeCovered(conn, now); !w) return std::unexpected(w.error());
      return SummaryCheck::Matched;
    }
  } else if ((*covered)->records != now.records || now.last_id > (*covered)->last_id) {
    // Only added records, all newer than the covered ones: merge them in.
    // Anything else (a deletion, an insert with an old id) rebuilds.
    auto newer = QueryInt(conn, "SELECT count(*) FROM access_logs WHERE id > ?", {(*covered)->last_id});
    if (!newer) return std::unexpected(newer.error());
    outcome = (*covered)->records + *newer == now.records ? SummaryCheck::Added : SummaryCheck::Rebuilt;
  }
  if (outcome == SummaryCheck::Matched) return outcome;
  if (outcome == SummaryCheck::Added) {
    const Params from{(*covered)->last_id};
    if (auto a = execAll(conn, kAddNewer, from); !a) return std::unexpected(a.error());
    if (auto a = execAll(conn, dailyAddNewer(), from); !a) return std::unexpected(a.error());
  } else if (auto b = rebuild(conn); !b) {
    return std::unexpected(b.error());
  }
  if (outcome == SummaryCheck::Added) now.last_id = std::max(now.last_id, (*covered)->last_id);
  if (auto w = writeCovered(conn, now); !w) return std::unexpected(w.error());
  return outcome;
}

}  // namespace qor::db
