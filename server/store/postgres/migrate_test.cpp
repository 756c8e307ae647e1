// The move from SQLite into PostgreSQL, end to end with the real program: a
// SQLite server filled through its API (and records of earlier days and
// hostile texts written beside it, as an import would), moved while it keeps
// running, and a server on the moved database that answers as it does.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server/api/agent_testutil.h"
#include "server/store/sqlite/database.h"
#include "server/store/sqlite/driver.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testutil::ServerProcess;

// What a move run left behind.
struct MoveRun {
  int code = -1;
  std::string out, err;
};

// qor-server -migrate-from `source` into the database `dsn`, the
// configuration written in a folder of its own.
MoveRun Move(const std::string& dsn, const fs::path& source, std::vector<std::string> extra = {},
         std::vector<std::string> env = {}) {
  ServerProcess::Options o;
  o.dsn = dsn;
  o.args = {"-config", "server.yaml", "-migrate-from", source.string()};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = std::move(env);
  ServerProcess p(o);
  MoveRun r;
  r.code = p.RunToExit(120000);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Texts an agent's host may report, and what an import may hold: COPY's
// own escapes, quotes, and bytes that are not UTF-8.
const std::vector<std::string> kHostile = {
    "tab\there", "line\nbreak\r\n", "\\N", "back\\slash\\", "\\.", "it's \"quoted\"",
    std::string("bad \xff\xfe bytes \xc3"), std::string("cut \xe4\xb8"),
};

class MigrateFromSQLite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::OnPostgres()) return;
    ServerProcess::Options o;
    o.port = testutil::FreePort();
    o.config_text = "server:\n  host: 127.0.0.1\n  port: " + std::to_string(o.port) +
                    "\n  mode: test\njwt:\n  secret: test-secret\nadmin:\n  username: admin\n  password: admin-pass\n";
    lite_ = new ServerProcess(o);
    ASSERT_TRUE(lite_->Start()) << lite_->Stderr();
    Fill();
  }
  static void TearDownTestSuite() {
    delete lite_;
    lite_ = nullptr;
  }
  void SetUp() override { QOR_POSTGRES_ONLY(); }

  static fs::path SourceFile() { return lite_->dir() / "data/qor.db"; }

  static void Fill() {
    auto& s = *lite_;
    agent_ = agenttest::Register(s, "mig-a");
    auto b = agenttest::Register(s, "mig-b");
    for (const auto* a : {&agent_, &b}) {
      Json logs = Json::array();
      for (int i = 0; i < 60; ++i) {
        logs.push_back({{"source_ip", "198.18.0." + std::to_string(i % 7 + 1)},
                        {"dest_port", i % 2 ? 443 : 80},
                        {"protocol", "tcp"},
                        {"user_agent", i % 3 ? "curl/8.5.0" : "Mozilla/5.0 (compatible; Googlebot/2.1)"},
                        {"path", "/p" + std::to_string(i % 5)},
                        {"action", i % 4 ? "allow" : "block"},
                        {"country", "中国"},
                        {"province", "广东"},
                        {"city", "深圳"},
                        {"bytes", 100 + i}});
      }
      ASSERT_EQ(agenttest::PostLogs(s, *a, logs)["code"], 0);
    }
    ASSERT_EQ(s.Send("POST", "/api/client/event", R"({"type":"info","message":"started","detail":"v1"})",
                     agent_.Headers())
                  .JSON()["code"],
              0);
    ASSERT_EQ(s.Admin("POST", "/api/admin/clients/1/trigger-update")["code"], 0);
    // Three rules, the second deleted: the next one made after the move must
    // take an id past the last, not the gap.
    for (const char* name : {"bots", "gone", "ports"}) {
      Json rule = {{"name", name}, {"type", "ua_block"}, {"pattern", std::string("*") + name + "*"}};
      if (std::string(name) == "ports") rule.update({{"global", false}, {"client_id", "mig-b"}});
      ASSERT_EQ(s.Admin("POST", "/api/admin/rules", rule)["code"], 0);
    }
    ASSERT_EQ(s.Admin("DELETE", "/api/admin/rules/2")["code"], 0);
    ASSERT_EQ(s.Admin("POST", "/api/admin/blocked-ips", {{"ip", "198.18.9.9"}, {"reason", "manual"}})["code"], 0);
    ASSERT_EQ(s.Admin("POST", "/api/admin/allowed-ips", {{"ip", "198.18.8.0/24"}, {"reason", "office"}})["code"], 0);
    ASSERT_EQ(s.Admin("PUT", "/api/admin/auto-block",
                      {{"enabled", true}, {"threshold", 500}, {"window_sec", 90}, {"block_min", 30}, {"only_block", true}})
                  ["code"],
              0);
    ASSERT_EQ(s.Admin("PUT", "/api/admin/block-page",
                      {{"enabled", true}, {"mode", "html"}, {"html", "<p>禁止访问\t</p>"}, {"listen_port", 19998},
                       {"web_ports", "80,8080"}})["code"],
              0);

    // Records of earlier days and hostile texts, written into the file as
    // an import would while the server is stopped; its start takes them in.
    s.Stop();
    {
      auto db = db::Database::Open(SourceFile().string(), 1);
      ASSERT_TRUE(db.has_value()) << db.error();
      auto conn = (*db)->Acquire();
      const std::string insert =
          "INSERT INTO access_logs (client_id, source_ip, dest_port, protocol, user_agent, path, action, rule_id, "
          "rule_name, country, province, city, district, bytes, created_at) "
          "VALUES (?, ?, 80, 'tcp', ?, ?, ?, 0, '', ?, '', '', '', 10, ?)";
      // Two to five records a day: no address ties with another at the
      // cut of a top list.
      for (int day = 1; day <= 40; day += 13) {
        for (int i = 0; i < 2 + day / 13; ++i) {
          std::string when = FormatStored(Now() - std::chrono::hours(24 * day) + std::chrono::minutes(i));
          ASSERT_TRUE(db::Exec(conn, insert,
                               {"mig-a", "198.18.1." + std::to_string(day), "old-agent/" + std::to_string(day),
                                "/old", i % 2 ? "allow" : "block", "US", when}));
        }
      }
      for (const auto& text : kHostile) {
        ASSERT_TRUE(db::Exec(conn, insert, {"mig-b", "198.18.2.2", text, text, "allow", "中国", FormatStored(Now())}));
      }
      ASSERT_TRUE(db::Exec(conn, insert, {"mig-b", "2001:db8::1", "v6", "/", "allow", "", FormatStored(Now())}));
      ASSERT_TRUE(db::Exec(conn, insert, {"mig-b", "198.18.2.3", nullptr, nullptr, "allow", nullptr, FormatStored(Now())}));
    }
    ASSERT_TRUE(s.Start()) << s.Stderr();
  }

  // Ties of count in the top lists are in no particular order: their
  // entries are put in one order, by count and then by their text, on both
  // sides before comparing.
  static Json Untied(Json j) {
    if (j.is_object()) {
      for (auto& [key, value] : j.items()) value = Untied(value);
    } else if (j.is_array()) {
      for (auto& e : j) e = Untied(e);
      auto count = [](const Json& e) -> int64_t {
        if (!e.is_object()) return 0;
        if (e.contains("total")) return e["total"].get<int64_t>();
        if (e.contains("count")) return e["count"].get<int64_t>();
        return 0;
      };
      std::stable_sort(j.begin(), j.end(), [&](const Json& a, const Json& b) {
        if (count(a) != count(b)) return count(a) > count(b);
        return count(a) > 0 && a.dump() < b.dump();
      });
    }
    return j;
  }

  // Every answer of the console that shows what was moved, and the policy
  // document of an agent, the same on both servers.
  static void ExpectSameAnswers(const ServerProcess& pg) {
    const std::vector<std::string> paths = {
        "/api/admin/dashboard",
        "/api/admin/stats/hourly",
        "/api/admin/ip-stats",
        "/api/admin/ip-stats?days=60",
        "/api/admin/logs?page=1&page_size=100",
        "/api/admin/logs?page=2&page_size=7",
        "/api/admin/logs?ip=198.18.1.&page_size=100",
        "/api/admin/logs?keyword=old-agent&page_size=100",
        "/api/admin/logs?ua=bot&action=block",
        "/api/admin/logs?keyword=slash",
        "/api/admin/logs/stats",
        "/api/admin/clients",
        "/api/admin/clients/1",
        "/api/admin/clients/1/events",
        "/api/admin/audit",
        "/api/admin/rules",
        "/api/admin/blocked-ips",
        "/api/admin/allowed-ips",
        "/api/admin/auto-block",
        "/api/admin/block-page",
        "/api/admin/ua/recent",
        "/api/admin/geo/recent",
    };
    for (const auto& path : paths) {
      Json want = lite_->Admin("GET", path);
      EXPECT_EQ(want["code"], 0) << path << " " << want.dump();
      EXPECT_EQ(Untied(pg.Admin("GET", path)).dump(), Untied(want).dump()) << path;
    }
    EXPECT_EQ(pg.Get("/api/client/rules", agent_.Headers()).body, lite_->Get("/api/client/rules", agent_.Headers()).body);
  }

  static inline ServerProcess* lite_ = nullptr;
  static inline agenttest::Agent agent_;
};

