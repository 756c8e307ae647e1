// Dashboard and traffic statistics, against the real server.

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"
#include "server/api/logquery.h"
#include "server/api/logrows_test.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using logtest::Log;
using testutil::ServerProcess;

std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(StatsEmpty, ZerosNullAndEmptyLists) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Json dash = server.Admin("GET", "/api/admin/dashboard");
  EXPECT_EQ(dash["code"], 0);
  EXPECT_EQ(Dump(dash["data"]),
            R"({"block_today":0,"client_online":0,"client_total":0,"log_today":0,"recent_logs":[],"rule_total":0,"top_ips":null})");
  EXPECT_EQ(Dump(server.Admin("GET", "/api/admin/ip-stats")["data"]),
            R"({"blocked_count":0,"days":7,"list":[],"unique_today":0,"unique_total":0})");
  EXPECT_EQ(Dump(server.Admin("GET", "/api/admin/ua/recent")), R"({"code":0,"message":"ok","data":[]})");
  EXPECT_EQ(Dump(server.Admin("GET", "/api/admin/geo/recent")), R"({"code":0,"message":"ok","data":[]})");
}

models::AccessLog Located(models::AccessLog r, std::string country, std::string province = "", std::string city = "") {
  r.Country = std::move(country), r.Province = std::move(province), r.City = std::move(city);
  return r;
}

// Runs statements on the database of a stopped server, as the sqlite3 shell
// or an older server version would: the summaries are left as they are.
void WriteBeside(const std::string& path, const std::vector<std::string>& statements) {
  auto db = db::Database::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto conn = (*db)->Acquire();
  for (const auto& sql : statements) ASSERT_TRUE(db::Exec(conn, sql).has_value()) << sql;
}

// What a file written by the version that kept the row count looks like.
std::vector<std::string> OlderVersion(std::vector<std::string> then) {
  std::vector<std::string> out = {
      "DROP TRIGGER access_logs_changes_delete", "DROP TRIGGER access_logs_changes_update",
      "DROP TRIGGER access_logs_changes_insert", "DELETE FROM access_log_counters WHERE name LIKE 'changes%'",
      "INSERT INTO access_log_counters (name, value) SELECT 'records', count(*) FROM access_logs"};
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

// Records added or removed while the server was stopped reach every summary
// at the next start; a start with nothing changed leaves them alone.
TEST(SummariesAtStart, FollowRecordsWrittenWhileStopped) {
  QOR_SQLITE_ONLY("records written into the SQLite file while the server is stopped");
  ServerProcess server;
  std::string path = logtest::DBPath(server);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = std::chrono::floor<std::chrono::seconds>(Now());
  logtest::Store(path, {Located(Log("1.1.1.1", now - 2h, "allow", "ua-a"), "CN", "广东", "深圳"),
                        Log("1.1.1.1", now - 1h, "block"), Log("2.2.2.2", now - 30h, "allow", "ua-b")});
  const std::string day_ago = FormatStored(now - 24h), newest = FormatStored(now);
  const std::string insert =
      "INSERT INTO access_logs (client_id, source_ip, action, user_agent, country, province, city, district, "
      "created_at) VALUES ";
  struct Step {
    const char* name;
    std::vector<std::string> statements;
    const char* logged;  // the start-up line, or nullptr for none
  } steps[] = {
      {"inserted",
       {insert + "('x', '1.1.1.1', 'block', 'ua-a', 'CN', '广东', '深圳', '', '" + newest + "'), "
                 "('x', '3.3.3.3', 'allow', 'ua-new', 'US', '', '', '', '" + day_ago + "'), "
                 "('x', '::1', 'block', 'ua-a', 'CN', '', '', '', '" + newest + "')"},
       "补入新增记录"},
      {"nothing changed", {}, nullptr},
      {"deleted", {"DELETE FROM access_logs WHERE source_ip = '1.1.1.1' AND action = 'block'"}, "重新统计"},
      {"updated", {"UPDATE access_logs SET action = 'block' WHERE source_ip = '3.3.3.3'"}, "重新统计"},
      {"inserted below the newest id", {insert.substr(0, insert.find('(') + 1) + "id, " + insert.substr(insert.find('(') + 1) +
                                        "(2, 'x', '5.5.5.5', 'allow', '', '', '', '', '', '" + day_ago + "')"},
       "重新统计"},
      // A file of the version that kept the row count: the count is compared
      // once, then the triggers take over.
      {"older version's counters, one inserted",
       OlderVersion({insert + "('x', '6.6.6.6', 'allow', 'ua-a', '', '', '', '', '" + newest + "')"}),
       "补入新增记录"},
      {"older version's counters, one deleted",
       OlderVersion({"DELETE FROM access_logs WHERE source_ip = '6.6.6.6'"}), "重新统计"},
      {"older version's counters, nothing changed", OlderVersion({}), nullptr},
      // A file from before the hourly and per-value tables: they are filled
      // from the records the other summaries cover, and newer ones added.
      {"without the per-value tables",
       {"DROP TABLE access_log_value_stats", "DROP TABLE access_log_hourly_ip_stats"}, nullptr},
      {"without the per-value tables, one inserted",
       {"DROP TABLE access_log_value_stats", "DROP TABLE access_log_hourly_ip_stats",
        insert + "('x', '7.7.7.7', 'allow', 'ua-a', '', '', '', '', '" + newest + "')"},
       "补入新增记录"},
      {"deleted and as many inserted",
       {"DELETE FROM access_logs WHERE source_ip = '2.2.2.2'",
        insert + "('x', '4.4.4.4', 'allow', 'ua-c', '', '', '', '', '" + newest + "')"},
       "重新统计"},
      {"all deleted", {"DELETE FROM access_logs"}, "重新统计"},
  };
  size_t seen = server.Stderr().size();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    server.Stop();
    WriteBeside(path, step.statements);
    ASSERT_TRUE(server.Start()) << server.Stderr();
    logtest::ExpectSummariesExact(path);
    std::string err = server.Stderr().substr(seen);  // this start's lines
    seen += err.size();
    if (step.logged != nullptr) {
      EXPECT_NE(err.find(step.logged), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("访问日志汇总"), std::string::npos) << err;
    }
  }
}

