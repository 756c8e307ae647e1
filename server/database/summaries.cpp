#include "server/database/summaries.h"

#include <cstdint>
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

// Filled from access_logs, in this order, when the summaries are new.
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
};

// The per-day tables, made and filled after the others; the last table made
// says the set is complete.
std::vector<std::string> dailyStatements() {
  // The bit width of a positive count n: the number of powers of two <= n.
  std::string magnitude = "(n >= 1)";
  for (int bit = 1; bit < 63; ++bit) magnitude += " + (n >= " + std::to_string(int64_t{1} << bit) + ")";
  return {
      "CREATE TABLE IF NOT EXISTS access_log_daily_ip_stats ("
      "day TEXT NOT NULL, source_ip TEXT NOT NULL, total INTEGER NOT NULL, allow_count INTEGER NOT NULL, "
      "block_count INTEGER NOT NULL, last_seen TEXT NOT NULL, magnitude INTEGER NOT NULL, "
      "PRIMARY KEY (day, source_ip)) WITHOUT ROWID",
      "CREATE INDEX IF NOT EXISTS idx_access_log_daily_ip_stats_day_magnitude "
      "ON access_log_daily_ip_stats (day, magnitude)",
      "DELETE FROM access_log_daily_ip_stats",
      "INSERT INTO access_log_daily_ip_stats "
      "(day, source_ip, total, allow_count, block_count, last_seen, magnitude) "
      "SELECT day, source_ip, n, a, b, last, " + magnitude + " FROM ("
      "SELECT date(created_at) AS day, source_ip, count(*) AS n, coalesce(sum(action = 'allow'), 0) AS a, "
      "coalesce(sum(action = 'block'), 0) AS b, max(created_at) AS last FROM access_logs "
      "WHERE source_ip NOT LIKE '%:%' AND date(created_at) IS NOT NULL GROUP BY 1, 2)",
      "CREATE TABLE access_log_daily_stats (day TEXT NOT NULL PRIMARY KEY, addresses INTEGER NOT NULL) WITHOUT ROWID",
      "INSERT INTO access_log_daily_stats (day, addresses) "
      "SELECT day, count(*) FROM access_log_daily_ip_stats GROUP BY day",
  };
}

Result<bool> haveTable(Conn& conn, const char* name) {
  auto have = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (!have) return std::unexpected(have.error());
  return *have != 0;
}

template <typename Statements>
Result<void> execAll(Conn& conn, const Statements& statements) {
  for (const auto& sql : statements) {
    if (auto r = Exec(conn, sql, {}); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

Result<void> EnsureLogSummaries(Conn& conn) {
  // The counters table is made last, so its presence says the others are
  // complete.
  auto have = haveTable(conn, "access_log_counters");
  if (!have) return std::unexpected(have.error());
  if (!*have) {
    static constexpr const char* kCounters[] = {
        "CREATE TABLE access_log_counters (name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID",
        "INSERT INTO access_log_counters (name, value) "
        "SELECT 'unique_ips', count(DISTINCT source_ip) FROM access_logs WHERE source_ip NOT LIKE '%:%'",
    };
    if (auto r = execAll(conn, kTables); !r) return r;
    if (auto r = execAll(conn, kBackfill); !r) return r;
    if (auto r = execAll(conn, kCounters); !r) return r;
  }
  have = haveTable(conn, "access_log_daily_stats");
  if (!have) return std::unexpected(have.error());
  if (!*have) return execAll(conn, dailyStatements());
  return {};
}

}  // namespace qor::db
