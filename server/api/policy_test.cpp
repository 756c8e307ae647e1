// Policy distribution to agents: the document, its errors, and the cache
// behind it (admin changes and block-list expiry show at the next fetch, the
// gzip answer is the same document).

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"
#include "server/api/testdb.h"
#include "server/http/http.h"
#include "server/models/json.h"

namespace qor {
namespace {

using agenttest::Agent;
using testutil::ServerProcess;

// windowBits 15 + 16 makes inflate accept the gzip wrapper only, so a zlib or raw deflate stream
// fails here. Ending with Z_STREAM_END also means the trailer's checksum and length matched the
// text; cut-off input ends the loop with Z_BUF_ERROR instead of spinning.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over: 300 bytes written leave 65236, and 65536 - 65236 = 300 are
    // appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Serves both lists of the document: a rule is shown by its name, a block-list entry, which has
// none, by its ip. The order is kept, so comparing the result checks the sorting too.
std::vector<std::string> Names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.value("name", r.value("ip", "")));
  return out;
}

// Without a client_id the global field is left out, and the tests count on the server then making
// the rule global. With one, the rule is for that agent alone.
Json Rule(const std::string& name, int priority, const std::string& client_id = "") {
  Json r = {{"name", name}, {"type", "ua_block"}, {"pattern", "bot-" + name}, {"priority", priority}};
  if (!client_id.empty()) {
    r["global"] = false;
    r["client_id"] = client_id;
  }
  return r;
}

// One server runs for the whole suite, and what a test writes is there for the next.
// DocumentPerAgentAndAdminChanges names its lists in full, so a global rule or a live block-list
// entry left by a test that ran earlier would break it.
class PolicyFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    a_ = agenttest::Register(*server_, "agent-a");
    b_ = agenttest::Register(*server_, "agent-b");
    c_ = agenttest::Register(*server_, "agent-c");
    db_ = agenttest::OpenDB(*server_);

    // Rules the API refuses to create, stored before the first fetch builds
    // the document.
    auto conn = db_->Acquire();
    // Both are types that rebuild() and Expected() leave out in their WHERE clauses. The rows go
    // straight into the database, so no admin write marks a kept document stale for them.
    for (const char* type : {"ip_block", "auto_block"}) {
      models::Rule r{.Name = std::string("typed-") + type, .Type = type, .Pattern = "1.2.3.4", .Priority = 1};
      ASSERT_TRUE(testdb::Insert(conn, r));
    }
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete server_;
  }

  static Json Fetch(const Agent& a) { return server_->Get("/api/client/rules", a.Headers()).JSON(); }

  // The document as the three queries give it for `client_id`.
  static Json Expected(const std::string& client_id) {
    // Reaches the answer by another way than the server: client_id is part of this query, while
    // PolicyCache reads the rules of all agents once and picks them per agent in Snapshot::Text().
    // The order, priority and then id, has to be the same in both.
    auto conn = db_->Acquire();
    auto rules = testdb::Select<models::Rule>(
        conn,
        "WHERE enabled = true AND type NOT IN ('ip_block', 'auto_block') AND (\"global\" = true OR client_id = ?) "
        "ORDER BY priority, id",
        {client_id});
    // Now() is read apart from the server's own reading of the clock, so an entry that expires
    // between the two would show up as a difference.
    auto blocked =
        testdb::Select<models::BlockedIP>(conn, "WHERE expire_at IS NULL OR expire_at > ? ORDER BY id", {Now()});
    EXPECT_TRUE(rules && blocked);
    return Object({{"block_page", models::ToJson(testdb::GetBlockPageConfig(conn))},
                   {"blocked_ips", models::ToJson(*blocked)},
                   {"rules", models::ToJson(*rules)}});
  }

  static ServerProcess* server_;
  static std::shared_ptr<testdb::DB> db_;
  static Agent a_, b_, c_;
};
ServerProcess* PolicyFetch::server_ = nullptr;
std::shared_ptr<testdb::DB> PolicyFetch::db_;
Agent PolicyFetch::a_, PolicyFetch::b_, PolicyFetch::c_;