// Records written beside the running server (the sqlite3 shell, an
// import) reach the figures within a few seconds, with no batch to bring
// them: inserted, deleted and rewritten.
TEST(SummariesBeside, FollowRecordsWrittenBesideTheRunningServer) {
  QOR_SQLITE_ONLY("records written into the SQLite file beside the server");
  ServerProcess server;
  std::string path = logtest::DBPath(server);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const std::string now = FormatStored(Now());
  const std::string insert =
      "INSERT INTO access_logs (client_id, source_ip, action, user_agent, created_at) VALUES ";
  auto db = db::Database::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto conn = (*db)->Acquire();
  auto records = [&](const std::string& where) {
    return db::QueryInt(conn, "SELECT count(*) FROM access_logs WHERE source_ip NOT LIKE '%:%' " + where).value_or(-1);
  };
  struct Step {
    const char* name;
    std::string sql;
  } steps[] = {
      {"inserted", insert + "('x', '8.8.1.1', 'block', 'ua-beside', '" + now + "'), ('x', '8.8.1.2', 'allow', "
                            "'ua-beside', '" + now + "'), ('x', '::2', 'block', 'ua-beside', '" + now + "')"},
      {"rewritten", "UPDATE access_logs SET action = 'block' WHERE source_ip = '8.8.1.2'"},
      {"deleted", "DELETE FROM access_logs WHERE source_ip = '8.8.1.1'"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(db::Exec(conn, step.sql).has_value());
    const Json want = {{"total", records("")}, {"allow", records("AND action = 'allow'")},
                       {"block", records("AND action = 'block'")}};
    ASSERT_TRUE(agenttest::WaitFor(
        [&] {
          Json got = server.Admin("GET", "/api/admin/logs/stats")["data"];
          return got["total"] == want["total"] && got["allow"] == want["allow"] && got["block"] == want["block"];
        },
        10s))
        << server.Admin("GET", "/api/admin/logs/stats").dump() << " want " << want.dump();
    logtest::ExpectSummariesExact(server);
  }
}

// Records stored before the summary tables existed are counted once the
// server creates them; records stored afterwards are added as they come.
TEST(StatsArranged, FiguresAndSummaries) {
  QOR_SQLITE_ONLY("records written into the SQLite file before the summary tables exist");
  ServerProcess server;
  std::string path = logtest::DBPath(server);
  std::filesystem::create_directories(server.dir() / "data");

  Time now = Now();
  Time today = api::startOfToday(now);
  Time t0 = std::chrono::floor<std::chrono::seconds>(today + (now - today) / 2);
  const std::string ua = "Mozilla/5.0 A";
  std::vector<models::AccessLog> before = {
      Located(Log("5.5.5.5", t0, "allow", ua), "CN", "广东", "深圳"),
      Located(Log("5.5.5.5", t0 + 1s, "block", ua), "CN", "广东", "深圳"),
      Located(Log("5.5.5.5", t0 + 2s, "allow", ua), "CN", "广东", "深圳"),
      Located(Log("5.5.5.5", t0 + 3s, "block", ua), "CN", "广东", "深圳"),
      Located(Log("5.5.5.5", t0 + 4s, "allow", ua), "CN", "广东", "深圳"),
      Located(Log("6.6.6.6", t0, "allow", "-"), "-"),
      Located(Log("7.7.7.7", api::daysBefore(now, 20), "allow", ""), "CN", "广东", "广州"),
      Located(Log("7.7.7.7", api::daysBefore(now, 20) + 1s, "allow", ""), "CN", "广东", "广州"),
      Located(Log("::ffff:9.9.9.9", t0 + 9s, "block", ua), "CN", "广东", "深圳"),
  };
  logtest::Store(path, before, /*summaries=*/false);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  logtest::ExpectSummariesExact(path);
  logtest::Store(path, {Located(Log("8.8.8.8", t0 + 5s, "allow", ua), "CN", "广东", "深圳")});
  logtest::ExpectSummariesExact(path);

  // A database whose summaries predate the daily tables gets them on start.
  server.Stop();
  {
    auto db = db::Database::Open(path);
    ASSERT_TRUE(db.has_value());
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(db::Exec(conn, "DROP TABLE access_log_daily_ip_stats").has_value());
    ASSERT_TRUE(db::Exec(conn, "DROP TABLE access_log_daily_stats").has_value());
  }
  ASSERT_TRUE(server.Start()) << server.Stderr();
  logtest::ExpectSummariesExact(path);

  {
    auto db = db::Database::Open(path);
    ASSERT_TRUE(db.has_value());
    auto conn = (*db)->Acquire();
    std::string future = FormatStored(now + 24h), past = FormatStored(now - 1h);
    for (auto [sql, params] : std::vector<std::pair<std::string, db::Params>>{
             {"INSERT INTO blocked_ips (ip, expire_at) VALUES (?, NULL)", {"5.5.5.5"}},
             {"INSERT INTO blocked_ips (ip, expire_at) VALUES (?, ?)", {"6.6.6.6", past}},
             {"INSERT INTO blocked_ips (ip, expire_at) VALUES (?, NULL)", {"10.0.0.0/8"}},
             {"INSERT INTO blocked_ips (ip, expire_at) VALUES (?, ?)", {"8.8.8.8", future}},
             {"INSERT INTO clients (client_id, status) VALUES (?, ?)", {"a", "online"}},
             {"INSERT INTO clients (client_id, status) VALUES (?, ?)", {"b", "offline"}},
             {"INSERT INTO rules (name, type, enabled) VALUES (?, ?, 1)", {"u", "ua_block"}},
             {"INSERT INTO rules (name, type, enabled) VALUES (?, ?, 1)", {"i", "ip_block"}},
             {"INSERT INTO rules (name, type, enabled) VALUES (?, ?, 0)", {"off", "geo_block"}},
         }) {
      ASSERT_TRUE(db::Exec(conn, sql, params).has_value()) << sql;
    }
  }

  Json dash = server.Admin("GET", "/api/admin/dashboard")["data"];
  EXPECT_EQ(dash["client_total"], 2);
  EXPECT_EQ(dash["client_online"], 1);
  EXPECT_EQ(dash["rule_total"], 2);
  EXPECT_EQ(dash["log_today"], 7);
  EXPECT_EQ(dash["block_today"], 2);
  ASSERT_EQ(dash["top_ips"].size(), 3u);
  EXPECT_EQ(Dump(dash["top_ips"][0]), R"({"count":5,"source_ip":"5.5.5.5"})");
  ASSERT_EQ(dash["recent_logs"].size(), 9u);
  EXPECT_EQ(dash["recent_logs"][0]["source_ip"], "8.8.8.8");

  Json ips = server.Admin("GET", "/api/admin/ip-stats")["data"];
  EXPECT_EQ(ips["days"], 7);
  EXPECT_EQ(ips["unique_total"], 4);
  EXPECT_EQ(ips["unique_today"], 3);
  EXPECT_EQ(ips["blocked_count"], 3);
  ASSERT_EQ(ips["list"].size(), 3u);
  EXPECT_EQ(Keys(ips["list"][0]),
            (std::vector<std::string>{"allow_count", "block_count", "is_blocked", "last_seen", "source_ip", "total"}));
  EXPECT_EQ(ips["list"][0], (Json{{"allow_count", 3}, {"block_count", 2}, {"is_blocked", true},
                                  {"last_seen", api::formatClock(t0 + 4s)}, {"source_ip", "5.5.5.5"}, {"total", 5}}));
  for (const auto& row : ips["list"]) {
    if (row["source_ip"] == "6.6.6.6") {
      EXPECT_FALSE(row["is_blocked"]) << "expired entry";
    }
    if (row["source_ip"] == "8.8.8.8") {
      EXPECT_TRUE(row["is_blocked"]);
    }
  }
  struct Days {
    std::string query;
    int days;
    size_t rows;
  } cases[] = {{"?days=abc", 7, 3}, {"?days=0", 7, 3}, {"?days=-3", 7, 3}, {"?days=", 7, 3},
               {"?days=30", 30, 4}, {"?days=14%20days", 14, 3}, {"?days=365", 365, 4}};
  for (const auto& c : cases) {
    Json d = server.Admin("GET", "/api/admin/ip-stats" + c.query)["data"];
    EXPECT_EQ(d["days"], c.days) << c.query;
    EXPECT_EQ(d["list"].size(), c.rows) << c.query;
  }

  EXPECT_EQ(server.Admin("GET", "/api/admin/ua/recent")["data"],
            Json::array({Json{{"last_seen", api::formatClock(t0 + 5s)}, {"total", 6}, {"user_agent", ua}}}));
  EXPECT_EQ(server.Admin("GET", "/api/admin/geo/recent")["data"],
            Json::array({Json{{"city", "深圳"}, {"country", "CN"}, {"district", ""}, {"last_seen", api::formatClock(t0 + 5s)},
                              {"province", "广东"}, {"region", "CN:广东:深圳"}, {"total", 6}},
                         Json{{"city", "广州"}, {"country", "CN"}, {"district", ""},
                              {"last_seen", api::formatClock(api::daysBefore(now, 20) + 1s)},
                              {"province", "广东"}, {"region", "CN:广东:广州"}, {"total", 2}}}));
}

// The period of IPStats joins the records of its first day, read one by one,
// to the daily summaries of the later days; records dated after today (the
// clock was set back) still count as today's.
TEST(StatsArranged, PeriodEdgesAndLaterDays) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = std::chrono::floor<std::chrono::seconds>(Now());
  Time weekAgo = api::daysBefore(now, 7);
  logtest::Store(server, {Log("1.1.1.1", weekAgo - 2s), Log("1.1.1.1", weekAgo + 60s, "block"),
                        Log("2.2.2.2", weekAgo + 60s), Log("2.2.2.2", weekAgo + 120s), Log("2.2.2.2", weekAgo + 180s),
                        Log("2.2.2.2", weekAgo + 240s), Log("2.2.2.2", weekAgo + 300s)});
  logtest::Store(server, {Log("1.1.1.1", api::daysBefore(now, 3)), Log("1.1.1.1", api::daysBefore(now, 2)),
                        Log("1.1.1.1", now - 1s), Log("3.3.3.3", now - 1s, "block")});
  logtest::Store(server, {Log("3.3.3.3", now + 48h), Log("3.3.3.3", now + 49h), Log("4.4.4.4", now + 48h),
                        Log("4.4.4.4", now + 50h)});
  logtest::ExpectSummariesExact(server);

  Json ips = server.Admin("GET", "/api/admin/ip-stats?days=7")["data"];
  EXPECT_EQ(ips["unique_today"], 3);
  EXPECT_EQ(ips["unique_total"], 4);
  auto row = [](const char* ip, int total, int allow, int block, Time last) {
    return Json{{"allow_count", allow}, {"block_count", block}, {"is_blocked", false},
                {"last_seen", api::formatClock(last)},  {"source_ip", ip},      {"total", total}};
  };
  EXPECT_EQ(ips["list"], Json::array({row("2.2.2.2", 5, 5, 0, weekAgo + 300s), row("1.1.1.1", 4, 3, 1, now - 1s),
                                      row("3.3.3.3", 3, 2, 1, now + 49h), row("4.4.4.4", 2, 2, 0, now + 50h)}));

  Json dash = server.Admin("GET", "/api/admin/dashboard")["data"];
  EXPECT_EQ(dash["log_today"], 6);
  EXPECT_EQ(dash["top_ips"], Json::parse(R"([{"count":3,"source_ip":"3.3.3.3"},{"count":2,"source_ip":"4.4.4.4"},)"
                                         R"({"count":1,"source_ip":"1.1.1.1"}])"));
}

