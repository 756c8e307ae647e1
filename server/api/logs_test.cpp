// Access-log listing, counters and clearing, against the real server.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"
#include "server/api/logquery.h"
#include "server/api/params.h"
#include "pkg/common/geo.h"
#include "server/api/logrows_test.h"
#include "server/store/sqlite/searchindex.h"
#include "server/store/sqlite/sqlite.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using logtest::Log;
using testutil::ServerProcess;

// A local clock time of the test process ("2024-05-01T08:30"), plus seconds.
Time At(const std::string& minute, std::chrono::seconds plus = 0s) { return *api::parseLogTime(minute, false) + plus; }

std::multiset<std::string> IPs(const Json& list) {
  std::multiset<std::string> out;
  for (const auto& r : list) out.insert(r["source_ip"].get<std::string>());
  return out;
}

class LogsListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    std::vector<models::AccessLog> rows;
    for (int i = 0; i < 60; ++i) {
      auto r = Log("10.0.0." + std::to_string(i), At("2024-04-01T00:00", std::chrono::minutes(i)), "allow", "filler");
      r.DestPort = 22;
      rows.push_back(r);
    }
    auto a = Log("192.168.0.5", At("2024-05-01T00:00"), "block", "curl/8.0");
    a.ClientID = "agent-2", a.Country = "CN", a.RuleName = "rule-one", a.Path = "/x";
    auto b = Log("10.192.168.1", At("2024-05-01T08:30"), "allow", "Mozilla admin");
    b.DestPort = 8080, b.Country = "US";
    auto c = Log("172.16.0.1", At("2024-05-01T08:30", 1s), "allow", "x");
    c.Path = "/admin/login", c.DestPort = 443;
    auto d = Log("8.8.8.8", At("2024-05-01T23:59", 59s));
    auto e = Log("8.8.4.4", At("2024-05-02T00:00"));
    auto g = Log("1.1.1.1", At("2024-04-30T23:59", 59s));
    auto v6 = Log("::ffff:1.2.3.4", At("2024-06-01T00:00"));
    rows.insert(rows.end(), {a, b, c, d, e, g, v6});
    logtest::Store(*server_, rows);
  }
  static void TearDownTestSuite() { delete server_; }
  static Json List(const std::string& query) {
    Json env = server_->Admin("GET", "/api/admin/logs" + query);
    EXPECT_EQ(env["code"], 0) << query;
    return env["data"];
  }
  static ServerProcess* server_;
};
ServerProcess* LogsListTest::server_ = nullptr;

constexpr int kIPv4Rows = 66;

TEST_F(LogsListTest, DefaultPageAndPaging) {
  Json data = List("");
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "page", "size", "total"}));
  EXPECT_EQ(data["total"], kIPv4Rows);
  ASSERT_EQ(data["list"].size(), 50u);
  EXPECT_EQ(data["list"][0]["source_ip"], "8.8.4.4") << "newest IPv4 record first";
  EXPECT_EQ(data["list"][0].begin().key(), "id") << "records keep their field order";
  for (size_t i = 1; i < data["list"].size(); ++i) {
    EXPECT_GE(*ParseRFC3339(data["list"][i - 1]["created_at"].get<std::string>()),
              *ParseRFC3339(data["list"][i]["created_at"].get<std::string>()));
  }

  struct Case {
    std::string query;
    int page, size;
    size_t listed;
  } cases[] = {
      {"?size=500", 1, 50, 50},  {"?size=0", 1, 50, 50},     {"?size=-3", 1, 50, 50},
      {"?size=abc", 1, 50, 50},  {"?size=200", 1, 200, 66},  {"?page=0", 1, 50, 50},
      {"?page=-1", 1, 50, 50},   {"?page=x", 1, 50, 50},     {"?page=2", 2, 50, 16},
      {"?page=99", 99, 50, 0},   {"?page=3&size=30", 3, 30, 6},
      {"?page=9223372036854775807&size=200", 0, 200, 0},
  };
  for (const auto& c : cases) {
    Json d = List(c.query);
    if (c.page) {
      EXPECT_EQ(d["page"], c.page) << c.query;
    }
    EXPECT_EQ(d["size"], c.size) << c.query;
    EXPECT_EQ(d["total"], kIPv4Rows) << c.query;
    EXPECT_EQ(d["list"].size(), c.listed) << c.query;
  }
}