TEST_F(PolicyFetch, Errors) {
  auto unknown = server_->Get("/api/client/rules", Agent{"agent-a", "wrong"}.Headers());
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"code":401,"message":"客户端未注册"})");

  Agent d = agenttest::Register(*server_, "agent-d");
  {
    auto conn = db_->Acquire();
    // Disabled before its first fetch: this update does not go through the console, and a server
    // that already remembers the agent could go on answering from memory.
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET enabled = false WHERE client_id = ?", {d.id}));
  }
  auto disabled = server_->Get("/api/client/rules", d.Headers());
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body, R"({"code":403,"message":"客户端已禁用"})");
  auto beat = server_->Send("POST", "/api/client/heartbeat", "{}", d.Headers()).JSON();
  EXPECT_EQ(beat["code"], 0) << "heartbeats of a disabled agent still succeed";
}

TEST_F(PolicyFetch, DocumentPerAgentAndAdminChanges) {
  // Equal priorities keep creation order.
  for (const auto& r : {Rule("global-5", 5), Rule("tie-1", 7), Rule("tie-2", 7), Rule("a-only", 1, "agent-a"),
                        Rule("b-only", 6, "agent-b")}) {
    ASSERT_EQ(server_->Admin("POST", "/api/admin/rules", r)["code"], 0);
  }
  Json off = Rule("disabled", 1);
  off["enabled"] = false;
  ASSERT_EQ(server_->Admin("POST", "/api/admin/rules", off)["code"], 0);
  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "9.9.9.9"}})["code"], 0);
  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips",
                           {{"ip", "8.8.8.8"}, {"expire_at", FormatRFC3339(Now() - std::chrono::seconds(1))}})["code"],
            0);

  Json a = Fetch(a_), b = Fetch(b_), c = Fetch(c_);
  EXPECT_EQ(Names(a["data"]["rules"]), (std::vector<std::string>{"a-only", "global-5", "tie-1", "tie-2"}));
  EXPECT_EQ(Names(b["data"]["rules"]), (std::vector<std::string>{"global-5", "b-only", "tie-1", "tie-2"}));
  EXPECT_EQ(Names(c["data"]["rules"]), (std::vector<std::string>{"global-5", "tie-1", "tie-2"}));
  EXPECT_EQ(Names(c["data"]["blocked_ips"]), (std::vector<std::string>{"9.9.9.9"}));
  for (auto [agent, doc] : {std::pair{&a_, &a}, {&b_, &b}, {&c_, &c}}) {
    EXPECT_EQ((*doc)["code"], 0);
    EXPECT_EQ((*doc)["data"], Expected(agent->id)) << agent->id;
  }
  auto raw = server_->Get("/api/client/rules", a_.Headers());
  // The envelope is put together as text, so its start is compared byte for byte. rfind with
  // position 0 can only match at the very beginning.
  EXPECT_EQ(raw.body.rfind(R"({"code":0,"message":"ok","data":{"block_page":{"id":1,)", 0), 0u) << raw.body;
  EXPECT_EQ(raw.Header("content-type"), "application/json; charset=utf-8");

  // Each kind of admin write shows at the next fetch.
  Json created = server_->Admin("POST", "/api/admin/rules", Rule("late", 2));
  EXPECT_EQ(Names(Fetch(c_)["data"]["rules"]), (std::vector<std::string>{"late", "global-5", "tie-1", "tie-2"}));
  ASSERT_EQ(server_->Admin("DELETE", "/api/admin/rules/" + created["data"]["id"].dump())["code"], 0);
  EXPECT_EQ(Names(Fetch(c_)["data"]["rules"]), (std::vector<std::string>{"global-5", "tie-1", "tie-2"}));

  Json entry = server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.0.0.0/8"}});
  EXPECT_EQ(Names(Fetch(a_)["data"]["blocked_ips"]), (std::vector<std::string>{"9.9.9.9", "10.0.0.0/8"}));
  ASSERT_EQ(server_->Admin("DELETE", "/api/admin/blocked-ips/" + entry["data"]["id"].dump())["code"], 0);
  EXPECT_EQ(Names(Fetch(a_)["data"]["blocked_ips"]), (std::vector<std::string>{"9.9.9.9"}));

  ASSERT_EQ(server_->Admin("PUT", "/api/admin/block-page", {{"enabled", true}, {"web_ports", "80,8080"}})["code"], 0);
  EXPECT_EQ(Fetch(b_)["data"]["block_page"]["web_ports"], "80,8080");
  EXPECT_EQ(Fetch(b_)["data"], Expected(b_.id));
}