// The period's first hour is split by its start: records every 7 minutes
// around it (and across the following UTC midnight) for three addresses give
// the figures a fresh count gives, whichever side of the hour's middle the
// start falls on when the test runs.
TEST(StatsArranged, PeriodStartInsideAnHour) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = std::chrono::floor<std::chrono::seconds>(Now());
  Time since = api::daysBefore(now, 7);
  Time midnight = std::chrono::floor<std::chrono::days>(since) + std::chrono::days(1);
  std::vector<models::AccessLog> rows;
  int n = 0;
  for (Time around : {since, midnight}) {
    for (Time at = around - 3h; at <= around + 3h; at += 7min, ++n) {
      rows.push_back(Log(fmt::format("10.0.0.{}", n % 3), at, n % 4 ? "allow" : "block"));
    }
  }
  rows.push_back(Log("10.0.0.9", since - 1s));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
  logtest::Store(server, rows);
  logtest::Store(server, {Log("10.0.0.1", now - 1s)});
  logtest::ExpectSummariesExact(server);

  Json list = server.Admin("GET", "/api/admin/ip-stats?days=7")["data"]["list"];
  auto db = testdb::DB::Open(server, 1);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  auto counted = testdb::Rows(conn,
                              "SELECT source_ip, count(*), sum(CASE WHEN action = 'allow' THEN 1 ELSE 0 END), "
                              "sum(CASE WHEN action = 'block' THEN 1 ELSE 0 END), max(created_at) "
                              "FROM access_logs WHERE created_at >= ? GROUP BY source_ip ORDER BY 2 DESC, 1",
                              {FormatStored(since)});
  ASSERT_TRUE(counted.has_value());
  std::vector<std::string> want, got;
  for (const auto& r : *counted) {
    want.push_back(fmt::format("{} {} {} {} {}", r[0], r[1], r[2], r[3], api::formatStoredClock(r[4])));
  }
  for (const auto& r : list) {
    got.push_back(fmt::format("{} {} {} {} {}", r["source_ip"].get<std::string>(), r["total"].get<int64_t>(),
                              r["allow_count"].get<int64_t>(), r["block_count"].get<int64_t>(),
                              r["last_seen"].get<std::string>()));
  }
  std::sort(got.begin(), got.end()), std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The period's hundred largest address groups, with their figures, are those
