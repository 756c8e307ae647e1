/*
 * Builds access records, writes them past the HTTP interface, and recounts them with plain SQL to
 * check both the summary tables and the server's own answers. Both entry points, the storing one
 * and the checking one, take a running server and choose the backend from its DSN: an empty one
 * means the SQLite file, otherwise the work goes through testdb. The checks open their own
 * connection, so nothing else should be writing while one runs, or the two sides are counted at
 * different moments. Failed ASSERTs return only from the helper they stand in; the calling test
 * goes on unless it looks for fatal failures itself.
 */
#pragma once

// Arranging access records straight in a server's database file, the way
// ingestion stores them, and checking the summary tables against them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/testdb.h"
#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/sqlite/logsummary.h"
#include "server/testutil/testutil.h"

namespace qor::logtest {

inline std::string DBPath(const testutil::ServerProcess& s) { return (s.dir() / "data/qor.db").string(); }

// Fills in the fields the summaries group by most; region, rule name, rule id and bytes keep the
// record type's defaults, so a test about those must set them on the result.
inline models::AccessLog Log(std::string ip, Time at, std::string action = "allow", std::string ua = "curl/8.0") {
  models::AccessLog r;
  r.ClientID = "agent-1";
  r.SourceIP = std::move(ip);
  r.DestPort = 80;
  r.Protocol = "tcp";
  r.UserAgent = std::move(ua);
  r.Path = "/";
  r.Action = std::move(action);
  r.CreatedAt = at;
  return r;
}

// Stores the rows as ingestion does: one transaction, summaries included
// unless `summaries` is false (records that predate the summary tables).
// SQLite only: the file at `path`.
inline void Store(const std::string& path, std::vector<models::AccessLog> rows, bool summaries = true) {
  auto db = db::Database::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto conn = (*db)->Acquire();
  // Done before the transaction opens; the path with summaries does not run the migrations here.
  if (!summaries) {
    ASSERT_TRUE(db::MigrateAll(conn).has_value());
  }
  // Rows and summaries share this transaction, so a reader never sees records the summaries have
  // not counted. Any failed assertion below leaves before Commit.
  auto tx = db::Transaction::Begin(conn);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(db::InsertBatch(conn, rows).has_value());
  if (summaries) {
    ASSERT_TRUE(store::sqlite::OnLogsStored(conn, rows).has_value());
  }
  ASSERT_TRUE(tx->Commit().has_value());
}

// The same on the database of `s`, whichever backend it runs on (on
// PostgreSQL the table's triggers keep the summaries, whoever writes).
inline void Store(const testutil::ServerProcess& s, std::vector<models::AccessLog> rows, bool summaries = true) {
  // `summaries` matters only on this branch; the code below it ignores the flag.
  if (s.DSN().empty()) return Store(DBPath(s), std::move(rows), summaries);
  auto db = testdb::DB::Open(s, 1);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  auto r = testdb::InsertBatch(conn, rows);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Flattens each result row to one string with "|" after every column, so an action "block" with
// total 3 becomes "block|3|". Callers compare the lists element by element, so both queries need
// the same column order and sorting.
inline std::vector<std::string> Rows(db::Conn& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto r = db::Query(conn, sql, {}, [&](const db::Row& row) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) line += row.Text(i) + "|";
    out.push_back(line);
  });
  // Without this check two failing queries would both give an empty list and compare as equal.
  EXPECT_TRUE(r.has_value());
  return out;
}