TEST_F(LogsListTest, Filters) {
  using S = std::multiset<std::string>;
  struct Case {
    std::string query;
    S ips;  // empty: check only the count
    int total;
  } cases[] = {
      {"?ip=192.168", {"192.168.0.5", "10.192.168.1"}, 2},
      {"?ip=1.2.3", {}, 0},
      {"?ua=CURL", {"192.168.0.5", "8.8.8.8", "8.8.4.4", "1.1.1.1"}, 4},
      {"?country=cn", {"192.168.0.5"}, 1},
      {"?port=80", {"192.168.0.5", "8.8.8.8", "8.8.4.4", "1.1.1.1"}, 4},
      {"?port=%2B443", {"172.16.0.1"}, 1},
      {"?port=http", {}, kIPv4Rows},
      {"?keyword=admin", {"10.192.168.1", "172.16.0.1"}, 2},
      {"?client_id=agent-2", {"192.168.0.5"}, 1},
      {"?action=block", {"192.168.0.5"}, 1},
      {"?action=allow", {}, kIPv4Rows - 1},
      {"?action=nope", {}, 0},
      {"?rule=one", {"192.168.0.5"}, 1},
      {"?ip=10.&action=allow&port=22", {}, 60},
      {"?ip=172_16", {"172.16.0.1"}, 1},
      {"?ip=8.8%25.4", {"8.8.4.4"}, 1},
      {"?from=2024-05-01&to=2024-05-01", {"192.168.0.5", "10.192.168.1", "172.16.0.1", "8.8.8.8"}, 4},
      {"?from=2024-05-01T08:30&to=2024-05-01T08:30", {"10.192.168.1"}, 1},
      {"?from=%202024-05-02%20", {"8.8.4.4"}, 1},
      {"?from=yesterday&to=2024-13-01", {}, kIPv4Rows},
      // Bounds inside an hour, in one hour, in the same one, and with the action.
      {"?from=2024-04-01T00:30", {}, 36},
      {"?from=2024-04-01T00:30&to=2024-05-01T08:30", {}, 33},
      {"?from=2024-04-01T00:30&to=2024-04-01T00:40", {}, 11},
      {"?to=2024-04-01T00:09", {}, 10},
      {"?from=2024-05-02&to=2024-05-01", {}, 0},
      {"?action=block&from=2024-04-01", {"192.168.0.5"}, 1},
      {"?action=allow&from=2024-05-01T08:30&to=2024-05-02", {"10.192.168.1", "172.16.0.1", "8.8.8.8", "8.8.4.4"}, 4},
  };
  for (const auto& c : cases) {
    Json d = List(c.query + "&size=200");
    EXPECT_EQ(d["total"], c.total) << c.query;
    EXPECT_EQ(d["list"].size(), size_t(c.total)) << c.query;
    if (!c.ips.empty()) {
      EXPECT_EQ(IPs(d["list"]), c.ips) << c.query;
    }
  }
}

TEST(ParseLogTime, Forms) {
  Time local = api::parseLogTime("2024-05-01T08:30", false).value();
  EXPECT_EQ(api::formatClock(local), "2024-05-01 08:30:00");
  EXPECT_EQ(api::parseLogTime("2024-05-01T08:30", true), local) << "only the date form moves to the end of the day";
  Time day = api::parseLogTime("2024-05-01", false).value();
  EXPECT_EQ(api::formatClock(day), "2024-05-01 00:00:00");
  EXPECT_EQ(api::parseLogTime("2024-05-01", true), day + std::chrono::nanoseconds(86'399'999'999'999));
  EXPECT_EQ(api::parseLogTime("2024-05-01T16:00:00.000Z", false), ParseRFC3339("2024-05-01T16:00:00Z"));
  EXPECT_EQ(api::parseLogTime(" 2024-05-01T16:00:00+08:00\t", false), ParseRFC3339("2024-05-01T08:00:00Z"));
  for (const char* bad : {"", "  ", "yesterday", "2024-05-01T08:30:00", "2024-5-01", "2024-02-30", "2024-05-01T24:00",
                          "2024-05-01 08:30", "2024-05-01T08:30Z"}) {
    EXPECT_FALSE(api::parseLogTime(bad, false).has_value()) << bad;
  }
}

TEST(ParseInt, ScansLikeFormattedInput) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"14 days", 14}, {"  +7", 7}, {"-3", -3}, {"365", 365}, {"\t30x", 30}, {"abc", std::nullopt},
               {"", std::nullopt}, {"-", std::nullopt}, {"\n5", std::nullopt}, {"99999999999999999999", std::nullopt},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    auto got = api::ParseNumber<int64_t>(c.text, api::NumberForm::Leading);
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.want) << c.text;
  }
}

// Counters and clearing by age; each step checks the summaries against the
// records that are left.
TEST(LogsClear, CountersAndAges) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Time now = Now();
  Time today = api::startOfToday(now);
  std::vector<models::AccessLog> rows = {
      Log("1.0.0.1", api::daysBefore(now, 40)),           Log("1.0.0.2", api::daysBefore(now, 31), "block"),
      Log("1.0.0.3", api::daysBefore(now, 10), "block"),  Log("1.0.0.4", api::daysBefore(now, 7) - 60s),
      Log("1.0.0.4", api::daysBefore(now, 7) + 60s),      Log("1.0.0.5", today - 1s, "block"),
      Log("1.0.0.6", today, "block"),                     Log("1.0.0.6", today + 1s, "other"),
      Log("::ffff:1.0.0.7", today + 1s),
  };
  logtest::Store(server, rows);
  auto stats = [&] { return server.Admin("GET", "/api/admin/logs/stats")["data"]; };
  EXPECT_EQ(stats(), (Json{{"allow", 3}, {"block", 4}, {"today", 2}, {"total", 8}}));
  EXPECT_EQ(stats().begin().key(), "allow");

  struct Step {
    std::string query;
    int left;
  } steps[] = {{"", 6}, {"?days=7", 4}, {"?days=abc", 0}};
  for (const auto& s : steps) {
    Json env = server.Admin("DELETE", "/api/admin/logs" + s.query);
    EXPECT_EQ(env, (Json{{"code", 0}, {"message", "清理完成"}})) << s.query;
    EXPECT_EQ(server.Admin("GET", "/api/admin/logs")["data"]["total"], s.left) << s.query;
    logtest::ExpectSummariesExact(server);
  }
  EXPECT_EQ(stats(), (Json{{"allow", 0}, {"block", 0}, {"today", 0}, {"total", 0}}));
  Json empty = server.Admin("GET", "/api/admin/logs")["data"];
  EXPECT_TRUE(empty["list"].is_array() && empty["list"].empty());
}