// a fresh count of the records gives, also for addresses that never rank
// among any single day's largest: 110 addresses a day with 12 records on that
// day alone, and a few with 3 records every day.
TEST(StatsArranged, LargestGroupsOfAPeriodSpreadOverDays) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = std::chrono::floor<std::chrono::seconds>(Now());
  std::vector<models::AccessLog> rows;
  for (int day = 8; day >= 0; --day) {
    Time at = now - std::chrono::hours(24 * day + 1);
    for (int k = 0; k < 110; ++k) {
      for (int i = 0; i < 12; ++i) {
        rows.push_back(Log(fmt::format("10.{}.0.{}", day, k), at + std::chrono::seconds(i), i % 4 ? "allow" : "block"));
      }
    }
    for (int s = 0; s < 5; ++s) {
      for (int i = 0; i < 3; ++i) rows.push_back(Log(fmt::format("192.168.0.{}", s), at + std::chrono::seconds(i)));
    }
  }
  logtest::Store(server, rows);

  Json data = server.Admin("GET", "/api/admin/ip-stats?days=7")["data"];
  auto db = testdb::DB::Open(server, 1);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  std::map<std::string, std::string> fresh;  // address -> "total allow block last_seen"
  std::vector<int64_t> totals;
  auto counted = testdb::Rows(conn,
                              "SELECT source_ip, count(*), sum(CASE WHEN action = 'allow' THEN 1 ELSE 0 END), "
                              "sum(CASE WHEN action = 'block' THEN 1 ELSE 0 END), max(created_at) "
                              "FROM access_logs WHERE created_at >= ? GROUP BY source_ip ORDER BY 2 DESC",
                              {FormatStored(api::daysBefore(now, 7))});
  ASSERT_TRUE(counted.has_value());
  for (const auto& r : *counted) {
    fresh[r[0]] = fmt::format("{} {} {} {}", r[1], r[2], r[3], api::formatStoredClock(r[4]));
    totals.push_back(std::stoll(r[1]));
  }
  ASSERT_EQ(data["list"].size(), 100u);
  ASSERT_GE(totals.size(), 100u);
  std::vector<int64_t> got;
  std::set<std::string> listed;
  for (const auto& r : data["list"]) {
    std::string ip = r["source_ip"];
    listed.insert(ip);
    got.push_back(r["total"]);
    EXPECT_EQ(fmt::format("{} {} {} {}", r["total"].get<int64_t>(), r["allow_count"].get<int64_t>(),
                          r["block_count"].get<int64_t>(), r["last_seen"].get<std::string>()),
              fresh[ip])
        << ip;
  }
  totals.resize(100);
  EXPECT_EQ(got, totals) << "the hundred largest totals, largest first";
  for (int s = 0; s < 5; ++s) EXPECT_TRUE(listed.contains(fmt::format("192.168.0.{}", s))) << s;
}

