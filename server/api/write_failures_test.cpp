// Writes the database refuses: a full disk and a write lock held by another
// process. Every write route must answer 500 and leave the stored data as it
// was; a log batch that was not stored starts no automatic-blocking check.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"

namespace qor {
namespace {

using agenttest::Agent;
using testutil::ServerProcess;
namespace fs = std::filesystem;

// What the console shows of the stored data, the events of the agents at
// `client_paths` included; equal snapshots mean no write got through.
Json Snapshot(const ServerProcess& s, const std::vector<std::string>& client_paths = {}) {
  std::vector<std::string> paths = {"/api/admin/rules",      "/api/admin/blocked-ips", "/api/admin/clients",
                                    "/api/admin/auto-block", "/api/admin/block-page",  "/api/admin/logs/stats"};
  for (const auto& c : client_paths) paths.push_back(c + "/events");
  Json snap = Json::object();
  for (const auto& path : paths) snap[path] = s.Admin("GET", path)["data"];
  return snap;
}

std::string PathOf(std::string_view base, const Json& record) {
  return std::string(base) + "/" + std::to_string(record["id"].get<int64_t>());
}

// A tmpfs of `size` mounted at `dir` in a mount namespace of this test
// process alone (the server it starts inherits it).
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a file until the disk has no room left.
  void Fill() {
    int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

struct WriteCase {
  const char* name;
  std::string method, path;
  Json body;
  const Agent* agent;  // an agent route when set
};

Json Send(const ServerProcess& s, const WriteCase& c) {
  if (c.agent != nullptr) return s.Send(c.method, c.path, Dump(c.body), c.agent->Headers()).JSON();
  return s.Admin(c.method, c.path, c.body);
}

// Every write of the API, while `fail` keeps the database from taking
// writes, answers 500 and stores nothing; after `mend` a resend is stored.
void ExpectWritesRefused(ServerProcess& s, const std::function<void()>& fail, const std::function<void()>& mend) {
  Agent agent = agenttest::Register(s, "agent-disk");
  Agent newcomer{"agent-new", "token-agent-new"};
  ASSERT_EQ(agenttest::PostLogs(s, agent, agenttest::Entries("10.0.0.1", 3))["code"], 0);
  Json rule = s.Admin("POST", "/api/admin/rules", {{"name", "r"}, {"type", "ua_block"}, {"pattern", "bot"}});
  Json entry = s.Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.9.9.9"}});
  ASSERT_EQ(rule["code"], 0);
  ASSERT_EQ(entry["code"], 0);
  const std::string rule_path = PathOf("/api/admin/rules", rule["data"]);
  const std::string entry_path = PathOf("/api/admin/blocked-ips", entry["data"]);
  const std::string client_path = PathOf("/api/admin/clients", s.Admin("GET", "/api/admin/clients")["data"][0]);
  const Json batch = {{"logs", agenttest::Entries("10.0.0.2", 150)}};
  const WriteCase cases[] = {
      {"log batch", "POST", "/api/client/logs", batch, &agent},
      {"first registration", "POST", "/api/client/register", {{"hostname", "h"}}, &newcomer},
      {"repeated registration", "POST", "/api/client/register", {{"hostname", "h2"}}, &agent},
      {"heartbeat", "POST", "/api/client/heartbeat", nullptr, &agent},
      {"event", "POST", "/api/client/event", {{"type", "info"}, {"message", "m"}}, &agent},
      {"create rule", "POST", "/api/admin/rules", {{"name", "n"}, {"type", "ua_block"}, {"pattern", "x"}}, nullptr},
      {"update rule", "PUT", rule_path, {{"name", "renamed"}}, nullptr},
      {"delete rule", "DELETE", rule_path, nullptr, nullptr},
      {"create block-list entry", "POST", "/api/admin/blocked-ips", {{"ip", "10.8.8.8"}}, nullptr},
      {"delete block-list entry", "DELETE", entry_path, nullptr, nullptr},
      {"update agent", "PUT", client_path, {{"name", "renamed"}}, nullptr},
      {"delete agent", "DELETE", client_path, nullptr, nullptr},
      {"trigger update", "POST", client_path + "/trigger-update", nullptr, nullptr},
      {"auto-block settings", "PUT", "/api/admin/auto-block",
       {{"enabled", true}, {"threshold", 5}, {"window_sec", 60}, {"block_min", 10}, {"only_block", false}}, nullptr},
      {"block page settings", "PUT", "/api/admin/block-page", {{"enabled", true}, {"html", "<p>x</p>"}}, nullptr},
      {"clear logs", "DELETE", "/api/admin/logs?days=0", nullptr, nullptr},
  };

  s.Login();
  const Json before = Snapshot(s, {client_path});
  fail();
  for (const auto& c : cases) {
    Json env = Send(s, c);
    // A heartbeat is answered once its write has waited a moment; a write
    // still queued then (say, behind a reconnect) reports its failure to the
    // agent's next heartbeat instead.
    for (int i = 0; c.path == "/api/client/heartbeat" && env["code"] == 0 && i < 50; ++i) env = Send(s, c);
    EXPECT_EQ(env["code"], 500) << c.name << ": " << env.dump();
    EXPECT_FALSE(env.contains("data")) << c.name;
  }
  EXPECT_EQ(Snapshot(s, {client_path}), before);
  EXPECT_EQ(agenttest::PostLogs(s, agent, batch["logs"])["message"], "日志写入失败，记录未保存，请重新发送");

  // Once writes work again, the agent's resend is stored whole.
  mend();
  EXPECT_EQ(agenttest::PostLogs(s, agent, batch["logs"])["code"], 0);
  EXPECT_EQ(s.Admin("GET", "/api/admin/logs/stats")["data"]["total"], 153);
}

TEST(WriteFailures, FullDiskAnswers500AndStoresNothing) {
  QOR_SQLITE_ONLY("fills the disk under the SQLite file");
  testutil::TempDir dir;
  SmallDisk disk(dir.path() / "data", "2m");
  ASSERT_TRUE(disk.mounted()) << "needs root to mount a tmpfs";
  ServerProcess::Options opts;
  opts.dir = dir.path();
  ServerProcess s(opts);
  ASSERT_TRUE(s.Start()) << s.Stderr();

  ExpectWritesRefused(s, [&] { disk.Fill(); }, [&] { disk.Free(); });
  s.Stop();
}

// The same on PostgreSQL: the database turns read-only and every connection
// the server holds is cut, so the server meets both a broken connection and
// a refused write.
TEST(WriteFailures, ReadOnlyPostgresAnswers500AndStoresNothing) {
  QOR_POSTGRES_ONLY();
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  auto admin = store::postgres::Pool::Open(testutil::PostgresServer(), 1);
  ASSERT_TRUE(admin.has_value()) << admin.error();
  std::string name;
  {
    auto db = testdb::DB::Open(s, 1);
    ASSERT_TRUE(db);
    auto own = db->Acquire();
    name = testdb::QueryText(own, "SELECT current_database()").value_or("");
  }
  ASSERT_FALSE(name.empty());
  auto setReadOnly = [&](bool on) {
    auto conn = (*admin)->Acquire();
    std::string sql = "ALTER DATABASE " + name + (on ? " SET default_transaction_read_only = on" : " RESET default_transaction_read_only");
    ASSERT_TRUE(store::postgres::Exec(conn, sql));
    ASSERT_TRUE(store::postgres::Exec(conn, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ?", {name}));
  };
  ExpectWritesRefused(s, [&] { setReadOnly(true); }, [&] { setReadOnly(false); });
}

TEST(WriteFailures, LockHeldPastBusyTimeout) {
  QOR_SQLITE_ONLY("holds the SQLite write lock");
  // A busy timeout of a second instead of ten: the writes below wait it out.
  ServerProcess s(ServerProcess::Options{.env = {"QOR_BUSY_TIMEOUT_MS=1000"}});
  ASSERT_TRUE(s.Start()) << s.Stderr();
  Agent agent = agenttest::Register(s, "agent-lock");
  // Two records of an address already stored while automatic blocking was
  // off: any check of that address from now on would list it.
  ASSERT_EQ(agenttest::PostLogs(s, agent, agenttest::Entries("10.1.1.1", 2))["code"], 0);
  ASSERT_EQ(s.Admin("PUT", "/api/admin/auto-block",
                    {{"enabled", true}, {"threshold", 2}, {"window_sec", 3600}, {"block_min", 60}, {"only_block", true}})
                ["code"],
            0);
  Json entry = s.Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.9.9.9"}});
  ASSERT_EQ(entry["code"], 0);
  const std::string client_path = PathOf("/api/admin/clients", s.Admin("GET", "/api/admin/clients")["data"][0]);
  // A command the agent was handed and has not answered yet: the event
  // below would close it.
  Json trigger = s.Admin("POST", client_path + "/trigger-update");
  ASSERT_EQ(trigger["code"], 0);
  ASSERT_EQ(s.Send("POST", "/api/client/heartbeat", "", agent.Headers()).JSON()["code"], 0);
  const std::string command_id = trigger["data"]["command_id"];
  const WriteCase cases[] = {
      {"log batch", "POST", "/api/client/logs", {{"logs", agenttest::Entries("10.1.1.1", 1)}}, &agent},
      {"create rule", "POST", "/api/admin/rules", {{"name", "n"}, {"type", "ua_block"}, {"pattern", "x"}}, nullptr},
      {"event closing a command", "POST", "/api/client/event",
       {{"type", "update"}, {"message", "done"}, {"command_id", command_id}}, &agent},
      {"trigger update", "POST", client_path + "/trigger-update", nullptr, nullptr},
      {"delete block-list entry", "DELETE", PathOf("/api/admin/blocked-ips", entry["data"]), nullptr, nullptr},
  };
  s.Login();
  const Json before = Snapshot(s, {client_path});

  auto heartbeat = [&] { return s.Send("POST", "/api/client/heartbeat", "", agent.Headers()).JSON(); };
  auto db = db::Database::Open((s.dir() / "data/qor.db").string());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    db::Conn holder = (*db)->Acquire();
    ASSERT_TRUE(db::Exec(holder, "BEGIN IMMEDIATE"));
    // A heartbeat doesn't wait the lock out: it is answered while its write
    // stays queued. That write, the only one under way, fails once the busy
    // timeout has passed; the others start only then, so it is sure to fail
    // while the lock is held.
    size_t logged = s.Stdout().size();
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(heartbeat()["code"], 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    ASSERT_TRUE(agenttest::WaitFor([&] { return s.Stdout().find("BEGIN IMMEDIATE", logged) != std::string::npos; },
                                   std::chrono::seconds(30)))
        << s.Stdout();
    // All of them wait out the server's busy timeout side by side.
    std::vector<Json> answers(std::size(cases));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < std::size(cases); ++i) {
      senders.emplace_back([&, i] { answers[i] = Send(s, cases[i]); });
    }
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(answers[i]["code"], 500) << cases[i].name << ": " << answers[i].dump();
    }
    ASSERT_TRUE(db::Exec(holder, "ROLLBACK"));
  }
  // A check would have listed 10.1.1.1 as soon as the lock was gone. Checks
  // run in order: once a marker address posted now is listed, none is left.
  ASSERT_EQ(agenttest::PostLogs(s, agent, agenttest::Entries("10.1.1.2", 2))["code"], 0);
  auto listed = [&](const std::string& ip) {
    Json list = s.Admin("GET", "/api/admin/blocked-ips")["data"];
    return std::any_of(list.begin(), list.end(), [&](const Json& e) { return e["ip"] == ip; });
  };
  ASSERT_TRUE(agenttest::WaitFor([&] { return listed("10.1.1.2"); }));
  EXPECT_FALSE(listed("10.1.1.1"));
  Json after = Snapshot(s, {client_path});
  EXPECT_EQ(after["/api/admin/logs/stats"]["total"], before["/api/admin/logs/stats"]["total"].get<int64_t>() + 2);
  for (const char* marked : {"/api/admin/blocked-ips", "/api/admin/logs/stats"}) after.erase(marked);
  Json unmarked = before;
  for (const char* marked : {"/api/admin/blocked-ips", "/api/admin/logs/stats"}) unmarked.erase(marked);
  EXPECT_EQ(after, unmarked);
  EXPECT_EQ(s.Admin("GET", "/api/admin/blocked-ips")["data"].size(), before["/api/admin/blocked-ips"].size() + 1);
  db::Conn conn = (*db)->Acquire();
  EXPECT_EQ(db::QueryText(conn, "SELECT status FROM client_commands WHERE command_id = ?", {command_id}), "delivered");
  // The agent learns at its next heartbeat that the queued write failed.
  EXPECT_EQ(heartbeat()["code"], 500);
  EXPECT_EQ(heartbeat()["code"], 0);
}

// A removal from the block list and the grace period it opens are one
// write: when the grace period can't be stored the entry stays listed.
TEST(WriteFailures, BlockListRemovalStandsOrFallsWithItsGracePeriod) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  Json entry = s.Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.7.7.7"}});
  ASSERT_EQ(entry["code"], 0);
  auto db = agenttest::OpenDB(s);
  auto conn = db->Acquire();
  if (testutil::OnPostgres()) {
    ASSERT_TRUE(testdb::Exec(conn, "CREATE FUNCTION refuse_grace() RETURNS trigger LANGUAGE plpgsql AS "
                                   "'BEGIN RAISE EXCEPTION ''no grace''; END'"));
    ASSERT_TRUE(testdb::Exec(conn, "CREATE TRIGGER refuse_grace BEFORE INSERT OR UPDATE ON ip_unblock_graces "
                                   "FOR EACH ROW EXECUTE FUNCTION refuse_grace()"));
  } else {
    ASSERT_TRUE(testdb::Exec(conn, "CREATE TRIGGER refuse_grace BEFORE INSERT ON ip_unblock_graces "
                                   "BEGIN SELECT RAISE(ABORT, 'no grace'); END"));
  }

  const std::string path = PathOf("/api/admin/blocked-ips", entry["data"]);
  Json refused = s.Admin("DELETE", path);
  EXPECT_EQ(refused["code"], 500) << refused.dump();
  EXPECT_EQ(s.Admin("GET", "/api/admin/blocked-ips")["data"].size(), 1u);

  ASSERT_TRUE(testdb::Exec(conn, "DROP TRIGGER refuse_grace" + std::string(testutil::OnPostgres() ? " ON ip_unblock_graces" : "")));
  EXPECT_EQ(s.Admin("DELETE", path)["message"], "删除成功");
  EXPECT_EQ(s.Admin("GET", "/api/admin/blocked-ips")["data"], Json::array());
  EXPECT_EQ(testdb::QueryInt(conn, "SELECT count(*) FROM ip_unblock_graces WHERE ip = '10.7.7.7'"), 1);
}

}  // namespace
}  // namespace qor