TEST_F(MigrateFromSQLite, MovedDatabaseAnswersAsTheSQLiteOne) {
  std::string dsn = testutil::PostgresDatabase(lite_->dir().string() + "-moved");
  MoveRun r = Move(dsn, SourceFile());
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("迁移完成"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("迁移 access_logs: 复制"), std::string::npos) << r.err;

  ServerProcess::Options o;
  o.dsn = dsn;
  ServerProcess pg(o);
  ASSERT_TRUE(pg.Start()) << pg.Stderr();
  ExpectSameAnswers(pg);
  // The hostile texts came through as the console showed them.
  Json found = pg.Admin("GET", "/api/admin/logs?ip=198.18.2.2&page_size=100")["data"]["list"];
  ASSERT_EQ(found.size(), kHostile.size());

  // Ids go on past the moved ones: a new rule follows the last one (the
  // deleted second one stays a gap), a new record the newest record.
  Json rule = pg.Admin("POST", "/api/admin/rules", {{"name", "after"}, {"type", "ua_block"}, {"pattern", "*x*"}});
  ASSERT_EQ(rule["code"], 0) << rule.dump();
  EXPECT_EQ(rule["data"]["id"], 4);
  auto db = testdb::DB::Open(pg);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  auto newest = testdb::QueryInt(conn, "SELECT max(id) FROM access_logs");
  ASSERT_TRUE(newest);
  ASSERT_EQ(agenttest::PostLogs(pg, agent_, agenttest::Entries("198.18.3.3", 1))["code"], 0);
  auto after = testdb::QueryInt(conn, "SELECT max(id) FROM access_logs");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *newest + 1);
}