// Fewer than a hundred of the days' largest groups fall in the period: the
// addresses of since's own day after since, smaller than the day's largest
// groups (all before since), and those of today are every row.
TEST(StatsArranged, PeriodWithFewerLargeGroupsThanRows) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = std::chrono::floor<std::chrono::seconds>(Now());
  Time since = api::daysBefore(now, 7);
  std::vector<models::AccessLog> rows;
  for (int k = 0; k < 120; ++k) {
    for (int i = 0; i < 2; ++i) rows.push_back(Log(fmt::format("10.1.0.{}", k), since - 1s));
  }
  // The server takes its own period start when the request arrives, later
  // than since: two minutes leave room for a slow store.
  for (int k = 0; k < 50; ++k) rows.push_back(Log(fmt::format("10.2.0.{}", k), since + 2min));
  for (int k = 0; k < 5; ++k) rows.push_back(Log(fmt::format("10.3.0.{}", k), now - 1s));
  logtest::Store(server, rows);

  std::set<std::string> listed;
  const Json answer = server.Admin("GET", "/api/admin/ip-stats?days=7");
  for (const auto& r : answer["data"]["list"]) {
    EXPECT_EQ(r["total"], 1) << r;
    listed.insert(r["source_ip"].get<std::string>());
  }
  std::set<std::string> want;
  for (int k = 0; k < 50; ++k) want.insert(fmt::format("10.2.0.{}", k));
  for (int k = 0; k < 5; ++k) want.insert(fmt::format("10.3.0.{}", k));
  EXPECT_EQ(listed, want);
}

