// The automatic-blocking check run after each stored log batch: threshold and
// window, only_block, lifetime, grace periods, which entries count as listed,
// and overlapping batches.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"

namespace qor {
namespace {

using agenttest::Agent;
using agenttest::Entries;
using testutil::ServerProcess;

class AutoBlock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    agent_ = agenttest::Register(*server_, "agent-ab");
    db_ = agenttest::OpenDB(*server_);
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete server_;
  }

  void Settings(bool enabled, int threshold, int block_min = 60, bool only_block = true, int window = 60) {
    Json body = {{"enabled", enabled}, {"threshold", threshold}, {"window_sec", window},
                 {"block_min", block_min}, {"only_block", only_block}};
    ASSERT_EQ(server_->Admin("PUT", "/api/admin/auto-block", body)["code"], 0);
    threshold_ = threshold;
  }
  static void Post(const Json& logs) { ASSERT_EQ(agenttest::PostLogs(*server_, agent_, logs)["code"], 0); }

  static std::vector<models::BlockedIP> Listed(const std::string& ip) {
    auto conn = db_->Acquire();
    auto rows = testdb::Select<models::BlockedIP>(conn, "WHERE ip = ? ORDER BY id", {ip});
    EXPECT_TRUE(rows.has_value()) << "the block list of " << ip << " could not be read";
    return rows.value_or(std::vector<models::BlockedIP>{});
  }

  // Returns once every batch posted before has been checked: checks run in
  // order, so a fresh address pushed over the threshold marks the point.
  void Drain() {
    std::string mark = "10.255.0." + std::to_string(++marks_);
    Post(agenttest::Entries(mark, threshold_));
    ASSERT_TRUE(agenttest::WaitFor([&] { return !Listed(mark).empty(); })) << "check of " << mark;
  }

  static ServerProcess* server_;
  static std::shared_ptr<testdb::DB> db_;
  static Agent agent_;
  static int marks_;
  int threshold_ = 50;
};
ServerProcess* AutoBlock::server_ = nullptr;
std::shared_ptr<testdb::DB> AutoBlock::db_;
Agent AutoBlock::agent_;
int AutoBlock::marks_ = 0;

// The checks run in order and read the settings as they run: once a marker
// posted behind the batch with blocking switched on is listed, the batch
// was checked, and unlisted only if it was checked while switched off. A
// check that the worker reached only after the switch (rare) lists the
// address; the round is then run again with a fresh one.
TEST_F(AutoBlock, DisabledNeverLists) {
  bool checkedWhileOff = false;
  for (int round = 1; round <= 5 && !checkedWhileOff; ++round) {
    const std::string ip = "10.0.1." + std::to_string(round);
    Settings(false, 3);
    Post(Entries(ip, 10));
    Settings(true, 3);
    Drain();
    checkedWhileOff = Listed(ip).empty();
  }
  EXPECT_TRUE(checkedWhileOff) << "every batch posted while switched off was listed";
}

TEST_F(AutoBlock, ThresholdWithinWindowOnlyBlock) {
  Settings(true, 5);
  Post(Entries("10.0.2.1", 4));
  Post(Entries("10.0.2.2", 10, "allow"));
  Json mixed = Entries("10.0.2.3", 4);
  for (const auto& e : Entries("10.0.2.3", 6, "allow")) mixed.push_back(e);
  Post(mixed);
  // The first record of an address need not be the one that qualifies it.
  Json allow_first = Entries("10.0.2.5", 1, "allow");
  for (const auto& e : Entries("10.0.2.5", 5)) allow_first.push_back(e);
  Post(allow_first);
  // Older records fall outside the window.
  {
    std::vector<models::AccessLog> old;
    for (int i = 0; i < 10; ++i) {
      old.push_back({.ClientID = agent_.id, .SourceIP = "10.0.2.4", .Action = "block",
                     .CreatedAt = Now() - std::chrono::seconds(61)});
    }
    auto conn = db_->Acquire();
    ASSERT_TRUE(testdb::InsertBatch(conn, old));
  }
  Post(Entries("10.0.2.4", 1));
  Drain();
  for (const char* ip : {"10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4"}) EXPECT_TRUE(Listed(ip).empty()) << ip;

  EXPECT_EQ(Listed("10.0.2.5").size(), 1u);

  Time before = Now();
  Post(Entries("10.0.2.1", 1));  // the fifth
  ASSERT_TRUE(agenttest::WaitFor([&] { return !Listed("10.0.2.1").empty(); }));
  auto e = Listed("10.0.2.1");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].AutoBlock);
  EXPECT_EQ(e[0].Reason, "自动封禁: 超过频率阈值");
  ASSERT_TRUE(e[0].ExpireAt.has_value());
  EXPECT_GE(*e[0].ExpireAt, before + std::chrono::minutes(60));
  EXPECT_LE(*e[0].ExpireAt, Now() + std::chrono::minutes(60));
  // The new entry reaches the agents at once.
  Json blocked = server_->Get("/api/client/rules", agent_.Headers()).JSON()["data"]["blocked_ips"];
  EXPECT_TRUE(std::any_of(blocked.begin(), blocked.end(), [](const Json& b) { return b["ip"] == "10.0.2.1"; }));

  // Counting every action: allow records count too, and an IPv6 source never does.
  Settings(true, 5, 0, false);
  Json logs = Entries("10.0.2.2", 1, "allow");
  logs.push_back(agenttest::Entry("2001:db8::5"));
  Post(logs);
  ASSERT_TRUE(agenttest::WaitFor([&] { return !Listed("10.0.2.2").empty(); }));
  e = Listed("10.0.2.2");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].ExpireAt.has_value()) << "block_min 0 lists for good";
}