TEST_F(PolicyFetch, GzipAnswerIsTheSameDocument) {
  // agent-a's document is its own (made of parts compressed apart), c's the
  // shared one.
  Json own = server_->Admin("POST", "/api/admin/rules", Rule("gzip-own", 3, "agent-a"));
  ASSERT_EQ(own["code"], 0) << own.dump();
  for (const Agent* agent : {&a_, &c_}) {
    // Without Accept-Encoding the answer is plain. Vary is on both answers, so that an HTTP cache
    // keeps the two codings apart.
    auto plain = server_->Get("/api/client/rules", agent->Headers());
    auto packed = server_->Get("/api/client/rules", agent->Headers({"Accept-Encoding: gzip, deflate"}));
    EXPECT_EQ(plain.Header("content-encoding"), "");
    EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(packed.Header("content-encoding"), "gzip");
    EXPECT_EQ(packed.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(Gunzip(packed.body), plain.body) << agent->id;
    // Both sides are booleans: the rule must be in agent-a's text and must not be in agent-c's.
    EXPECT_EQ(plain.body.find("gzip-own") != std::string::npos, agent == &a_) << agent->id;
    // Both codings carry the document's one tag, which a conditional fetch
    // is answered by alone.
    std::string tag = plain.Header("etag");
    EXPECT_EQ(packed.Header("etag"), tag) << agent->id;
    auto held = server_->Get("/api/client/rules", agent->Headers({"If-None-Match: " + tag}));
    EXPECT_EQ(held.status, 304) << agent->id;
    EXPECT_EQ(held.body, "") << agent->id;
  }
  EXPECT_NE(server_->Get("/api/client/rules", a_.Headers()).Header("etag"),
            server_->Get("/api/client/rules", c_.Headers()).Header("etag"));
  ASSERT_EQ(server_->Admin("DELETE", "/api/admin/rules/" + own["data"]["id"].dump())["code"], 0);

  auto plain = server_->Get("/api/client/rules", a_.Headers());
  // gzip is named but refused: AcceptsGzip() reads the q value as 0 and returns false without
  // looking at identity.
  auto refused = server_->Get("/api/client/rules", a_.Headers({"Accept-Encoding: gzip;q=0, identity"}));
  EXPECT_EQ(refused.Header("content-encoding"), "");
  EXPECT_EQ(refused.body, plain.body);
}

TEST_F(PolicyFetch, ExpiredEntryLeavesWithoutAdminAction) {
  auto until = Now() + std::chrono::milliseconds(1500);
  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "7.7.7.7"}, {"expire_at", FormatRFC3339(until)}})["code"],
            0);
  auto listed = [&] {
    auto names = Names(Fetch(c_)["data"]["blocked_ips"]);
    return std::find(names.begin(), names.end(), "7.7.7.7") != names.end();
  };
  EXPECT_TRUE(listed());
  EXPECT_TRUE(listed()) << "served again from the kept document";
  // The expiry is a wall-clock instant, so the sleep runs to that instant on system_clock plus 50
  // ms. No admin write happens meanwhile; fresh() turns false because Now() has reached
  // next_expiry, and the next fetch rebuilds.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(until.time_since_epoch()) +
                                std::chrono::milliseconds(50));
  EXPECT_FALSE(listed());
  EXPECT_EQ(Fetch(c_)["data"], Expected(c_.id));
}