// Today's ten largest groups come from the groups of the largest bit widths
// of their counts; counts 1..15 span widths 1 to 4, the tenth (6) has 3.
TEST(StatsArranged, TopAddressesOfToday) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = Now();
  std::vector<models::AccessLog> rows;
  for (int n = 1; n <= 15; ++n) {
    for (int i = 0; i < n; ++i) rows.push_back(Log("20.0.0." + std::to_string(n), now));
  }
  logtest::Store(server, rows);
  logtest::ExpectSummariesExact(server);
  Json top = server.Admin("GET", "/api/admin/dashboard")["data"]["top_ips"];
  ASSERT_EQ(top.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(top[i], (Json{{"count", 15 - i}, {"source_ip", "20.0.0." + std::to_string(15 - i)}}));
  }
}

// Sets TZ for the test process and puts the previous value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// This test process and a server started by it, both in one zone.
struct ZonedServer {
  explicit ZonedServer(const char* zone) : tz(zone), server(ServerProcess::Options{.env = {std::string("TZ=") + zone}}) {}
  ScopedTZ tz;
  ServerProcess server;
};

// Today's records and those with action "block", as the log counters and the
// dashboard count them.
void ExpectToday(const ServerProcess& server, int total, int block) {
  EXPECT_EQ(server.Admin("GET", "/api/admin/logs/stats")["data"]["today"], total);
  Json dash = server.Admin("GET", "/api/admin/dashboard")["data"];
  EXPECT_EQ(dash["log_today"], total);
  EXPECT_EQ(dash["block_today"], block);
}