// The statistics the server answers are what counting the records gives,
// on either backend: the log counters, every address of the per-address
// figures (over all days), the distinct addresses and the User-Agents.
inline void ExpectStatisticsMatchRecords(const testutil::ServerProcess& s) {
  auto db = testdb::DB::Open(s, 1);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  // Addresses containing a colon, that is IPv6, stay out of the figures. The WHERE is already in
  // the string, so further conditions are appended with AND.
  const std::string v4 = " FROM access_logs WHERE source_ip NOT LIKE '%:%'";
  auto count = [&](const std::string& sql, const db::Params& params = {}) {
    auto n = testdb::QueryInt(conn, sql, params);
    EXPECT_TRUE(n.has_value()) << sql;
    // A failed count becomes -1, which no count(*) can give, so the comparison fails as well.
    return n.value_or(-1);
  };
  Json stats = s.Admin("GET", "/api/admin/logs/stats")["data"];
  // A record whose action is neither "allow" nor "block" counts in the total alone, so the total
  // may exceed the sum of the other two.
  EXPECT_EQ(stats["total"], count("SELECT count(*)" + v4));
  EXPECT_EQ(stats["allow"], count("SELECT count(*)" + v4 + " AND action = 'allow'"));
  EXPECT_EQ(stats["block"], count("SELECT count(*)" + v4 + " AND action = 'block'"));
  // 36500 days is about a hundred years, wide enough that the window cuts off no record of recent
  // date.
  Json ips = s.Admin("GET", "/api/admin/ip-stats?days=36500")["data"];
  EXPECT_EQ(ips["unique_total"], count("SELECT count(DISTINCT source_ip)" + v4));
  // Walks the addresses the answer lists; how many distinct ones exist is compared separately
  // through unique_total.
  for (const auto& row : ips["list"]) {
    const std::string ip = row["source_ip"];
    EXPECT_EQ(row["total"], count("SELECT count(*)" + v4 + " AND source_ip = ?", {ip})) << ip;
    EXPECT_EQ(row["allow_count"], count("SELECT count(*)" + v4 + " AND source_ip = ? AND action = 'allow'", {ip}))
        << ip;
    EXPECT_EQ(row["block_count"], count("SELECT count(*)" + v4 + " AND source_ip = ? AND action = 'block'", {ip}))
        << ip;
  }
  for (const auto& row : s.Admin("GET", "/api/admin/ua/recent")["data"]) {
    const std::string ua = row["user_agent"];
    EXPECT_EQ(row["total"], count("SELECT count(*)" + v4 + " AND user_agent = ?", {ua})) << ua;
  }
}

// Every summary table holds exactly what a fresh count of the records gives,
// on either backend, and the statistics answered agree with the records.
inline void ExpectSummariesExact(const std::string& path);
// Declared ahead, like the overload above, because the dispatcher below calls both before their
// bodies appear.
inline void ExpectPostgresSummariesExact(const testutil::ServerProcess& s);
inline void ExpectSummariesExact(const testutil::ServerProcess& s) {
  if (s.DSN().empty()) {
    ExpectSummariesExact(DBPath(s));
  } else {
    ExpectPostgresSummariesExact(s);
  }
  ExpectStatisticsMatchRecords(s);
}
inline void ExpectSummariesExact(const std::string& path) {
  auto db = db::Database::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto conn = (*db)->Acquire();
  const std::string v4 = " FROM access_logs WHERE source_ip NOT LIKE '%:%' ";
  struct Pair {
    const char* name;
    // Each fresh query must reproduce its table's rules: '' and '-' are left out of user agents
    // and countries, and a missing path or rule name counts as ''. In SQLite a comparison yields 0
    // or 1, so sum(action = 'allow') over allow, block, allow gives 2. The "unique" count returns
    // a row even with no records, so its counter row must exist and hold 0 then.
    std::string summary, fresh;
  } pairs[] = {
      {"actions", "SELECT action, total FROM access_log_action_stats ORDER BY 1",
       "SELECT action, count(*)" + v4 + "GROUP BY 1 ORDER BY 1"},
      {"hours", "SELECT hour, action, total FROM access_log_hourly_stats ORDER BY 1, 2",
       "SELECT substr(created_at, 1, 13), action, count(*)" + v4 + "GROUP BY 1, 2 ORDER BY 1, 2"},
      {"unique", "SELECT value FROM access_log_counters WHERE name = 'unique_ips'",
       "SELECT count(DISTINCT source_ip)" + v4},
      {"uas", "SELECT user_agent, total, last_seen FROM access_log_ua_stats ORDER BY 1",
       "SELECT user_agent, count(*), max(created_at)" + v4 + "AND user_agent NOT IN ('', '-') GROUP BY 1 ORDER BY 1"},
      {"regions", "SELECT country, province, city, district, total, last_seen FROM access_log_region_stats ORDER BY 1, 2, 3, 4",
       "SELECT country, province, city, district, count(*), max(created_at)" + v4 +
           "AND country NOT IN ('', '-') GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"},
      {"daily addresses",
       "SELECT day, source_ip, total, allow_count, block_count, last_seen FROM access_log_daily_ip_stats ORDER BY 1, 2",
       "SELECT date(created_at), source_ip, count(*), sum(action = 'allow'), sum(action = 'block'), max(created_at)" +
           v4 + "GROUP BY 1, 2 ORDER BY 1, 2"},
      {"days", "SELECT day, addresses FROM access_log_daily_stats ORDER BY 1",
       "SELECT date(created_at), count(DISTINCT source_ip)" + v4 + "GROUP BY 1 ORDER BY 1"},
      {"hourly addresses",
       "SELECT hour, source_ip, total, allow_count, block_count, last_seen FROM access_log_hourly_ip_stats "
       "ORDER BY 1, 2",
       "SELECT strftime('%Y-%m-%d %H', created_at), source_ip, count(*), sum(action = 'allow'), "
       "sum(action = 'block'), max(created_at)" + v4 + "GROUP BY 1, 2 ORDER BY 1, 2"},
      {"values", "SELECT kind, value, total FROM access_log_value_stats ORDER BY 1, 2",
       "SELECT * FROM (SELECT 'ip', source_ip, count(*)" + v4 + "GROUP BY 2 UNION ALL SELECT 'path', "
       "coalesce(path, ''), count(*)" + v4 + "GROUP BY 2 UNION ALL SELECT 'rule', coalesce(rule_name, ''), count(*)" +
           v4 + "GROUP BY 2) ORDER BY 1, 2"},
  };
  // A summary row left behind with total 0 fails here, since GROUP BY yields no group without
  // records.
  for (const auto& p : pairs) EXPECT_EQ(Rows(conn, p.summary), Rows(conn, p.fresh)) << p.name;
  // Selects the rows that break the rule and expects none. A total of 5 needs magnitude 3, as 4 <=
  // 5 < 8; a total of 1 needs magnitude 1.
  EXPECT_EQ(Rows(conn, "SELECT day, source_ip, total, magnitude FROM access_log_daily_ip_stats "
                       "WHERE NOT (total >= (1 << (magnitude - 1)) AND total < (1 << magnitude))"),
            std::vector<std::string>{})
      << "magnitude: the bit width of total";
}