TEST(PolicyFetchFresh, MissingBlockPageRowIsRecreated) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Agent a = agenttest::Register(server, "agent-a");
  auto db = agenttest::OpenDB(server);
  {
    auto conn = db->Acquire();
    // Removed before the first fetch, so that building the first document finds the table empty.
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM block_page_configs"));
  }
  Json doc = server.Get("/api/client/rules", a.Headers()).JSON();
  EXPECT_EQ(doc["data"]["block_page"]["mode"], "html");
  EXPECT_EQ(doc["data"]["block_page"]["listen_port"], 19999);
  EXPECT_EQ(doc["data"]["block_page"]["html"], std::string(models::kDefaultBlockPageHTML));
  EXPECT_EQ(doc["data"]["blocked_ips"], Json::array());
  EXPECT_EQ(doc["data"]["rules"], Json::array());
  auto conn = db->Acquire();
  // The default page was written back to the table, once, and not just put into the answer.
  EXPECT_EQ(testdb::Count<models::BlockPageConfig>(conn).value_or(0), 1);
}

// The row id the console uses for the agent.
std::string RowID(const ServerProcess& s, const std::string& client_id) {
  Json listed = s.Admin("GET", "/api/admin/clients");
  for (const auto& c : listed["data"]) {
    if (c["client_id"] == client_id) return c["id"].dump();
  }
  // ADD_FAILURE records the failure and goes on, which a function returning a value needs: FAIL()
  // returns without one.
  ADD_FAILURE() << client_id << " not listed: " << listed.dump();
  return "0";
}

// Fetches are answered from memory once the agent and its document are known
// there; every console change to the agent shows at its very next fetch.
TEST(PolicyFetchFresh, AgentChangesShowAtTheNextFetch) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Agent a = agenttest::Register(server, "agent-a");
  auto code = [&](const Agent& who) { return server.Get("/api/client/rules", who.Headers()).JSON()["code"]; };
  ASSERT_EQ(code(a), 0);
  // The second fetch can come from memory, so the disabling below has to reach what is remembered
  // there and not only the database.
  ASSERT_EQ(code(a), 0);
  std::string row = RowID(server, a.id);

  ASSERT_EQ(server.Admin("PUT", "/api/admin/clients/" + row, {{"enabled", false}})["code"], 0);
  EXPECT_EQ(code(a), 403);
  EXPECT_EQ(code(a), 403);
  ASSERT_EQ(server.Admin("PUT", "/api/admin/clients/" + row, {{"enabled", true}})["code"], 0);
  EXPECT_EQ(code(a), 0);

  ASSERT_EQ(server.Admin("DELETE", "/api/admin/clients/" + row)["code"], 0);
  EXPECT_EQ(code(a), 401);
  // Registering the same client_id again after the deletion is a new registration, with only its
  // new token accepted.
  Agent rekeyed{a.id, "token-new"};
  EXPECT_EQ(server.Send("POST", "/api/client/register", "{}", rekeyed.Headers()).JSON()["code"], 0);
  EXPECT_EQ(code(a), 401) << "the old token stays refused";
  EXPECT_EQ(code(rekeyed), 0);
  // One token extends the right one and the other differs in its last character, so neither a
  // prefix match nor a length check alone would do.
  EXPECT_EQ(code(Agent{a.id, "token-new-but-longer"}), 401);
  EXPECT_EQ(code(Agent{a.id, "token-nex"}), 401);
}