// Eight hours ahead of UTC: "today" starts at 08:00 local time, and bounds
// with a zone compare as instants with the local-time records.
TEST(StatsShanghai, TodayStartsAtUTCMidnight) {
  ZonedServer zoned("Asia/Shanghai");
  ServerProcess& server = zoned.server;
  ASSERT_TRUE(server.Start()) << server.Stderr();

  Time today = api::startOfToday(Now());
  ASSERT_EQ(FormatStored(today).substr(10), " 08:00:00+08:00");
  logtest::Store(server,
                 {Log("1.1.1.1", today - 1s), Log("2.2.2.2", today, "block"), Log("3.3.3.3", today + 1s),
                  Log("4.4.4.4", *api::parseLogTime("2024-05-01T07:59", false)),
                  Log("5.5.5.5", *api::parseLogTime("2024-05-01T08:00", false))});

  ExpectToday(server, 2, 1);
  EXPECT_EQ(server.Admin("GET", "/api/admin/dashboard")["data"]["top_ips"].size(), 2u);
  EXPECT_EQ(server.Admin("GET", "/api/admin/ip-stats")["data"]["unique_today"], 2);

  Json listed = server.Admin("GET", "/api/admin/logs?from=2024-05-01T00:00:00Z&to=2024-05-01")["data"];
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["list"][0]["source_ip"], "5.5.5.5");
  EXPECT_EQ(listed["list"][0]["created_at"], "2024-05-01T08:00:00+08:00");
  EXPECT_EQ(server.Admin("GET", "/api/admin/logs?to=2024-04-30T23:59:59.999Z")["data"]["total"], 1);
}

