#include "server/store/sqlite/summaries.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/store/sqlite/searchindex.h"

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

// Adds the records with ids in (?1, ?2] to summaries that hold every record
// up to ?1: the same groups as kBackfill, merged into the stored ones.
constexpr const char* kAddNewer[] = {
    "INSERT INTO access_log_action_stats (action, total) "
    "SELECT coalesce(action, ''), count(*) FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' GROUP BY 1 "
    "ON CONFLICT (action) DO UPDATE SET total = total + excluded.total",
    "INSERT INTO access_log_hourly_stats (hour, action, total) "
    "SELECT substr(created_at, 1, 13), coalesce(action, ''), count(*) FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' AND created_at IS NOT NULL GROUP BY 1, 2 "
    "ON CONFLICT (hour, action) DO UPDATE SET total = total + excluded.total",
    "INSERT INTO access_log_ua_stats (user_agent, total, last_seen) "
    "SELECT user_agent, count(*), coalesce(max(created_at), '') FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' AND user_agent <> '' AND user_agent <> '-' GROUP BY 1 "
    "ON CONFLICT (user_agent) DO UPDATE SET total = total + excluded.total, "
    "last_seen = max(last_seen, excluded.last_seen)",
    "INSERT INTO access_log_region_stats (country, province, city, district, total, last_seen) "
    "SELECT country, coalesce(province, ''), coalesce(city, ''), coalesce(district, ''), count(*), "
    "coalesce(max(created_at), '') FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' AND country <> '' AND country <> '-' GROUP BY 1, 2, 3, 4 "
    "ON CONFLICT (country, province, city, district) DO UPDATE SET total = total + excluded.total, "
    "last_seen = max(last_seen, excluded.last_seen)",
    "UPDATE access_log_counters SET value = value + ("
    "SELECT count(DISTINCT n.source_ip) FROM access_logs n WHERE n.id > ?1 AND n.id <= ?2 AND n.source_ip NOT LIKE '%:%' "
    "AND NOT EXISTS (SELECT 1 FROM access_logs o WHERE o.source_ip = n.source_ip AND o.id <= ?1)) "
    "WHERE name = 'unique_ips'",
};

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

// The per-address groups by UTC day of the records with ids in (from, to]
// (SQL expressions), in the columns of access_log_daily_ip_stats.
std::string dailyGroups(const std::string& from, const std::string& to) {
  return "SELECT date(created_at) AS day, source_ip, count(*) AS n, coalesce(sum(action = 'allow'), 0) AS a, "
         "coalesce(sum(action = 'block'), 0) AS b, max(created_at) AS last FROM access_logs "
         "WHERE id > " + from + " AND id <= " + to +
         " AND source_ip NOT LIKE '%:%' AND date(created_at) IS NOT NULL GROUP BY 1, 2";
}

std::vector<std::string> dailyRefill() {
  return {
      "DELETE FROM access_log_daily_ip_stats",
      "DELETE FROM access_log_daily_stats",
      "INSERT INTO access_log_daily_ip_stats "
      "(day, source_ip, total, allow_count, block_count, last_seen, magnitude) "
      "SELECT day, source_ip, n, a, b, last, " + MagnitudeOf("n") + " FROM (" +
          dailyGroups("0", std::to_string(INT64_MAX)) + ")",
      "INSERT INTO access_log_daily_stats (day, addresses) "
      "SELECT day, count(*) FROM access_log_daily_ip_stats GROUP BY day",
  };
}