TEST_F(AutoBlock, GraceAfterManualRemoval) {
  Settings(true, 3);
  Json made = server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.0.3.1"}});
  ASSERT_EQ(server_->Admin("DELETE", "/api/admin/blocked-ips/" + made["data"]["id"].dump())["code"], 0);
  Post(Entries("10.0.3.1", 10));
  Drain();
  EXPECT_TRUE(Listed("10.0.3.1").empty()) << "within the grace period";

  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE ip_unblock_graces SET until = ? WHERE ip = ?",
                         {Now() - std::chrono::seconds(1), "10.0.3.1"}));
  }
  Post(Entries("10.0.3.1", 1));
  EXPECT_TRUE(agenttest::WaitFor([&] { return Listed("10.0.3.1").size() == 1; })) << "grace over";
}

// Only entries in force count as listed: an address whose automatic entry
// has expired is listed again, one with an entry in force is not.
TEST_F(AutoBlock, ListedTestCountsEntriesInForce) {
  Settings(true, 3);
  {
    auto conn = db_->Acquire();
    models::BlockedIP expired{.IP = "10.0.4.1", .Reason = "自动封禁: 超过频率阈值", .AutoBlock = true,
                              .ExpireAt = Now() - std::chrono::seconds(1)};
    models::BlockedIP later{.IP = "10.0.4.2", .Reason = "r", .ExpireAt = Now() + std::chrono::hours(1)};
    ASSERT_TRUE(testdb::Insert(conn, expired));
    ASSERT_TRUE(testdb::Insert(conn, later));
  }
  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.0.4.3"}})["code"], 0);
  Post(Entries("10.0.4.1", 3));
  Post(Entries("10.0.4.2", 3));
  Post(Entries("10.0.4.3", 3));
  ASSERT_TRUE(agenttest::WaitFor([&] { return Listed("10.0.4.1").size() == 2; }));
  EXPECT_TRUE(Listed("10.0.4.1")[1].AutoBlock);
  Drain();
  EXPECT_EQ(Listed("10.0.4.2").size(), 1u);
  EXPECT_EQ(Listed("10.0.4.3").size(), 1u);
}

TEST_F(AutoBlock, OverlappingBatchesListOnce) {
  Settings(true, 5);
  std::vector<Agent> agents;
  for (int i = 0; i < 20; ++i) agents.push_back(agenttest::Register(*server_, "agent-ab-" + std::to_string(i)));
  std::vector<std::future<Json>> posts;
  for (const Agent& a : agents) {
    posts.push_back(std::async(std::launch::async, [&a] {
      return agenttest::PostLogs(*server_, a, agenttest::Entries("10.0.5.1", 6));
    }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get()["code"], 0);
  Drain();
  EXPECT_EQ(Listed("10.0.5.1").size(), 1u);
}

// A disabled agent's records are stored but never counted, neither in its
// own batches nor in another agent's.
TEST_F(AutoBlock, DisabledAgentsRecordsNeverCount) {
  Settings(true, 3);
  Agent off = agenttest::Register(*server_, "agent-ab-off");
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET enabled = ? WHERE client_id = ?", {false, off.id}));
  }
  ASSERT_EQ(agenttest::PostLogs(*server_, off, Entries("10.0.6.1", 10))["code"], 0);
  Post(Entries("10.0.6.1", 2));
  Drain();
  EXPECT_TRUE(Listed("10.0.6.1").empty());
  {
    auto conn = db_->Acquire();
    EXPECT_EQ(testdb::QueryInt(conn, "SELECT count(*) FROM access_logs WHERE source_ip = '10.0.6.1'").value_or(-1), 12)
        << "stored all the same";
  }
  Post(Entries("10.0.6.1", 1));  // the enabled agent's third
  EXPECT_TRUE(agenttest::WaitFor([&] { return Listed("10.0.6.1").size() == 1; }));
}

// Loopback addresses and the host's own are never listed, in any form an
// agent may write them.
TEST_F(AutoBlock, NeverListsLoopbackOrOwnAddresses) {
  Settings(true, 3);
  std::vector<std::string> never = {"127.0.0.1", "127.1.2.3", " 127.0.0.1 ", "::ffff:127.0.0.1"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    never.push_back(text);
  }
  ::freeifaddrs(list);
  for (const auto& ip : never) Post(Entries(ip, 5));
  Drain();
  for (const auto& ip : never) EXPECT_TRUE(Listed(ip).empty()) << ip;
}

}  // namespace
}  // namespace qor