inline void ExpectPostgresSummariesExact(const testutil::ServerProcess& s) {
  auto db = testdb::DB::Open(s, 1);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  const std::string v4 = " FROM access_logs WHERE source_ip NOT LIKE '%:%' ";
  // PostgreSQL can't sum booleans, so FILTER does the conditional counting; it gives 0 when
  // nothing matches.
  const std::string counts = "count(*), count(*) FILTER (WHERE action = 'allow'), "
                             "count(*) FILTER (WHERE action = 'block'), max(created_at)";
  // GROUP BY 1 refers to the output column, so NULL and '' fall into one group after coalesce.
  // Days are cut in UTC whatever the session's zone: "2024-05-02 01:00:00+08" belongs to
  // 2024-05-01.
  struct Pair {
    const char* name;
    std::string summary, fresh;
  } pairs[] = {
      {"hours", "SELECT hour, action, total FROM access_log_hourly_stats ORDER BY 1, 2",
       "SELECT substr(created_at, 1, 13), coalesce(action, ''), count(*)" + v4 + "GROUP BY 1, 2 ORDER BY 1, 2"},
      {"addresses", "SELECT source_ip, total FROM access_log_ip_stats ORDER BY 1",
       "SELECT source_ip, count(*)" + v4 + "GROUP BY 1 ORDER BY 1"},
      {"uas", "SELECT user_agent, total, last_seen FROM access_log_ua_stats ORDER BY 1",
       "SELECT user_agent, count(*), max(created_at)" + v4 + "AND user_agent NOT IN ('', '-') GROUP BY 1 ORDER BY 1"},
      {"regions",
       "SELECT country, province, city, district, total, last_seen FROM access_log_region_stats ORDER BY 1, 2, 3, 4",
       "SELECT country, coalesce(province, ''), coalesce(city, ''), coalesce(district, ''), count(*), "
       "max(created_at)" + v4 + "AND country NOT IN ('', '-') GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"},
      {"daily addresses",
       "SELECT day, source_ip, total, allow_count, block_count, last_seen FROM access_log_daily_ip_stats ORDER BY 1, 2",
       "SELECT to_char(created_at::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD'), source_ip, " + counts + v4 +
           "GROUP BY 1, 2 ORDER BY 1, 2"},
  };
  for (const auto& p : pairs) {
    auto summary = testdb::Rows(conn, p.summary), fresh = testdb::Rows(conn, p.fresh);
    // Both results must exist before they are dereferenced below; a failed query ends the whole
    // check, whereas a mismatch lets the remaining pairs run.
    ASSERT_TRUE(summary.has_value() && fresh.has_value()) << p.name;
    EXPECT_EQ(*summary, *fresh) << p.name;
  }
  // The bigint casts matter for large totals: at magnitude 31 the upper bound 1 << 31 no longer
  // fits a 32-bit integer.
  auto wrong = testdb::Rows(conn, "SELECT day, source_ip, total, magnitude FROM access_log_daily_ip_stats "
                                  "WHERE NOT (total >= (1::bigint << (magnitude - 1)) AND total < (1::bigint << magnitude))");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_TRUE(wrong->empty()) << "magnitude: the bit width of total";
}

}  // namespace qor::logtest
