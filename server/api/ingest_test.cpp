// Access-log ingestion: what is stored, what is refused, and what is dropped.

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"
#include "server/api/logrows_test.h"
#include "server/http/test_client.h"

namespace qor {
namespace {

using agenttest::Agent;
using testutil::ServerProcess;

class Ingest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    agent_ = agenttest::Register(*server_, "agent-i");
    db_ = agenttest::OpenDB(*server_);
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete server_;
  }

  static Json Post(const std::string& body, const Agent& a = agent_) {
    return server_->Send("POST", "/api/client/logs", body, a.Headers()).JSON();
  }
  static std::vector<models::AccessLog> Stored(const std::string& where = "", const db::Params& params = {}) {
    auto conn = db_->Acquire();
    auto rows = testdb::Select<models::AccessLog>(conn, where + " ORDER BY id", params);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<models::AccessLog>{});
  }

  static ServerProcess* server_;
  static std::shared_ptr<testdb::DB> db_;
  static Agent agent_;
};
ServerProcess* Ingest::server_ = nullptr;
std::shared_ptr<testdb::DB> Ingest::db_;
Agent Ingest::agent_;

TEST_F(Ingest, Refusals) {
  struct Case {
    const char* name;
    std::string body;
  } bad[] = {
      {"empty body", ""},
      {"malformed", "{"},
      {"array body", "[]"},
      {"logs not a list", R"({"logs":{}})"},
      {"entry not an object", R"({"logs":[1]})"},
      {"port as text", R"({"logs":[{"source_ip":"1.1.1.1","dest_port":"80"}]})"},
      {"fractional bytes", R"({"logs":[{"source_ip":"1.1.1.1","bytes":1.5}]})"},
      {"negative rule id", R"({"logs":[{"source_ip":"1.1.1.1","rule_id":-1}]})"},
      {"address as number", R"({"logs":[{"source_ip":5}]})"},
      {"bad entry after good ones", R"({"logs":[{"source_ip":"1.1.1.1"},{"action":false}]})"},
      {"member holding an object", R"({"logs":[{"source_ip":{"a":"1.1.1.1"}}]})"},
      {"entry that is a list", R"({"logs":[{"source_ip":"1.1.1.1"},["1.1.1.1"]]})"},
      {"repeated logs, the last not a list", R"({"logs":[{"source_ip":"1.1.1.1"}],"logs":5})"},
  };
  for (const auto& c : bad) {
    auto res = server_->Send("POST", "/api/client/logs", c.body, agent_.Headers());
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, R"({"code":400,"message":"参数错误"})") << c.name;
  }
  EXPECT_EQ(Post(R"({"logs":[{"source_ip":"1.1.1.1"}]})", Agent{"agent-i", "wrong"}),
            Json::parse(R"({"code":401,"message":"客户端未注册"})"));
  EXPECT_EQ(Post("{", Agent{"nobody", "t"})["code"], 401) << "the agent is looked up first";
  // Refused before the body is read: the answer comes while only the header
  // of a large body has been sent, and the connection closes.
  struct Early {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  } early[] = {
      {"unknown agent", "X-Client-ID: nobody\r\nX-Client-Token: t\r\n", 200,
       R"({"code":401,"message":"客户端未注册"})"},
      {"known agent, wrong token", "X-Client-ID: " + agent_.id + "\r\nX-Client-Token: wrong\r\n", 200,
       R"({"code":401,"message":"客户端未注册"})"},
      {"no agent headers", "", 401, R"({"code":401,"message":"客户端认证失败"})"},
  };
  for (const auto& c : early) {
    http::testing::RawConn conn(static_cast<uint16_t>(server_->port()));
    ASSERT_TRUE(conn.Send("POST /api/client/logs HTTP/1.1\r\nHost: t\r\n" + c.headers +
                          "Content-Length: 8000000\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  EXPECT_TRUE(Stored().empty()) << "nothing of a refused request is stored";

  for (const char* body : {R"({"logs":[]})", "{}", R"({"logs":null})", "null"}) {
    auto res = server_->Send("POST", "/api/client/logs", body, agent_.Headers());
    EXPECT_EQ(res.body, R"({"code":0,"message":"ok"})") << body;
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Ingest, StoresIPv4EntriesAsSent) {
  Json full = {{"source_ip", "203.0.113.7"}, {"dest_port", 443},   {"protocol", "tcp"},   {"user_agent", "curl/8"},
               {"path", "/x?y=1"},          {"country", "中国"},   {"province", "广东"},  {"city", "深圳"},
               {"district", "南山"},        {"action", "block"},   {"rule_id", 42},       {"rule_name", "r42"},
               {"bytes", 1234},             {"unknown", "ignored"}};
  Json logs = Json::array({full, {{"source_ip", "2001:db8::1"}, {"action", "block"}}, {{"source_ip", " 1.2.3.4 "}},
                           {{"source_ip", ""}}, nullptr, {{"source_ip", "1.2.3.4", }, {"dest_port", nullptr}}});
  Time before = Now();
  EXPECT_EQ(Post(Dump(Json{{"logs", logs}})), Json::parse(R"({"code":0,"message":"ok"})"));
  auto rows = Stored("WHERE client_id = ?", {agent_.id});
  ASSERT_EQ(rows.size(), 3u);
  const auto& r = rows[0];
  EXPECT_EQ(r.SourceIP, "203.0.113.7");
  EXPECT_EQ(r.DestPort, 443);
  EXPECT_EQ(r.Protocol, "tcp");
  EXPECT_EQ(r.UserAgent, "curl/8");
  EXPECT_EQ(r.Path, "/x?y=1");
  EXPECT_EQ(r.Country + r.Province + r.City + r.District, "中国广东深圳南山");
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.RuleID, 42u);
  EXPECT_EQ(r.RuleName, "r42");
  EXPECT_EQ(r.Bytes, 1234);
  EXPECT_GE(r.CreatedAt, before);
  EXPECT_LE(r.CreatedAt, Now());
  EXPECT_EQ(rows[1].SourceIP, " 1.2.3.4 ") << "blanks kept";
  EXPECT_EQ(rows[2].SourceIP, "1.2.3.4");
  EXPECT_EQ(rows[2].DestPort, 0);

  // Repeated keys count with their last value, in the body and in an entry;
  // unknown members may hold anything.
  Agent twice = agenttest::Register(*server_, "agent-twice");
  auto res = server_->Send(
      "POST", "/api/client/logs",
      R"({"logs":[{"source_ip":"9.9.9.1"}],"x":{"logs":[1]},"logs":[{"source_ip":"bad","source_ip":"9.9.9.2",)"
      R"("bytes":1.5,"bytes":null,"extra":[{"a":[]}]},null]})",
      twice.Headers());
  EXPECT_EQ(res.body, R"({"code":0,"message":"ok"})");
  auto last = Stored("WHERE client_id = ?", {twice.id});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].SourceIP, "9.9.9.2");
  EXPECT_EQ(last[0].Bytes, 0);

  // A disabled agent still reports.
  Agent off = agenttest::Register(*server_, "agent-off");
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET enabled = false WHERE client_id = ?", {off.id}));
  }
  EXPECT_EQ(agenttest::PostLogs(*server_, off, agenttest::Entries("5.5.5.5", 2))["code"], 0);
  EXPECT_EQ(Stored("WHERE client_id = ?", {off.id}).size(), 2u);
}