// A move stopped after a few records refuses to start over on the target
// it filled partly, and resumed finishes it with every record once.
TEST_F(MigrateFromSQLite, CutShortMoveResumesWithoutDuplicates) {
  std::string dsn = testutil::PostgresDatabase(lite_->dir().string() + "-resumed");
  MoveRun cut = Move(dsn, SourceFile(), {}, {"QOR_MIGRATE_STOP_AFTER=17"});
  ASSERT_NE(cut.code, 0) << cut.err;
  EXPECT_NE(cut.err.find("迁移失败: access_logs: "), std::string::npos) << cut.err;

  ServerProcess::Options o;
  o.dsn = dsn;
  {
    // What the cut-short run left: the first 17 records.
    ServerProcess pg(o);
    ASSERT_TRUE(pg.Start()) << pg.Stderr();
    EXPECT_EQ(pg.Admin("GET", "/api/admin/logs?page_size=1")["data"]["total"], 17);
  }

  MoveRun refused = Move(dsn, SourceFile());
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("目标数据库已有数据（clients, rules, blocked_ips, allowed_ips, client_commands, "
                             "audit_logs, client_events, access_logs）"),
            std::string::npos)
      << refused.err;

  MoveRun resumed = Move(dsn, SourceFile(), {"-migrate-resume"});
  ASSERT_EQ(resumed.code, 0) << resumed.err << resumed.out;

  ServerProcess pg(o);
  ASSERT_TRUE(pg.Start()) << pg.Stderr();
  ExpectSameAnswers(pg);
  auto db = testdb::DB::Open(pg);
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  for (const char* table : {"access_logs", "client_events", "audit_logs", "rules", "users"}) {
    auto rows = testdb::Rows(conn, std::string("SELECT count(*), count(DISTINCT id) FROM ") + table);
    ASSERT_TRUE(rows) << table;
    EXPECT_EQ((*rows)[0][0], (*rows)[0][1]) << table;
  }
  auto lite = db::Database::Open(SourceFile().string(), 1);
  ASSERT_TRUE(lite.has_value());
  auto liteConn = (*lite)->Acquire();
  auto want = db::QueryInt(liteConn, "SELECT count(*) FROM access_logs");
  ASSERT_TRUE(want);
  EXPECT_EQ(testdb::QueryInt(conn, "SELECT count(*) FROM access_logs").value_or(-1), *want);
}

