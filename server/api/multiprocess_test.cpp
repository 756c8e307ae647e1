// Two qor-server processes on one PostgreSQL database behave as one server:
// a command is handed out once, an address is listed once by automatic
// blocking, and a policy or agent change made through one reaches agents
// polling the other within a second.

#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using agenttest::Agent;
using testutil::ServerProcess;

// Two servers on the database of the first one's folder.
class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_POSTGRES_ONLY();
    a_ = std::make_unique<ServerProcess>();
    ServerProcess::Options opts;
    opts.dsn = a_->DSN();
    b_ = std::make_unique<ServerProcess>(opts);
    ASSERT_TRUE(a_->Start()) << a_->Stderr();
    ASSERT_TRUE(b_->Start()) << b_->Stderr();
  }

  std::unique_ptr<ServerProcess> a_, b_;
};

TEST_F(TwoServers, EachCommandIsHandedOutOnce) {
  Agent agent = agenttest::Register(*a_, "shared-agent");
  Json clients = a_->Admin("GET", "/api/admin/clients")["data"];
  ASSERT_EQ(clients.size(), 1u) << clients;
  std::string trigger = "/api/admin/clients/" + std::to_string(clients[0]["id"].get<uint64_t>()) + "/trigger-update";

  std::set<std::string> queued;
  std::multiset<std::string> delivered;
  for (int round = 0; round < 60; ++round) {
    // Queued through either server, taken through both at the same moment.
    Json res = (round % 2 ? *a_ : *b_).Admin("POST", trigger);
    ASSERT_EQ(res["code"], 0) << res;
    queued.insert(res["data"]["command_id"].get<std::string>());
    Json answers[2];
    std::latch go(2);
    auto beat = [&](int i, const ServerProcess* s) {
      go.arrive_and_wait();
      answers[i] = s->Send("POST", "/api/client/heartbeat", "{}", agent.Headers()).JSON();
    };
    std::thread t0(beat, 0, a_.get()), t1(beat, 1, b_.get());
    t0.join();
    t1.join();
    for (const auto& answer : answers) {
      ASSERT_EQ(answer["code"], 0) << answer;
      for (const auto& c : answer["data"]["commands"]) delivered.insert(c["id"].get<std::string>());
    }
    ASSERT_EQ(delivered.size(), queued.size()) << "round " << round << ": " << answers[0] << " / " << answers[1];
  }
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), queued);
}

TEST_F(TwoServers, AnAddressIsListedOnceByAutomaticBlocking) {
  Json settings = {{"enabled", true}, {"threshold", 5}, {"window_sec", 600}, {"block_min", 60}, {"only_block", true}};
  ASSERT_EQ(a_->Admin("PUT", "/api/admin/auto-block", settings)["code"], 0);
  Agent agent = agenttest::Register(*a_, "flood-agent");

  // Every address goes over the threshold through both servers at once,
  // batch after batch.
  std::vector<std::string> ips;
  for (int i = 1; i <= 20; ++i) ips.push_back("198.51.100." + std::to_string(i));
  auto flood = [&](const ServerProcess* s) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& ip : ips) EXPECT_EQ(agenttest::PostLogs(*s, agent, agenttest::Entries(ip, 6))["code"], 0);
    }
  };
  std::thread ta(flood, a_.get()), tb(flood, b_.get());
  ta.join();
  tb.join();

  auto listed = [&] {
    std::map<std::string, int> n;
    Json list = a_->Admin("GET", "/api/admin/blocked-ips")["data"];
    for (const auto& e : list) ++n[e["ip"].get<std::string>()];
    return n;
  };
  ASSERT_TRUE(agenttest::WaitFor([&] { return listed().size() == ips.size(); }, std::chrono::seconds(15)));
  // Each server's checks run in order: once a marker address posted to each
  // is listed, neither checker holds anything of the flood.
  const std::string markers[] = {"198.51.100.201", "198.51.100.202"};
  EXPECT_EQ(agenttest::PostLogs(*a_, agent, agenttest::Entries(markers[0], 6))["code"], 0);
  EXPECT_EQ(agenttest::PostLogs(*b_, agent, agenttest::Entries(markers[1], 6))["code"], 0);
  ASSERT_TRUE(agenttest::WaitFor([&] { return listed().size() == ips.size() + 2; }, std::chrono::seconds(15)));
  for (const auto& [ip, n] : listed()) EXPECT_EQ(n, 1) << ip;
}

TEST_F(TwoServers, PolicyChangeReachesTheOtherServerWithinASecond) {
  Agent agent = agenttest::Register(*a_, "policy-agent");
  auto rules = [&] {
    std::set<std::string> names;
    Json doc = b_->Get("/api/client/rules", agent.Headers()).JSON();
    for (const auto& r : doc["data"]["rules"]) names.insert(r["name"].get<std::string>());
    return names;
  };
  for (int i = 0; i < 3; ++i) {
    std::string name = "from-a-" + std::to_string(i);
    EXPECT_FALSE(rules().contains(name));  // b's document is built and cached
    Json rule = {{"name", name}, {"type", "ua_block"}, {"pattern", "*bot" + std::to_string(i) + "*"}, {"action", "drop"}};
    ASSERT_EQ(a_->Admin("POST", "/api/admin/rules", rule)["code"], 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(agenttest::WaitFor([&] { return rules().contains(name); }, std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << name;
  }
}

// What one server remembers of an agent's credentials gives way to another
// server's change of the agent.
TEST_F(TwoServers, DisablingOrDeletingAnAgentReachesTheOtherServerWithinASecond) {
  Agent agent = agenttest::Register(*a_, "watched-agent");
  auto fetch = [&] { return b_->Get("/api/client/rules", agent.Headers()).JSON()["code"]; };
  ASSERT_EQ(fetch(), 0);  // b has confirmed the credentials
  ASSERT_EQ(fetch(), 0);
  std::string path = "/api/admin/clients/" + std::to_string(a_->Admin("GET", "/api/admin/clients")["data"][0]["id"].get<uint64_t>());

  ASSERT_EQ(a_->Admin("PUT", path, {{"enabled", false}})["code"], 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agenttest::WaitFor([&] { return fetch() == 403; }, std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  ASSERT_EQ(a_->Admin("PUT", path, {{"enabled", true}})["code"], 0);
  ASSERT_TRUE(agenttest::WaitFor([&] { return fetch() == 0; }, std::chrono::seconds(3)));
  ASSERT_EQ(a_->Admin("DELETE", path)["code"], 0);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agenttest::WaitFor([&] { return fetch() == 401; }, std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// A fetch waiting on one server is answered when the block list changes
// through the other, within the second the listener takes.
TEST_F(TwoServers, ChangeThroughOneWakesFetchesWaitingOnTheOther) {
  Agent agent = agenttest::Register(*a_, "waiting-agent");
  auto fetch = [&](const std::string& tag, const std::string& query) {
    std::vector<std::string> extra;
    if (!tag.empty()) extra.push_back("If-None-Match: " + tag);
    return b_->Get("/api/client/rules" + query, agent.Headers(extra));
  };
  std::string tag = fetch("", "").Header("etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(a_->Get("/api/client/rules", agent.Headers()).Header("etag"), tag);

  auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return fetch(tag, "?wait=30"); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(a_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "198.18.9.9"}})["code"], 0);
  testutil::HttpResult got = waiting.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("198.18.9.9"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qor