// What one batch makes is bounded by entries and by text, not only by bytes:
// texts are cut to their columns (never inside a character), an address
// longer than its column is no address, and a batch of more entries than
// the bound is refused whole.
TEST_F(Ingest, BatchBounds) {
  Agent a = agenttest::Register(*server_, "agent-bounds");
  std::string ua = std::string(511, 'u') + "中";  // the character would straddle 512
  Json logs = Json::array({{{"source_ip", "7.7.7.7"},
                            {"user_agent", ua},
                            {"path", std::string(300, 'p')},
                            {"protocol", std::string(20, 't')},
                            {"action", "block" + std::string(20, 'x')},
                            {"rule_name", std::string(200, 'r')},
                            {"country", std::string(70, 'c')},
                            {"province", std::string(70, 'p')},
                            {"city", std::string(70, 'c')},
                            {"district", std::string(70, 'd')}},
                           {{"source_ip", std::string(57, ' ') + "7.7.7.8"}},
                           {{"source_ip", std::string(58, ' ') + "7.7.7.9"}}});
  EXPECT_EQ(agenttest::PostLogs(*server_, a, logs)["code"], 0);
  auto rows = Stored("WHERE client_id = ?", {a.id});
  ASSERT_EQ(rows.size(), 2u) << "the address of 65 bytes is dropped";
  EXPECT_EQ(rows[0].UserAgent, std::string(511, 'u'));
  EXPECT_EQ(rows[0].Path.size(), 256u);
  EXPECT_EQ(rows[0].Protocol.size(), 16u);
  EXPECT_EQ(rows[0].Action, "block" + std::string(11, 'x'));
  EXPECT_EQ(rows[0].RuleName.size(), 128u);
  EXPECT_EQ(rows[0].Country.size() + rows[0].Province.size() + rows[0].City.size() + rows[0].District.size(), 256u);
  EXPECT_EQ(rows[1].SourceIP, std::string(57, ' ') + "7.7.7.8");

  // 50,000 entries are taken, one more refuses the batch, also when the
  // entries past the bound are ones that would be dropped.
  std::string many = "{\"logs\":[";
  for (int i = 0; i < 50'000; ++i) many += (i ? ",{\"source_ip\":\"8.8.8.8\"}" : "{\"source_ip\":\"8.8.8.8\"}");
  Agent b = agenttest::Register(*server_, "agent-many");
  for (const char* extra : {",{\"source_ip\":\"8.8.8.8\"}", ",null", ",{}"}) {
    auto res = server_->Send("POST", "/api/client/logs", many + extra + "]}", b.Headers());
    EXPECT_EQ(res.body, R"({"code":400,"message":"参数错误"})") << extra;
  }
  EXPECT_TRUE(Stored("WHERE client_id = ?", {b.id}).empty());
  auto res = server_->Send("POST", "/api/client/logs", many + "]}", b.Headers());
  EXPECT_EQ(res.body, R"({"code":0,"message":"ok"})");
  auto conn = db_->Acquire();
  EXPECT_EQ(testdb::QueryInt(conn, "SELECT count(*) FROM access_logs WHERE client_id = ?", {b.id}).value_or(-1), 50'000);
}

// One agent has at most two batches in flight: a third is answered code 429
// at once, before its body is read, while its heartbeat and other agents'
// batches go on; a place comes back once its batch is answered.
TEST_F(Ingest, BatchesInFlightPerAgent) {
  Agent flood = agenttest::Register(*server_, "agent-flood");
  Agent other = agenttest::Register(*server_, "agent-beside");
  const std::string body = Dump(Json{{"logs", agenttest::Entries("4.4.4.4", 3)}});
  // Two batches whose bodies are held back: each holds its place from the
  // moment the server asks for its body.
  std::vector<std::unique_ptr<http::testing::RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    auto& c = held.emplace_back(std::make_unique<http::testing::RawConn>(server_->port()));
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->Send("POST /api/client/logs HTTP/1.1\r\nHost: t\r\nX-Client-ID: " + flood.id +
                        "\r\nX-Client-Token: " + flood.token + "\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    auto go = c->Read();
    ASSERT_TRUE(go);
    ASSERT_EQ(go->status, 100);
  }
  auto third = server_->Send("POST", "/api/client/logs", body, flood.Headers());
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, R"({"code":429,"message":"请求过多，请稍后重试"})");
  EXPECT_EQ(server_->Send("POST", "/api/client/heartbeat", "", flood.Headers()).JSON()["code"], 0);
  EXPECT_EQ(agenttest::PostLogs(*server_, other, agenttest::Entries("4.4.4.5", 3))["code"], 0);

  ASSERT_TRUE(held[0]->Send(body));
  auto answer = held[0]->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"code":0,"message":"ok"})");
  held[0].reset();
  // Its place comes back once the server has finished writing the answer,
  // which may be a moment after the agent has read it.
  EXPECT_TRUE(agenttest::WaitFor(
      [&] { return agenttest::PostLogs(*server_, flood, agenttest::Entries("4.4.4.4", 3))["code"] == 0; }));
  // A batch whose sender goes away gives its place back too.
  held[1]->Reset();
  EXPECT_TRUE(agenttest::WaitFor([&] {
    std::vector<std::future<Json>> two;
    for (int i = 0; i < 2; ++i) {
      two.push_back(std::async(std::launch::async, [&] {
        return agenttest::PostLogs(*server_, flood, agenttest::Entries("4.4.4.4", 1));
      }));
    }
    bool both = true;
    for (auto& f : two) both = f.get()["code"] == 0 && both;
    return both;
  }));
}