// A file of an older layout, without the allowlist and the block list's
// creator: what it has moves, what it lacks takes the values the server's
// upgrade would give it.
TEST_F(MigrateFromSQLite, MovesAnOlderLayout) {
  testutil::TempDir dir;
  fs::path old = dir.path() / "old.db";
  {
    auto db = db::Database::Open(old.string(), 1);
    ASSERT_TRUE(db.has_value());
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(db::MigrateAll(conn));
    for (const char* sql : {"DROP TABLE allowed_ips", "ALTER TABLE blocked_ips DROP COLUMN created_by",
                            "INSERT INTO blocked_ips (id, ip, reason, auto_block, created_at) "
                            "VALUES (7, '198.18.4.4', 'old', 1, '2024-05-01 10:20:30.5+00:00')"}) {
      ASSERT_TRUE(db::Exec(conn, sql)) << sql;
    }
  }
  std::string dsn = testutil::PostgresDatabase(lite_->dir().string() + "-old");
  MoveRun r = Move(dsn, old);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  size_t line = r.out.find("  allowed_ips ");
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(line, r.out.find('\n', line) - line).find("源库没有此表"), std::string::npos) << r.out;

  ServerProcess::Options o;
  o.dsn = dsn;
  ServerProcess pg(o);
  ASSERT_TRUE(pg.Start()) << pg.Stderr();
  Json listed = pg.Admin("GET", "/api/admin/blocked-ips")["data"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], 7);
  EXPECT_EQ(listed[0]["auto_block"], true);
  EXPECT_EQ(listed[0]["created_at"], "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(pg.Admin("GET", "/api/admin/allowed-ips")["data"], Json::array());
}

// A file that isn't a database of this server, and a configuration on
// SQLite, are refused before anything is written.
TEST_F(MigrateFromSQLite, RefusesWhatItCannotMove) {
  testutil::TempDir dir;
  fs::path stray = dir.path() / "stray.db";
  {
    auto db = db::Database::Open(stray.string(), 1);
    ASSERT_TRUE(db.has_value());
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(db::Exec(conn, "CREATE TABLE notes (id integer)"));
  }
  std::string dsn = testutil::PostgresDatabase(lite_->dir().string() + "-stray");
  struct Case {
    const char* what;
    MoveRun run;
    const char* message;
  } cases[] = {
      {"not this server's", Move(dsn, stray), "不是 QOR 服务端的数据库"},
      {"no such file", Move(dsn, dir.path() / "missing.db"), "文件不存在"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run.code, 1) << c.what;
    EXPECT_NE(c.run.err.find(c.message), std::string::npos) << c.what << ": " << c.run.err;
  }
}

}  // namespace
}  // namespace qor
