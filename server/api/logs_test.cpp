// Access-log listing, counters and clearing, against the real server.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "server/api/logquery.h"
#include "server/api/params.h"
#include "server/api/logrows_test.h"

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
    logtest::Store(logtest::DBPath(*server_), rows);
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
  logtest::Store(logtest::DBPath(server), rows);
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
    logtest::ExpectSummariesExact(logtest::DBPath(server));
  }
  EXPECT_EQ(stats(), (Json{{"allow", 0}, {"block", 0}, {"today", 0}, {"total", 0}}));
  Json empty = server.Admin("GET", "/api/admin/logs")["data"];
  EXPECT_TRUE(empty["list"].is_array() && empty["list"].empty());
}

}  // namespace
}  // namespace qor