TEST_F(Ingest, LargeBatchIsOneTransaction) {
  Agent big = agenttest::Register(*server_, "agent-big");
  Json logs = Json::array();
  for (int i = 0; i < 250; ++i) logs.push_back({{"source_ip", "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200)}, {"bytes", i}});
  EXPECT_EQ(agenttest::PostLogs(*server_, big, logs)["code"], 0);
  auto rows = Stored("WHERE client_id = ?", {big.id});
  ASSERT_EQ(rows.size(), 250u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Bytes, int64_t(i)) << "order kept";
    EXPECT_EQ(rows[i].ID, rows[0].ID + i) << "consecutive ids";
    EXPECT_EQ(rows[i].CreatedAt, rows[0].CreatedAt) << "one receipt time";
  }
}

// Batches posted at the same time may share a transaction; each keeps its own
// order, consecutive ids and receipt time, and the summaries count every one.
TEST_F(Ingest, ConcurrentBatchesStayWholeAndCounted) {
  constexpr int kAgents = 8, kBatches = 15, kRows = 40;
  std::vector<Agent> agents;
  for (int a = 0; a < kAgents; ++a) agents.push_back(agenttest::Register(*server_, "agent-c" + std::to_string(a)));
  std::vector<std::thread> posters;
  for (int a = 0; a < kAgents; ++a) {
    posters.emplace_back([&, a] {
      for (int b = 0; b < kBatches; ++b) {
        Json logs = Json::array();
        for (int i = 0; i < kRows; ++i) {
          logs.push_back({{"source_ip", "10.9." + std::to_string(a) + "." + std::to_string(i % 7)},
                          {"action", i % 3 ? "allow" : "block"},
                          {"bytes", b * kRows + i}});
        }
        EXPECT_EQ(agenttest::PostLogs(*server_, agents[a], logs)["code"], 0);
      }
    });
  }
  for (auto& t : posters) t.join();

  for (const auto& agent : agents) {
    auto rows = Stored("WHERE client_id = ?", {agent.id});
    ASSERT_EQ(rows.size(), size_t(kBatches * kRows)) << agent.id;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Bytes, int64_t(i)) << "batches in order, rows in order";
      if (i % kRows) {
        EXPECT_EQ(rows[i].ID, rows[i - 1].ID + 1) << "a batch's ids are consecutive";
        EXPECT_EQ(rows[i].CreatedAt, rows[i - 1].CreatedAt) << "one receipt time per batch";
      }
    }
  }
  logtest::ExpectSummariesExact(*server_);
}