std::vector<std::string> dailyAddNewer() {
  return {
      "INSERT INTO access_log_daily_ip_stats "
      "(day, source_ip, total, allow_count, block_count, last_seen, magnitude) "
      "SELECT day, source_ip, n, a, b, last, " + MagnitudeOf("n") + " FROM (" + dailyGroups("?1", "?2") + ") WHERE true "
      "ON CONFLICT (day, source_ip) DO UPDATE SET total = total + excluded.total, "
      "allow_count = allow_count + excluded.allow_count, block_count = block_count + excluded.block_count, "
      "last_seen = max(last_seen, excluded.last_seen), magnitude = " + MagnitudeOf("total + excluded.total"),
      "INSERT INTO access_log_daily_stats (day, addresses) "
      "SELECT day, count(*) FROM access_log_daily_ip_stats WHERE day IN "
      "(SELECT DISTINCT date(created_at) FROM access_logs WHERE id > ?1 AND id <= ?2) GROUP BY day "
      "ON CONFLICT (day) DO UPDATE SET addresses = excluded.addresses",
  };
}

// Per-value tables, filled from the records with ids in (?1, ?2] and merged
// into what they hold.
constexpr const char* kCreateValues[] = {
    "CREATE TABLE IF NOT EXISTS access_log_hourly_ip_stats ("
    "hour TEXT NOT NULL, source_ip TEXT NOT NULL, total INTEGER NOT NULL, allow_count INTEGER NOT NULL, "
    "block_count INTEGER NOT NULL, last_seen TEXT NOT NULL, PRIMARY KEY (hour, source_ip)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS access_log_value_stats ("
    "kind TEXT NOT NULL, value TEXT NOT NULL, total INTEGER NOT NULL, PRIMARY KEY (kind, value)) WITHOUT ROWID",
};

constexpr const char* kFillValues[] = {
    "INSERT INTO access_log_hourly_ip_stats (hour, source_ip, total, allow_count, block_count, last_seen) "
    "SELECT * FROM (SELECT strftime('%Y-%m-%d %H', created_at) AS hour, source_ip, count(*), "
    "coalesce(sum(action = 'allow'), 0), coalesce(sum(action = 'block'), 0), max(created_at) FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' AND hour IS NOT NULL GROUP BY 1, 2) WHERE true "
    "ON CONFLICT (hour, source_ip) DO UPDATE SET total = total + excluded.total, "
    "allow_count = allow_count + excluded.allow_count, block_count = block_count + excluded.block_count, "
    "last_seen = max(last_seen, excluded.last_seen)",
    "INSERT INTO access_log_value_stats (kind, value, total) SELECT * FROM ("
    "SELECT 'ip', source_ip, count(*) FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' GROUP BY 2 "
    "UNION ALL SELECT 'rule', coalesce(rule_name, ''), count(*) FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' GROUP BY 2 "
    "UNION ALL SELECT 'path', coalesce(path, ''), count(*) FROM access_logs "
    "WHERE id > ?1 AND id <= ?2 AND source_ip NOT LIKE '%:%' GROUP BY 2) WHERE true "
    "ON CONFLICT (kind, value) DO UPDATE SET total = total + excluded.total",
};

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

// Changes to access_logs that no summary upkeep follows are counted by the
// schema itself, so that they show whoever writes the file (an older
// version, the sqlite3 shell, a restored backup's writer): every deleted or
// updated row, and every row inserted with an id at or below the covered one,
// adds one to 'changes'. Rows inserted above it are the usual case and cost no
// trigger work beyond the comparison.
constexpr const char* kCountChanges = "UPDATE access_log_counters SET value = value + 1 WHERE name = 'changes';";
const std::string kTriggers[] = {
    std::string("CREATE TRIGGER IF NOT EXISTS access_logs_changes_delete AFTER DELETE ON access_logs BEGIN ") +
        kCountChanges + " END",
    std::string("CREATE TRIGGER IF NOT EXISTS access_logs_changes_update AFTER UPDATE ON access_logs BEGIN ") +
        kCountChanges + " END",
    std::string("CREATE TRIGGER IF NOT EXISTS access_logs_changes_insert AFTER INSERT ON access_logs "
                "WHEN NEW.id <= (SELECT value FROM access_log_counters WHERE name = 'last_id') BEGIN ") +
        kCountChanges + " END",
};
constexpr const char* kTriggerNames[] = {"access_logs_changes_delete", "access_logs_changes_update",
                                         "access_logs_changes_insert"};

