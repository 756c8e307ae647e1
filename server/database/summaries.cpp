#include "server/database/summaries.h"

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

}  // namespace

Result<void> EnsureLogSummaries(Conn& conn) {
  // The counters table is made last, so its presence says the others are
  // complete.
  auto have = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                       {"access_log_counters"});
  if (!have) return std::unexpected(have.error());
  if (*have) return {};
  for (const char* sql : kTables) {
    if (auto r = Exec(conn, sql, {}); !r) return std::unexpected(r.error());
  }
  for (const char* sql : kBackfill) {
    if (auto r = Exec(conn, sql, {}); !r) return std::unexpected(r.error());
  }
  for (const char* sql : {
           "CREATE TABLE access_log_counters (name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID",
           "INSERT INTO access_log_counters (name, value) "
           "SELECT 'unique_ips', count(DISTINCT source_ip) FROM access_logs WHERE source_ip NOT LIKE '%:%'",
       }) {
    if (auto r = Exec(conn, sql, {}); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace qor::db