// The writer's upkeep and clearing by age over more groups than one
// statement carries, in several transactions over two days and several
// hours, with totals that cross powers of two going up and coming down, and
// groups that clearing empties or only shrinks.
TEST(LogsClear, ManyGroupsAcrossTransactionsDaysAndHours) {
  QOR_SQLITE_ONLY("the summaries are kept in the SQLite file");
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  server.Stop();
  const std::string path = logtest::DBPath(server);
  auto record = [](int i, int k, Time at) {
    auto r = Log("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), at, k % 3 ? "allow" : "block",
                 "ua-" + std::to_string((i + k) % 140));
    r.Path = "/p" + std::to_string(i % 150);
    r.RuleName = k % 4 ? "" : "rule-" + std::to_string(i % 3);
    if (i % 2) r.Country = "CN", r.Province = "p" + std::to_string(i % 5), r.City = "c";
    return r;
  };
  const Time day1 = At("2024-05-01T10:00"), day2 = At("2024-05-02T10:00");
  std::vector<models::AccessLog> first, second, third;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k <= i % 5; ++k) first.push_back(record(i, k, day1 + std::chrono::seconds((i * 37 + k * 600) % 3600)));
    for (int k = 0; k < i % 3; ++k) first.push_back(record(i, k, day1 + 1h + std::chrono::seconds(i)));
    if (i < 200) {
      for (int k = 0; k <= i % 9; ++k) second.push_back(record(i, k, day2 + std::chrono::seconds(i * 10 + k)));
    }
    if (i >= 100) {
      for (int k = 0; k <= i % 4; ++k) third.push_back(record(i, k, day1 + 2h + std::chrono::seconds(i)));
    }
  }
  for (auto* rows : {&first, &second, &third}) {
    logtest::Store(path, *rows);
    logtest::ExpectSummariesExact(path);
  }

  auto db = db::Database::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  // Inside an hour and a day, the rest of that day, everything.
  for (Time cutoff : {day1 + 30min, day1 + 14h, day2 + 1h}) {
    SCOPED_TRACE(FormatStored(cutoff));
    {
      auto conn = (*db)->Acquire();
      auto tx = db::Transaction::Begin(conn);
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(store::sqlite::DeleteLogsBefore(conn, FormatStored(cutoff)).has_value());
      ASSERT_TRUE(tx->Commit().has_value());
    }
    logtest::ExpectSummariesExact(path);
  }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// A query parameter as a URL carries it.
std::string Encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
  }
  return out;
}

// The listing's filters, for the API and as the plain LIKE conditions over
// every record that the answers must equal, whatever index serves them.
struct SearchFilter {
  std::vector<std::pair<std::string, std::string>> params;

  std::string Query(int page, int size) const {
    std::string q = "?page=" + std::to_string(page) + "&size=" + std::to_string(size);
    for (const auto& [k, v] : params) q += "&" + k + "=" + Encoded(v);
    return q;
  }

  // The ids of every matching record, newest first.
  std::vector<int64_t> Expected(db::Conn& conn) const {
    std::string where = "WHERE source_ip NOT LIKE '%:%'";
    db::Params values;
    for (const auto& [k, v] : params) {
      std::string like = "%" + v + "%";
      if (k == "ip") where += " AND source_ip LIKE ?", values.push_back(like);
      if (k == "ua") where += " AND user_agent LIKE ?", values.push_back(like);
      if (k == "rule") where += " AND rule_name LIKE ?", values.push_back(like);
      if (k == "country") where += " AND country LIKE ?", values.push_back("%" + common::ToUpper(v) + "%");
      if (k == "keyword") where += " AND (user_agent LIKE ? OR path LIKE ?)", values.push_back(like), values.push_back(like);
      if (k == "action") where += " AND action = ?", values.push_back(v);
      if (k == "client_id") where += " AND client_id = ?", values.push_back(v);
    }
    std::vector<int64_t> ids;
    auto r = db::Query(conn, "SELECT id FROM access_logs " + where + " ORDER BY created_at DESC, id DESC", values,
                       [&](const db::Row& row) { ids.push_back(row.Int(0)); });
    EXPECT_TRUE(r.has_value());
    return ids;
  }
};

void ExpectIndexCoversUpToMark(db::Conn& conn);

// Waits until the index of the file at `path` covers every record, as the
// store's builder leaves it once it has taken in what a start found.
bool WaitIndexed(const std::string& path) {
  auto db = db::Database::Open(path);
  if (!db) return false;
  auto conn = (*db)->Acquire();
  return agenttest::WaitFor(
      [&] {
        auto mark = db::LogSearchMark(conn);
        auto last = db::QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
        return mark && last && *mark == *last;
      },
      60s);
}

// Every filter's pages and totals from the server against LIKE over every
// record of its file; and the index holds what it should.
void ExpectSameAnswers(const ServerProcess& server, const std::vector<SearchFilter>& filters) {
  auto db = db::Database::Open(logtest::DBPath(server));
  ASSERT_TRUE(db.has_value());
  auto conn = (*db)->Acquire();
  ExpectIndexCoversUpToMark(conn);
  for (const auto& f : filters) {
    const std::vector<int64_t> all = f.Expected(conn);
    for (auto [page, size] : {std::pair<size_t, size_t>{1, 7}, {2, 7}, {40, 200}}) {
      std::string q = f.Query(int(page), int(size));
      const size_t begin = std::min(all.size(), (page - 1) * size);
      const std::vector<int64_t> ids(all.begin() + begin, all.begin() + std::min(all.size(), begin + size));
      Json data = server.Admin("GET", "/api/admin/logs" + q)["data"];
      std::vector<int64_t> got;
      for (const auto& r : data["list"]) got.push_back(r["id"].get<int64_t>());
      EXPECT_EQ(data["total"], int64_t(all.size())) << q;
      EXPECT_EQ(got, ids) << q;
    }
  }
}