// A record written beside the running server (the sqlite3 shell, a restored
// tool) reaches the summaries with the server's next batch: the batch does
// not cover it up by moving the summaries' mark past it.
TEST_F(Ingest, RecordWrittenBesideJoinsTheSummariesWithTheNextBatch) {
  QOR_SQLITE_ONLY("a record written into the SQLite file beside the server");
  Agent a = agenttest::Register(*server_, "agent-beside");
  EXPECT_EQ(agenttest::PostLogs(*server_, a, agenttest::Entries("6.6.6.1", 3))["code"], 0);
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(testdb::Exec(conn,
                             "INSERT INTO access_logs (client_id, source_ip, action, user_agent, path, created_at) "
                             "VALUES ('shell', '6.6.6.9', 'block', 'ua-beside', '/beside', ?)",
                             {FormatStored(Now())}));
  }
  EXPECT_EQ(agenttest::PostLogs(*server_, a, agenttest::Entries("6.6.6.1", 2))["code"], 0);
  logtest::ExpectSummariesExact(*server_);
  EXPECT_EQ(server_->Admin("GET", "/api/admin/logs?ip=6.6.6.9")["data"]["total"], 1);
}

// A batch that fails to store takes nothing of the batches that shared its
// transaction with it: they are stored once, and it not at all.
TEST_F(Ingest, FailingBatchSparesItsGroup) {
  {
    auto conn = db_->Acquire();
    if (testutil::OnPostgres()) {
      ASSERT_TRUE(testdb::Exec(conn, "CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS "
                                     "'BEGIN IF NEW.path = ''/boom'' THEN RAISE EXCEPTION ''refused''; END IF; "
                                     "RETURN NEW; END'"));
      ASSERT_TRUE(testdb::Exec(conn, "CREATE TRIGGER refuse_boom BEFORE INSERT ON access_logs "
                                     "FOR EACH ROW EXECUTE FUNCTION refuse_boom()"));
    } else {
      ASSERT_TRUE(testdb::Exec(conn, "CREATE TRIGGER refuse_boom BEFORE INSERT ON access_logs WHEN NEW.path = '/boom' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
  }
  constexpr int kAgents = 8, kBatches = 10;
  std::vector<Agent> agents;
  for (int a = 0; a < kAgents; ++a) agents.push_back(agenttest::Register(*server_, "agent-f" + std::to_string(a)));
  std::vector<std::thread> posters;
  for (int a = 0; a < kAgents; ++a) {
    posters.emplace_back([&, a] {
      for (int b = 0; b < kBatches; ++b) {
        Json logs = Json::array();
        const bool refused = (a + b) % 3 == 0;
        for (int i = 0; i < 20; ++i) {
          logs.push_back({{"source_ip", "10.8." + std::to_string(a) + ".1"}, {"bytes", b},
                          {"path", refused && i == 19 ? "/boom" : "/"}});
        }
        EXPECT_EQ(agenttest::PostLogs(*server_, agents[a], logs)["code"], refused ? 500 : 0);
      }
    });
  }
  for (auto& t : posters) t.join();
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(testdb::Exec(conn, "DROP TRIGGER refuse_boom" + std::string(testutil::OnPostgres() ? " ON access_logs" : "")));
  }

  for (int a = 0; a < kAgents; ++a) {
    std::multiset<int64_t> batches;
    for (const auto& row : Stored("WHERE client_id = ?", {agents[a].id})) batches.insert(row.Bytes);
    std::multiset<int64_t> want;
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < 20 && (a + b) % 3 != 0; ++i) want.insert(b);
    }
    EXPECT_EQ(batches, want) << agents[a].id;
  }
  logtest::ExpectSummariesExact(*server_);
}

}  // namespace
}  // namespace qor