// Five and a half hours ahead: "today" starts at 05:30 local time, inside an
// hour whose earlier records must not count.
TEST(StatsKolkata, TodayStartsInsideALocalHour) {
  ZonedServer zoned("Asia/Kolkata");
  ASSERT_TRUE(zoned.server.Start()) << zoned.server.Stderr();

  Time today = api::startOfToday(Now());
  ASSERT_EQ(FormatStored(today).substr(10), " 05:30:00+05:30");
  logtest::Store(zoned.server, {Log("1.1.1.1", today - 1s), Log("1.1.1.1", today - 31min),
                                                 Log("2.2.2.2", today, "block"), Log("3.3.3.3", today + 29min)});
  ExpectToday(zoned.server, 2, 1);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// The start of the local hour that `t` falls in, as the server keys hours.
Time LocalHourStart(Time t) {
  std::string text = FormatStored(t);
  return *ParseStored(text.substr(0, store::sqlite::kHourPrefix) + ":00:00" + text.substr(text.size() - 6));
}

// Records per hour for the dashboard chart: one entry per local hour, oldest
// first, zero where nothing was stored, equal to the stored records, in a
// whole-hour zone and in one half an hour off UTC.
void ExpectHourly(ServerProcess& server) {
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time hour = LocalHourStart(Now());
  logtest::Store(server,
                 {Log("1.1.1.1", hour), Log("1.1.1.1", hour + 1s, "block"), Log("2.2.2.2", hour + 2s, "block"),
                  Log("3.3.3.3", hour - 3h + 59min, "allow"), Log("3.3.3.3", hour - 3h, "monitor"),
                  Log("::1", hour + 3s, "block"), Log("4.4.4.4", hour - 30h), Log("4.4.4.4", hour - 23h - 1s),
                  Log("5.5.5.5", hour - 23h)});

  struct Case {
    std::string query;
    size_t hours;
  } cases[] = {{"", 24}, {"?hours=24", 24}, {"?hours=abc", 24}, {"?hours=0", 24}, {"?hours=-5", 24},
               {"?hours=100000", 24}, {"?hours=1", 1}, {"?hours=48", 48}};
  for (const auto& c : cases) {
    Json res = server.Admin("GET", "/api/admin/stats/hourly" + c.query);
    ASSERT_EQ(res["code"], 0) << c.query;
    const Json& list = res["data"];
    ASSERT_EQ(list.size(), c.hours) << c.query;
    // The current hour may have moved on since the records were stored.
    Time last = LocalHourStart(Now());
    std::map<std::string, Json> byHour;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(Keys(list[i]), (std::vector<std::string>{"allow", "block", "hour", "total"}));
      Time expected = last - std::chrono::hours(list.size() - 1 - i);
      EXPECT_EQ(list[i]["hour"], FormatRFC3339(expected)) << c.query << " entry " << i;
      byHour[list[i]["hour"]] = list[i];
    }
    auto at = [&](Time t) { return byHour.contains(FormatRFC3339(t)) ? byHour[FormatRFC3339(t)] : Json(); };
    int64_t sum = 0;
    for (const auto& e : list) sum += e["total"].get<int64_t>();
    if (last != hour || c.hours < 24) continue;
    EXPECT_EQ(at(hour), (Json{{"allow", 1}, {"block", 2}, {"hour", FormatRFC3339(hour)}, {"total", 3}})) << c.query;
    EXPECT_EQ(at(hour - 3h), (Json{{"allow", 1}, {"block", 0}, {"hour", FormatRFC3339(hour - 3h)}, {"total", 2}}));
    EXPECT_EQ(at(hour - 1h)["total"], 0);
    EXPECT_EQ(at(hour - 23h)["total"], 1);
    EXPECT_EQ(at(hour - 24h)["total"], c.hours == 48 ? Json(1) : Json());
    EXPECT_EQ(sum, c.hours == 48 ? 8 : 6) << c.query;
  }

  auto anonymous = server.Get("/api/admin/stats/hourly");
  EXPECT_EQ(anonymous.status, 401);
  auto forged = server.Get("/api/admin/stats/hourly", {"Authorization: Bearer not-a-token"});
  EXPECT_EQ(forged.status, 401);
}

TEST(StatsHourly, CountsPerLocalHour) {
  ServerProcess server;
  ExpectHourly(server);
}

TEST(StatsHourly, CountsPerLocalHourHalfAnHourOffUTC) {
  ZonedServer zoned("Asia/Kolkata");
  ExpectHourly(zoned.server);
}

}  // namespace
}  // namespace qor