// What the summaries cover, kept in access_log_counters: "last_id", the
// largest id of access_logs they hold (the server's writer moves it in the
// transaction that stores the records), and "changes_seen", the value of
// "changes" they account for (the server's own deletions add to it). Absent
// on a database the summaries were never checked on this way.
struct Covered {
  int64_t last_id = 0;
  int64_t changes_seen = 0;
};

Result<std::optional<Covered>> readCovered(Conn& conn) {
  std::optional<int64_t> last_id, seen;
  auto r = Query(conn, "SELECT name, value FROM access_log_counters WHERE name IN ('last_id', 'changes_seen')", {},
                 [&](const Row& row) { (row.Text(0) == "last_id" ? last_id : seen) = row.Int(1); });
  if (!r) return std::unexpected(r.error());
  if (!last_id || !seen) return std::nullopt;
  return Covered{*last_id, *seen};
}

// The summaries hold every record up to `last_id` and account for every
// change counted so far.
Result<void> writeCovered(Conn& conn, int64_t last_id) {
  auto r = Exec(conn,
                "INSERT INTO access_log_counters (name, value) VALUES ('last_id', ?1), "
                "('changes_seen', (SELECT value FROM access_log_counters WHERE name = 'changes')) "
                "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                {last_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// A file of the version that kept the row count instead of counting changes:
// whether the summaries still cover exactly the records up to its last_id.
// Read once, at the first start after the upgrade; that count reads every row.
Result<bool> olderCountMatches(Conn& conn, int64_t last_id) {
  auto records = QueryInt(conn, "SELECT value FROM access_log_counters WHERE name = 'records'");
  if (!records) return records.error().not_found ? Result<bool>(false) : std::unexpected(records.error());
  auto upTo = QueryInt(conn, "SELECT count(*) FROM access_logs WHERE id <= ?", {last_id});
  if (!upTo) return std::unexpected(upTo.error());
  return *upTo == *records;
}

Result<void> rebuild(Conn& conn) {
  if (auto r = execAll(conn, kBackfill); !r) return r;
  if (auto r = execAll(conn, dailyRefill()); !r) return r;
  for (const char* sql : {"DELETE FROM access_log_hourly_ip_stats", "DELETE FROM access_log_value_stats"}) {
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  return execAll(conn, kFillValues, {int64_t{0}, INT64_MAX});
}

}  // namespace

Result<void> AddToSummaries(Conn& conn, int64_t after, int64_t upTo) {
  const Params range{after, upTo};
  if (auto a = execAll(conn, kFillValues, range); !a) return a;
  if (auto a = execAll(conn, kAddNewer, range); !a) return a;
  return execAll(conn, dailyAddNewer(), range);
}

Result<bool> SummariesCurrent(Conn& conn) {
  auto covered = readCovered(conn);
  if (!covered) return std::unexpected(covered.error());
  if (!*covered) return false;
  auto current = QueryInt(conn,
                          "SELECT (SELECT value FROM access_log_counters WHERE name = 'changes') = ? "
                          "AND coalesce((SELECT max(id) FROM access_logs), 0) <= ?",
                          {(*covered)->changes_seen, (*covered)->last_id});
  if (!current) return std::unexpected(current.error());
  return *current != 0;
}

std::string MagnitudeOf(const std::string& n) {
  std::string m = "((" + n + ") >= 1)";
  for (int bit = 1; bit < 63; ++bit) m += " + ((" + n + ") >= " + std::to_string(int64_t{1} << bit) + ")";
  return m;
}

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
  // The per-value tables came later still: on a file without them they are
  // filled from the records the other summaries cover.
  auto haveValues = haveTable(conn, "access_log_value_stats");
  if (!haveValues) return std::unexpected(haveValues.error());
  if (!*haveValues) {
    if (auto r = execAll(conn, kCreateValues); !r) return std::unexpected(r.error());
  }
  const bool valuesMissing = !made && !*haveValues;
  // The counter exists before its triggers, which only update it.
  if (auto r = Exec(conn, "INSERT OR IGNORE INTO access_log_counters (name, value) VALUES ('changes', 0)"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = execAll(conn, kTriggers); !r) return std::unexpected(r.error());

  auto maxID = QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
  if (!maxID) return std::unexpected(maxID.error());
  auto covered = readCovered(conn);
  if (!covered) return std::unexpected(covered.error());
  auto changes = QueryInt(conn, "SELECT value FROM access_log_counters WHERE name = 'changes'");
  if (!changes) return std::unexpected(changes.error());

  SummaryCheck outcome = SummaryCheck::Matched;
  std::optional<int64_t> from;  // the covered last_id when only newer records are missing
  if (made || !*covered) {
    auto lastID = QueryInt(conn, "SELECT value FROM access_log_counters WHERE name = 'last_id'");
    if (!lastID && !lastID.error().not_found) return std::unexpected(lastID.error());
    auto older = !made && lastID ? olderCountMatches(conn, *lastID) : Result<bool>(false);
    if (!older) return std::unexpected(older.error());
    if (*older) {
      from = *lastID;
    } else if (*maxID == 0) {
      // New tables, or never checked, over an empty table: nothing to report.
      if (auto b = rebuild(conn); !b) return std::unexpected(b.error());
      if (auto w = writeCovered(conn, 0); !w) return std::unexpected(w.error());
      return SummaryCheck::Matched;
    } else {
      outcome = SummaryCheck::Rebuilt;
    }
    if (auto r = Exec(conn, "DELETE FROM access_log_counters WHERE name = 'records'"); !r) {
      return std::unexpected(r.error());
    }
  } else if (*changes != (*covered)->changes_seen) {
    // A deletion, an update or an insert below the covered id: rebuilt.
    outcome = SummaryCheck::Rebuilt;
  } else {
    from = (*covered)->last_id;
  }
  // Ids only grow (the table hands them out with AUTOINCREMENT), so records
  // added beside the server without any other change have ids above the
  // covered one: they are merged in.
  if (from && valuesMissing) {
    if (auto r = execAll(conn, kFillValues, {int64_t{0}, *from}); !r) return std::unexpected(r.error());
  }
  if (from && *maxID > *from) {
    outcome = SummaryCheck::Added;
    if (auto a = AddToSummaries(conn, *from, *maxID); !a) return std::unexpected(a.error());
  } else if (outcome == SummaryCheck::Rebuilt) {
    if (auto b = rebuild(conn); !b) return std::unexpected(b.error());
  }
  if (outcome == SummaryCheck::Matched && from) {
    if (covered->has_value()) return outcome;
  }
  if (auto w = writeCovered(conn, std::max(*maxID, from.value_or(0))); !w) return std::unexpected(w.error());
  return outcome;
}

Result<void> TruncateAccessLogs(Conn& conn) {
  // Without triggers SQLite drops the table's pages at once instead of
  // deleting row by row; they are back before the transaction ends.
  for (const char* name : kTriggerNames) {
    if (auto r = Exec(conn, std::string("DROP TRIGGER IF EXISTS ") + name); !r) return std::unexpected(r.error());
  }
  if (auto r = DropLogSearchTriggers(conn); !r) return r;
  if (auto r = Exec(conn, "DELETE FROM access_logs"); !r) return std::unexpected(r.error());
  if (auto r = execAll(conn, kTriggers); !r) return std::unexpected(r.error());
  if (auto r = ClearLogSearch(conn); !r) return r;
  // Nothing is left for the summaries to disagree with.
  auto r = Exec(conn,
                "UPDATE access_log_counters SET value = (SELECT value FROM access_log_counters WHERE name = 'changes') "
                "WHERE name = 'changes_seen'");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qor::db