// The filter as the store takes it.
store::LogFilter AsLogFilter(const SearchFilter& f) {
  store::LogFilter out;
  for (const auto& [k, v] : f.params) {
    if (k == "ip") out.ip = v;
    if (k == "ua") out.ua = v;
    if (k == "rule") out.rule = v;
    if (k == "country") out.country = v;
    if (k == "keyword") out.keyword = v;
    if (k == "action") out.action = v;
    if (k == "client_id") out.client_id = v;
  }
  return out;
}

// The same against a store of the file at `path` (the pages the console
// asks for), adding to `plans` the ways the store found its answers.
void ExpectSameAnswers(store::AccessLogStore& logs, const std::string& path, const std::vector<SearchFilter>& filters,
                       std::set<std::string>& plans) {
  auto db = db::Database::Open(path);
  ASSERT_TRUE(db.has_value());
  auto conn = (*db)->Acquire();
  ExpectIndexCoversUpToMark(conn);
  for (const auto& f : filters) {
    const std::vector<int64_t> all = f.Expected(conn);
    for (auto [page, size] : {std::pair<size_t, size_t>{1, 7}, {2, 7}, {40, 200}}) {
      const std::string q = f.Query(int(page), int(size));
      const size_t begin = std::min(all.size(), (page - 1) * size);
      const std::vector<int64_t> ids(all.begin() + begin, all.begin() + std::min(all.size(), begin + size));
      store::LogPage answer = logs.Page(AsLogFilter(f), int64_t(size), int64_t((page - 1) * size));
      ASSERT_TRUE(answer.total.has_value() && answer.list.has_value()) << q;
      std::vector<int64_t> got;
      for (const auto& r : *answer.list) got.push_back(int64_t(r.ID));
      EXPECT_EQ(*answer.total, int64_t(all.size())) << q;
      EXPECT_EQ(got, ids) << q;
      plans.insert(answer.plans.begin(), answer.plans.end());
    }
  }
}

// The first varint of a blob (SQLite's form: 7 bits a byte, high bit set
// on all but the last).
int64_t FirstVarint(const std::string& blob) {
  int64_t v = 0;
  for (size_t i = 0; i < blob.size() && i < 9; ++i) {
    auto b = static_cast<unsigned char>(blob[i]);
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return v;
}

// The search index holds exactly the IPv4 records up to its mark: one
// docsize row each, and its record count (the first value of its averages
// row, which a 'delete' of a row it never held would lower) the same.
void ExpectIndexCoversUpToMark(db::Conn& conn) {
  // One snapshot: the index may be building meanwhile.
  auto snapshot = db::ReadTransaction::Begin(conn);
  ASSERT_TRUE(snapshot.has_value());
  auto mark = db::LogSearchMark(conn);
  ASSERT_TRUE(mark.has_value());
  auto covered =
      db::QueryInt(conn, "SELECT count(*) FROM access_logs WHERE id <= ? AND source_ip NOT LIKE '%:%'", {*mark});
  auto rows = db::QueryInt(conn, "SELECT count(*) FROM access_log_search_docsize");
  auto above = db::QueryInt(conn, "SELECT count(*) FROM access_log_search_docsize WHERE id > ?", {*mark});
  auto averages = db::QueryText(conn, "SELECT block FROM access_log_search_data WHERE id = 1");
  ASSERT_TRUE(covered && rows && above);
  EXPECT_EQ(*rows, *covered) << "mark " << *mark;
  EXPECT_EQ(*above, 0) << "mark " << *mark;
  EXPECT_EQ(averages ? FirstVarint(*averages) : 0, *covered) << "mark " << *mark;
  // Its counts per combination of User-Agent, rule name and country are
  // those of the records it holds; its index of addresses per rule holds
  // those of them that have a rule name, under their rule's stretch of
  // rowids, and no other.
  const std::pair<std::string, std::string> sets[] = {
      {"SELECT coalesce(u.id, 0), coalesce(r.id, 0), coalesce(c.id, 0), count(*) FROM access_logs AS l "
       "LEFT JOIN access_log_search_terms AS u ON u.kind = 'ua' AND u.value = l.user_agent "
       "LEFT JOIN access_log_search_terms AS r ON r.kind = 'rule' AND r.value = l.rule_name "
       "LEFT JOIN access_log_search_terms AS c ON c.kind = 'country' AND c.value = l.country "
       "WHERE l.id <= ?1 AND l.source_ip NOT LIKE '%:%' GROUP BY 1, 2, 3",
       "SELECT ua, rule, country, total FROM access_log_search_combos WHERE total != 0"},
      {"SELECT r.id * " + std::to_string(db::kRuleStretch) + " + l.id FROM access_logs AS l "
       "JOIN access_log_search_terms AS r ON r.kind = 'rule' AND r.value = l.rule_name "
       "WHERE l.id <= ?1 AND l.source_ip NOT LIKE '%:%' AND l.rule_name != ''",
       "SELECT id FROM access_log_search_rule_ips_docsize"},
  };
  for (const auto& [held, kept] : sets) {
    auto differ = db::QueryInt(conn,
                               "WITH held AS (" + held + "), kept AS (" + kept +
                                   ") SELECT (SELECT count(*) FROM (SELECT * FROM held EXCEPT SELECT * FROM kept)) + "
                                   "(SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM held))",
                               {*mark});
    ASSERT_TRUE(differ.has_value()) << kept;
    EXPECT_EQ(*differ, 0) << kept << ", mark " << *mark;
  }
  auto ruleIps = db::QueryInt(conn, "SELECT count(*) FROM access_log_search_rule_ips_docsize");
  auto ruleIpAverages = db::QueryText(conn, "SELECT block FROM access_log_search_rule_ips_data WHERE id = 1");
  ASSERT_TRUE(ruleIps.has_value());
  EXPECT_EQ(ruleIpAverages ? FirstVarint(*ruleIpAverages) : 0, *ruleIps) << "mark " << *mark;
  // No record it holds is newer than the newest time of its bucket of ids.
  auto newer = db::QueryInt(conn,
                            "SELECT count(*) FROM access_logs AS l WHERE l.id <= ? AND l.source_ip NOT LIKE '%:%' "
                            "AND l.created_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM access_log_search_times "
                            "WHERE bucket = l.id / ? AND newest >= l.created_at)",
                            {*mark, db::kTimeBucket});
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(*newer, 0) << "mark " << *mark;
  // Every address of the per-value counts is in the address index.
  auto missing = db::QueryInt(conn,
                              "SELECT count(*) FROM access_log_value_stats WHERE kind = 'ip' AND value NOT IN "
                              "(SELECT address FROM access_log_search_addresses)");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0);
}