// A fetch answered from memory waits for no database connection: it comes
// at once while every connection is held by event reports that wait for the
// write lock an outside transaction keeps.
TEST(PolicyFetchFresh, AnsweredWhileEveryDatabaseConnectionIsHeld) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Agent a = agenttest::Register(server, "agent-a");
  Agent off = agenttest::Register(server, "agent-off");
  auto code = [&](const Agent& who) { return server.Get("/api/client/rules", who.Headers()).JSON()["code"]; };
  auto db = agenttest::OpenDB(server);
  auto conn = db->Acquire();
  if (testutil::OnPostgres()) {
    // The server's listener drops what the agent cache holds once it
    // listens, which must not happen to what the fetches below put there:
    // the agent disabled by another process (by hand, announced as it
    // would) and refused proves it listens.
    ASSERT_EQ(code(off), 0);
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET enabled = false WHERE client_id = ?", {off.id}));
    ASSERT_TRUE(testdb::Exec(conn, "SELECT pg_notify(?, ?)",
                             {store::postgres::kChangeChannel,
                              std::string(store::postgres::kAgentChange) + ":another-process"}));
    ASSERT_TRUE(agenttest::WaitFor([&] { return code(off) == 403; }));
  } else {
    ASSERT_EQ(server.Admin("PUT", "/api/admin/clients/" + RowID(server, off.id), {{"enabled", false}})["code"], 0);
  }
  // Both agents fetch once before the lock is taken, so that they and the document are in memory;
  // the body is kept to compare with.
  auto first = server.Get("/api/client/rules", a.Headers());
  ASSERT_EQ(first.JSON()["code"], 0);
  ASSERT_EQ(code(off), 403);

  if (testutil::OnPostgres()) {
    ASSERT_TRUE(testdb::Exec(conn, "BEGIN"));
    // ACCESS EXCLUSIVE holds up plain reads of clients too; BEGIN IMMEDIATE on SQLite takes the
    // write lock and holds up writers.
    ASSERT_TRUE(testdb::Exec(conn, "LOCK TABLE clients IN ACCESS EXCLUSIVE MODE"));
  } else {
    ASSERT_TRUE(testdb::Exec(conn, "BEGIN IMMEDIATE"));
  }
  std::vector<std::thread> beats;
  for (int i = 0; i < 40; ++i) {
    beats.emplace_back(
        [&] { server.Send("POST", "/api/client/event", R"({"type":"info","message":"m"})", a.Headers()); });
  }
  // Every connection held: on PostgreSQL each of the pool's is a session
  // waiting for the lock; on SQLite a caller found none free (the server
  // says so).
  auto held = [&] {
    if (!testutil::OnPostgres()) return server.Stdout().find("[db] busy: all") != std::string::npos;
    auto side = testdb::DB::Open(server, 1);
    auto c = side->Acquire();
    auto waiting = testdb::QueryInt(c, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                       "AND wait_event_type = 'Lock'");
    // With fewer workers than pool connections not all connections can be taken at once, so the
    // smaller of the two limits is the number to reach.
    return waiting && *waiting >= int64_t(std::min<size_t>(http::ServerOptions{}.worker_threads,
                                                             store::postgres::Pool::kDefaultMaxConns));
  };
  bool saturated = agenttest::WaitFor(held, std::chrono::seconds(8));
  // Not an ASSERT: that would return with the threads still joinable, and destroying such a thread
  // ends the process.
  EXPECT_TRUE(saturated) << "the event reports never held every connection";

  auto start = std::chrono::steady_clock::now();
  auto during = server.Get("/api/client/rules", a.Headers());
  auto refused = server.Get("/api/client/rules", off.Headers());
  // Measured before the ROLLBACK: a fetch that needed a connection would be stuck behind the lock
  // this test itself holds.
  auto took = std::chrono::steady_clock::now() - start;
  // Frees the lock the reports wait for; joining first could wait for as long as the test holds
  // it.
  ASSERT_TRUE(testdb::Exec(conn, "ROLLBACK"));
  for (auto& t : beats) t.join();

  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(during.body, first.body);
  EXPECT_EQ(refused.JSON()["code"], 403);
}

}  // namespace
}  // namespace qor