// The "contains" filters answer exactly what LIKE over every record gives
// (records, order, pages, totals): across the start and end of values, with
// fewer than three characters, with '%' and '_' as LIKE wildcards, with
// non-ASCII text (whose case LIKE keeps), over empty, "-" and NULL values,
// with filters matching more stored values or records than the index is
// asked for. The answers mix records the index covers with newer ones read
// directly: before it covers any, with its mark inside the records, with
// records rewritten, deleted and inserted by hand on both sides of it;
// after records were written and the index dropped while no server ran,
// and after clearing. The store runs with thresholds a twentieth of the
// server's, which a file of a few thousand records crosses, and every way
// it has of answering answers some of these pages.
TEST(LogSearch, SameAnswersAsReadingEveryRecord) {
  const store::sqlite::SearchPlanner planner{
      .maxTerms = 10, .commonTrigram = 1000, .sortedMatches = 2500, .walkPerMatch = 50};
  testutil::TempDir dir;
  const std::string path = (dir.path() / "qor.db").string();
  config::Config cfg;
  cfg.Database.Path = path;
  cfg.Admin.Password = "admin-pass";
  std::shared_ptr<db::Database> db;
  std::shared_ptr<store::AccessLogStore> logs;
  // A start: the file brought up to date, then the store, whose builder
  // takes in the records the index lacks; waited for, so that each check
  // finds the index where this test put it.
  auto start = [&] {
    logs.reset();
    db.reset();
    auto opened = db::Init(cfg);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = *opened;
    logs = store::sqlite::NewAccessLogStore(db, planner);
    ASSERT_TRUE(WaitIndexed(path));
  };
  auto stop = [&] {
    logs.reset();
    db.reset();
  };
  start();
  Time now = std::chrono::floor<std::chrono::seconds>(Now());
  auto row = [&](std::string ip, std::string ua, std::string urlPath, std::string country, std::string rule,
                 std::chrono::seconds age) {
    auto r = Log(std::move(ip), now - age, rule.empty() ? "allow" : "block", std::move(ua));
    r.Path = std::move(urlPath), r.Country = std::move(country), r.RuleName = std::move(rule);
    return r;
  };
  logtest::Store(path, {
      row("10.1.2.3", "Mozilla/5.0 Firefox/95.0", "/admin/login", "CN", "", 50h),
      row("192.168.10.1", "curl/8.0", "/a_b%c/index", "US", "block-scan", 40h),
      row("1.2.3.4", "ÄBC-Browser 中文浏览器", "/搜索/页面", "DE", "", 30h),
      row("8.8.8.8", "-", "-", "-", "-", 20h),
      row("8.8.4.4", "", "", "", "", 20h),  // same time: the larger id first
      row("172.16.0.1", "50%_off bot", "/x\"y", "JP", "rule \"q\"", 10h),
      row("::ffff:10.1.2.3", "Mozilla/5.0 Firefox/95.0", "/admin", "CN", "", 5h),
      row("10.0.0.10", "mozilla/5.0 (bench)", "/Admin/Login", "cn", "newest-rule-0", 1h),
  });
  // Records enough to exceed what the index is asked for: 15 User-Agents,
  // 3,000 records.
  auto bulk = [&](int64_t from, int64_t count) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(from + count - 1) +
           ") INSERT INTO access_logs (client_id, source_ip, dest_port, user_agent, path, action, rule_name, "
           "country, created_at) SELECT 'agent-' || (i % 3), '10.9.' || (i % 250) || '.' || (i / 250 % 250), 80, "
           "'bulk-ua-' || (i % 15), '/bulk/' || i, 'allow', '', 'FR', '" +
           FormatStored(now - 100h) + "' FROM n";
  };
  {
    auto beside = db::Database::Open(path);
    ASSERT_TRUE(beside.has_value());
    auto conn = (*beside)->Acquire();
    ASSERT_TRUE(db::Exec(conn, bulk(0, 3000)).has_value());
    // Five addresses whose every trigram is held by many records.
    ASSERT_TRUE(db::Exec(conn,
                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
                         "INSERT INTO access_logs (client_id, source_ip, dest_port, user_agent, path, action, rule_name, "
                         "country, created_at) SELECT 'agent-2', '172.31.0.' || (i % 5), 443, 'few-ua', '/few', "
                         "CASE WHEN i % 3 THEN 'allow' ELSE 'block' END, '', 'SG', '" + FormatStored(now - 90h) +
                             "' FROM n")
                    .has_value());
    // Newer than those, a second apart, with 50 User-Agents: a filter that
    // few of them match finds its page among the newest records.
    std::string spread =
        "INSERT INTO access_logs (client_id, source_ip, dest_port, user_agent, path, action, rule_name, country, "
        "created_at) VALUES ";
    for (int i = 0; i < 2000; ++i) {
      spread += (i ? ", ('agent-1', '10.8." : "('agent-1', '10.8.") + std::to_string(i / 250) + "." +
                std::to_string(i % 250) + "', 80, 'walk-ua-" + std::to_string(i % 50) + "', '/walk/" +
                std::to_string(i) + "', 'allow', '', 'FR', '" + FormatStored(now - 80h + std::chrono::seconds(i)) +
                "')";
    }
    ASSERT_TRUE(db::Exec(conn, spread).has_value());
    // The newest of all but the first records' last (an hour old), in id
    // and time order (two hours to twenty minutes old), a rule name for
    // each hundred.
    std::string newest =
        "INSERT INTO access_logs (client_id, source_ip, dest_port, user_agent, path, action, rule_name, country, "
        "created_at) VALUES ";
    for (int i = 0; i < 300; ++i) {
      newest += (i ? ", ('agent-1', '10.6." : "('agent-1', '10.6.") + std::to_string(i / 100) + "." +
                std::to_string(i % 100) + "', 80, 'newest-ua', '/newest', 'block', 'newest-rule-" +
                std::to_string(i / 100) + "', 'FR', '" + FormatStored(now - 2h + std::chrono::seconds(20 * i)) + "')";
    }
    ASSERT_TRUE(db::Exec(conn, newest).has_value());
  }

  const std::vector<SearchFilter> filters = {
      {{{"ip", "10.1"}}},      {{{"ip", "2.3"}}},        {{{"ip", "10"}}},         {{{"ip", "8.8%.4"}}},
      {{{"ip", "172_16"}}},    {{{"ip", "10.9.1"}}},     {{{"ip", "10.9.17.3"}}},  {{{"ip", ":"}}},
      {{{"ua", "MOZILLA"}}},   {{{"ua", "firefox/95"}}}, {{{"ua", "95.0"}}},       {{{"ua", "中文浏"}}},
      {{{"ua", "文浏"}}},      {{{"ua", "äbc"}}},        {{{"ua", "ÄBC"}}},        {{{"ua", "-"}}},
      {{{"ua", "0%_o"}}},      {{{"ua", "%"}}},          {{{"ua", "bulk-ua-12"}}}, {{{"ua", "bulk"}}},
      {{{"ua", "\""}}},        {{{"rule", "scan"}}},     {{{"rule", "\"q\""}}},    {{{"rule", "-"}}},
      {{{"country", "cn"}}},   {{{"country", "n"}}},     {{{"country", "-"}}},     {{{"keyword", "admin"}}},
      {{{"keyword", "LOGIN"}}}, {{{"keyword", "搜索"}}}, {{{"keyword", "a_b%c"}}}, {{{"keyword", "bulk/29"}}},
      {{{"keyword", "x\"y"}}}, {{{"keyword", "zzz"}}},   {{{"ip", "10."}, {"ua", "mozilla"}, {"country", "cn"}}},
      // Matching more records than the index is asked to count: totals from
      // the per-value counts where one condition is given.
      {{{"ip", "10.9"}}},      {{{"country", "fr"}}},    {{{"keyword", "/bulk/"}}}, {{{"keyword", "bulk"}}},
      {{{"rule", "%"}}},       {{{"keyword", "-"}}},     {{{"ip", "10.9"}, {"action", "allow"}}},
      // Phrases of common trigrams only that few addresses hold.
      {{{"ip", "172.31.0"}}},  {{{"ip", "2.31.0.3"}}},   {{{"ip", "172.31.0"}, {"action", "block"}}},
      {{{"ip", "172.31.0"}, {"keyword", "few"}}}, {{{"ip", "172.31.0"}, {"keyword", "walk/19"}}},
      {{{"ua", "bulk-ua-1"}, {"action", "allow"}, {"client_id", "agent-1"}}},
      // No "contains" condition: counted by the summaries.
      {{{"action", "block"}}},
      {{{"keyword", "bulk"}, {"ip", "10.9.3"}}},
      // Few matches among the newest records, and behind many newer ones.
      {{{"ua", "walk-ua-7"}}}, {{{"keyword", "walk/19"}}}, {{{"ua", "walk-ua-3"}, {"country", "fr"}}},
      {{{"ua", "bulk-ua-7"}}},
      // User-Agent, rule and country together: many records (counted per
      // combination), and few.
      {{{"ua", "-ua-"}, {"country", "f"}}}, {{{"rule", "%"}, {"country", "r"}}},
      {{{"ua", "bulk-ua-2"}, {"rule", "%"}, {"country", "fr"}}}, {{{"ua", "firefox"}, {"rule", "scan"}}},
      // A rule name and a part of an address (counted over each rule's
      // addresses, but for a rule pattern that also matches no rule name,
      // or an address part that is no phrase): records among the newest,
      // whose ids are the largest; older than a record of a far smaller id;
      // behind many newer ones; of several rules.
      {{{"ip", "10."}, {"rule", "%"}}}, {{{"ip", "10."}, {"rule", "e"}}}, {{{"ip", "10."}, {"rule", "rule-2"}}},
      {{{"ip", "10."}, {"rule", "rule-0"}}}, {{{"ip", "10."}, {"rule", "scan"}}},
      {{{"ip", "10.6.1"}, {"rule", "newest-rule"}}}, {{{"ip", "10"}, {"rule", "rule"}}},
      {{{"ip", "10._"}, {"rule", "newest"}}},
      // Many candidates the index does not decide, of which few match.
      {{{"ip", "10.9_1"}}}, {{{"keyword", "/bulk/_9"}}}, {{{"ip", "10._.1"}}},
  };
  std::set<std::string> plans;
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ExpectSameAnswers(*logs, path, filters, plans);
  };
  // Written beside the store: the answers come from the records and the
  // index alone until the summaries take them in.
  check("stored beside the store, none indexed yet");

  // A second connection takes the index 1,500 ids further at a time, as
  // the log writer does.
  auto advance = [&](int64_t to) {
    auto beside = db::Database::Open(path);
    ASSERT_TRUE(beside.has_value());
    auto conn = (*beside)->Acquire();
    auto tx = db::Transaction::Begin(conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(db::IndexNewLogs(conn, 1, 1'500).value_or(-1), 1'500);
    ASSERT_TRUE(tx->Commit().has_value());
    EXPECT_EQ(db::LogSearchMark(conn).value_or(-1), to);
  };
  advance(1'500);
  check("indexed up to the middle of the records");

  // Beside the store, on both sides of the mark: a rewrite and a deletion
  // above it (the index must not hear of them), a record inserted with a
  // free id below it, a rewrite and a deletion below it, and a record there
  // given the newest time of all.
  {
    auto beside = db::Database::Open(path);
    ASSERT_TRUE(beside.has_value());
    auto conn = (*beside)->Acquire();
    for (const char* sql : {
             "UPDATE access_logs SET user_agent = 'Rewritten Firefox/95.0', path = '/admin/new' WHERE id = 1505",
             "DELETE FROM access_logs WHERE id IN (1506, 1507)",
             "DELETE FROM access_logs WHERE id = 20",
             "INSERT INTO access_logs (id, client_id, source_ip, user_agent, path, action, country, created_at) "
             "SELECT 20, 'agent-1', '10.1.2.20', 'Again Firefox/95.0', '/admin/again', 'allow', 'CN', created_at "
             "FROM access_logs WHERE id = 21",
             "UPDATE access_logs SET user_agent = 'Older Firefox/95.0' WHERE id = 22",
             "DELETE FROM access_logs WHERE id = 23",
         }) {
      ASSERT_TRUE(db::Exec(conn, sql).has_value()) << sql;
    }
    ASSERT_TRUE(
        db::Exec(conn, "UPDATE access_logs SET created_at = ? WHERE id = 24", {FormatStored(now - 10min)}).has_value());
  }
  advance(3'000);
  check("records changed beside the store on both sides of the mark");

  // Written while no server ran, which left records above the mark for the
  // next start to index: records with NULL texts, an update, a deletion.
  stop();
  {
    auto beside = db::Database::Open(path);
    ASSERT_TRUE(beside.has_value());
    auto conn = (*beside)->Acquire();
    for (const std::string& sql : {
             "INSERT INTO access_logs (client_id, source_ip, user_agent, path, action, created_at) VALUES "
             "('agent-1', '10.1.7.7', NULL, NULL, 'allow', '" + FormatStored(now) + "')",
             std::string("UPDATE access_logs SET user_agent = 'Changed Firefox/95.0' WHERE source_ip = '10.0.0.10'"),
             std::string("DELETE FROM access_logs WHERE source_ip = '192.168.10.1'"),
         }) {
      ASSERT_TRUE(db::Exec(conn, sql).has_value()) << sql;
    }
  }
  start();
  check("written while stopped");

  // An index of another layout is dropped and made again from the records,
  // whatever it holds: here counts that would be wrong if kept, and then an
  // index as the first layout wrote it (terms as "^<id>$", no layout
  // noted), with records written beside it.
  stop();
  {
    auto beside = db::Database::Open(path);
    ASSERT_TRUE(beside.has_value());
    auto conn = (*beside)->Acquire();
    for (const char* sql : {"UPDATE access_log_counters SET value = 7 WHERE name = 'search_layout'",
                            "UPDATE access_log_search_combos SET total = total + 1000"}) {
      ASSERT_TRUE(db::Exec(conn, sql).has_value()) << sql;
    }
  }
  start();
  check("an earlier layout's index dropped and made again");
  stop();
  {
    auto beside = db::Database::Open(path);
    ASSERT_TRUE(beside.has_value());
    auto conn = (*beside)->Acquire();
    for (const char* sql : {"DELETE FROM access_log_counters WHERE name = 'search_layout'",
                            "INSERT INTO access_log_search (access_log_search) VALUES ('delete-all')",
                            "DROP TRIGGER access_logs_search_insert",
                            "INSERT INTO access_log_search (rowid, source_ip, path, user_agent, rule_name, country) "
                            "SELECT id, lower(source_ip), lower(path), '^' || (id % 300) || '$', '', '' "
                            "FROM access_logs"}) {
      ASSERT_TRUE(db::Exec(conn, sql).has_value()) << sql;
    }
    ASSERT_TRUE(db::Exec(conn, bulk(3000, 50)).has_value());
  }
  start();
  check("the first layout's index dropped and made again");

  ASSERT_TRUE(logs->DeleteBefore(now - 24h).has_value());
  check("cleared by age");
  ASSERT_TRUE(logs->DeleteAll().has_value());
  check("cleared");
  logtest::Store(path, {row("10.1.2.3", "Mozilla/5.0 Firefox/95.0", "/admin/login", "CN", "", 1s)});
  check("stored after clearing");

  const std::set<std::string> every = {
      "list: none indexed",           "list: few by id",
      "list: newest among many",      "list: few addresses",
      "list: many addresses",
      "list: every record",           "list: every record, many matches",
      "page: newest among few",       "page: few sorted",
      "count: summaries",             "count: none indexed",
      "count: addresses per rule",    "count: addresses' summaries",
      "count: addresses' records",    "count: few in the index",
      "count: per-value summaries",   "count: combinations",
      "count: few checked",           "count: many in the index",
      "count: many checked",          "count: every record",
  };
  std::vector<std::string> missed;
  std::set_difference(every.begin(), every.end(), plans.begin(), plans.end(), std::back_inserter(missed));
  EXPECT_EQ(missed, std::vector<std::string>{}) << "ways of answering no page took";
  std::vector<std::string> unknown;
  std::set_difference(plans.begin(), plans.end(), every.begin(), every.end(), std::back_inserter(unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{}) << "ways of answering this test does not know";
}

// The log writer takes what it stores into the index a chunk at a time (5
// ids here, at most one chunk per transaction); a start's builder takes in
// the rest, also when the start found the index without its triggers (a
// fill with them set aside that stopped short) and made it again.
TEST(LogSearch, WriterIndexesInChunks) {
  QOR_SQLITE_ONLY("the SQLite search index's mark");
  ServerProcess server(ServerProcess::Options{.env = {"QOR_SEARCH_CHUNK=5"}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  auto mark = [&] {
    auto db = db::Database::Open(logtest::DBPath(server));
    auto conn = (*db)->Acquire();
    return db::LogSearchMark(conn).value_or(-1);
  };
  auto agent = agenttest::Register(server, "agent-1");
  Json batch = Json::array();
  for (int i = 0; i < 12; ++i) {
    batch.push_back(Json{{"source_ip", "10.7.0." + std::to_string(i)},
                         {"user_agent", i % 2 ? "Mozilla/5.0 Firefox/95.0" : "curl/8.0"},
                         {"path", "/p/" + std::to_string(i)},
                         {"action", "allow"},
                         {"dest_port", 80}});
  }
  const std::vector<SearchFilter> filters = {
      {{{"ip", "10.7.0.1"}}}, {{{"ua", "firefox"}}}, {{{"keyword", "/p/1"}}}, {{{"keyword", "curl"}, {"ip", "10.7"}}}};
  for (int64_t expected : {5, 10}) {
    ASSERT_EQ(agenttest::PostLogs(server, agent, batch)["code"], 0);
    EXPECT_EQ(mark(), expected);
    ExpectSameAnswers(server, filters);
  }
  server.Stop();
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_TRUE(WaitIndexed(logtest::DBPath(server)));
  EXPECT_EQ(mark(), 24);
  ExpectSameAnswers(server, filters);

  server.Stop();
  {
    auto db = db::Database::Open(logtest::DBPath(server));
    ASSERT_TRUE(db.has_value());
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(db::DropLogSearchTriggers(conn).has_value());
  }
  logtest::Store(logtest::DBPath(server), {logtest::Log("10.7.0.99", Now(), "allow", "late Firefox/95.0")});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_TRUE(WaitIndexed(logtest::DBPath(server)));
  EXPECT_EQ(mark(), 25);
  ExpectSameAnswers(server, filters);
}

// A server that finds many records its index lacks listens at once and
// answers from the records while its builder takes them in: the same
// answers at once as once the index covers them all, and ingestion goes on
// meanwhile.
TEST(LogSearch, AnswersWhileIndexBuilds) {
  QOR_SQLITE_ONLY("the SQLite search index");
  // Transactions of 250 ids at most: the build takes many.
  ServerProcess server(ServerProcess::Options{.env = {"QOR_SEARCH_CHUNK=5"}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  auto agent = agenttest::Register(server, "agent-1");
  server.Stop();
  const Time now = Now();
  std::vector<models::AccessLog> rows;
  for (int i = 0; i < 30'000; ++i) {
    auto r = logtest::Log("10.5." + std::to_string(i % 200) + "." + std::to_string(i / 200),
                          now - std::chrono::seconds(30'000 - i), i % 7 ? "allow" : "block",
                          "ua-" + std::to_string(i % 40));
    r.Path = "/build/" + std::to_string(i), r.Country = "DE";
    if (i % 7 == 0) r.RuleName = "rule-" + std::to_string(i % 3);
    rows.push_back(std::move(r));
  }
  logtest::Store(logtest::DBPath(server), std::move(rows));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const std::vector<SearchFilter> filters = {
      {{{"ip", "10.5.17"}}},  {{{"ua", "ua-3"}}},          {{{"keyword", "/build/2999"}}},
      {{{"rule", "rule-1"}}}, {{{"rule", "rule"}, {"ip", "10.5.1"}}}, {{{"ua", "ua-1"}, {"country", "de"}}},
      {{{"ip", "10.5"}, {"action", "block"}}},
  };
  ExpectSameAnswers(server, filters);
  Json batch = Json::array({Json{{"source_ip", "10.5.250.1"}, {"user_agent", "ua-late"}, {"action", "allow"}}});
  ASSERT_EQ(agenttest::PostLogs(server, agent, batch)["code"], 0);
  ASSERT_TRUE(WaitIndexed(logtest::DBPath(server)));
  ExpectSameAnswers(server, filters);
  EXPECT_EQ(server.Admin("GET", "/api/admin/logs?ua=ua-late")["data"]["total"], 1);
}

}  // namespace
}  // namespace qor
