// The allowlist API and its effects, against the real server over loopback:
// entries for every agent or one, with expiry; the automatic blocks a new
// entry lifts; the block-list creates it refuses; the automatic check it
// holds back; the policy document each agent receives; who made each entry.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"

namespace qor {
namespace {

using agenttest::Agent;
using namespace std::chrono_literals;

class AllowList : public agenttest::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer({});
    a_ = agenttest::Register(*server_, "allow-a");
    b_ = agenttest::Register(*server_, "allow-b");
  }

  void SetUp() override {
    auto conn = Conn();
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM blocked_ips"));
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM allowed_ips"));
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM auto_block_configs"));
  }

  static Json Allow(const Json& body) { return server_->Admin("POST", "/api/admin/allowed-ips", body); }
  static Json Listed() { return server_->Admin("GET", "/api/admin/allowed-ips")["data"]; }
  static Json Policy(const Agent& a) { return server_->Get("/api/client/rules", a.Headers()).JSON(); }

  static std::vector<std::string> IPs(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["ip"]);
    return out;
  }

  static void StoreBlocked(const std::string& ip, bool automatic) {
    auto conn = Conn();
    models::BlockedIP b{.IP = ip, .Reason = "r", .AutoBlock = automatic};
    ASSERT_TRUE(testdb::Insert(conn, b));
  }

  static std::vector<std::string> StoredBlocked() {
    auto conn = Conn();
    auto rows = testdb::Select<models::BlockedIP>(conn, "ORDER BY id");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<models::BlockedIP>{})) out.push_back(r.IP);
    return out;
  }

  static inline Agent a_, b_;
};

TEST_F(AllowList, CreateListDelete) {
  Json made = Allow({{"ip", " 10.0.0.0/8 "}, {"reason", "office"}, {"created_by", "mallory"}, {"id", 99}});
  ASSERT_EQ(made["code"], 0) << made.dump();
  EXPECT_EQ(made["message"], "ok");
  const Json& e = made["data"];
  EXPECT_EQ(e["ip"], "10.0.0.0/8");
  EXPECT_EQ(e["reason"], "office");
  EXPECT_EQ(e["global"], true);
  EXPECT_EQ(e["client_id"], "");
  EXPECT_TRUE(e["expire_at"].is_null());
  EXPECT_EQ(e["created_by"], "admin");
  EXPECT_NE(e["id"], 99);
  EXPECT_EQ(e["removed_blocks"], 0);

  std::string later = FormatRFC3339(Now() + 1h);
  Json own = Allow({{"ip", "192.0.2.7"}, {"global", false}, {"client_id", a_.id}, {"expire_at", later}});
  ASSERT_EQ(own["code"], 0) << own.dump();
  EXPECT_EQ(own["data"]["global"], false);
  EXPECT_EQ(own["data"]["client_id"], a_.id);

  // Newest first; an expired entry is no longer listed.
  auto conn = Conn();
  models::AllowedIP old{.IP = "198.51.100.1", .ExpireAt = Now() - 1s};
  ASSERT_TRUE(testdb::Insert(conn, old));
  EXPECT_EQ(IPs(Listed()), (std::vector<std::string>{"192.0.2.7", "10.0.0.0/8"}));

  std::string path = "/api/admin/allowed-ips/" + std::to_string(e["id"].get<uint64_t>());
  Json del = server_->Admin("DELETE", path);
  EXPECT_EQ(del["code"], 0);
  EXPECT_EQ(del["message"], "删除成功");
  Json again = server_->Admin("DELETE", path);
  EXPECT_EQ(again["code"], 404);
  EXPECT_EQ(again["message"], "记录不存在");
  EXPECT_EQ(server_->Admin("DELETE", "/api/admin/allowed-ips/abc")["code"], 404);
  EXPECT_EQ(IPs(Listed()), (std::vector<std::string>{"192.0.2.7"}));
}

TEST_F(AllowList, CreateRefusesBadInput) {
  struct Case {
    Json body;
    std::string message;
  } cases[] = {
      {Json{{"reason", "x"}}, "IP 不能为空"},
      {Json{{"ip", "10.0.0"}}, "仅支持 IPv4 或 IPv4 网段"},
      {Json{{"ip", "1.2.3.4/33"}}, "仅支持 IPv4 或 IPv4 网段"},
      {Json{{"ip", "2001:db8::1"}}, "仅支持 IPv4 或 IPv4 网段"},
      {Json{{"ip", "1.2.3.4"}, {"global", false}}, "请选择客户端"},
      {Json{{"ip", "1.2.3.4"}, {"expire_at", FormatRFC3339(Now() - 1min)}}, "过期时间必须晚于当前时间"},
      {Json{{"ip", 5}}, "参数错误"},
  };
  for (const auto& c : cases) {
    Json res = Allow(c.body);
    EXPECT_EQ(res["code"], 400) << c.body.dump();
    EXPECT_EQ(res["message"], c.message) << c.body.dump();
  }
  EXPECT_TRUE(Listed().empty());
}

// A global entry lifts the automatic blocks it covers, and only those; one
// agent's entry lifts none. Block-list creates of covered addresses are
// refused while a global entry is in force.
TEST_F(AllowList, GlobalEntryLiftsAndRefusesBlocks) {
  StoreBlocked("10.1.2.3", true);
  StoreBlocked("10.9.9.9", true);
  StoreBlocked("10.1.2.4", false);
  StoreBlocked("11.0.0.1", true);

  Json own = Allow({{"ip", "10.0.0.0/8"}, {"global", false}, {"client_id", a_.id}});
  EXPECT_EQ(own["data"]["removed_blocks"], 0);
  EXPECT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.5.5.5"}})["code"], 0);

  Json made = Allow({{"ip", "10.0.0.0/8"}});
  EXPECT_EQ(made["data"]["removed_blocks"], 2);
  EXPECT_EQ(made["message"], "已解除 2 条自动封禁");
  EXPECT_EQ(StoredBlocked(), (std::vector<std::string>{"10.1.2.4", "11.0.0.1", "10.5.5.5"}));

  for (std::string ip : {"10.7.7.7", "10.2.0.0/16", "0.0.0.0/0x"}) {
    Json res = server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", ip}});
    if (ip == "0.0.0.0/0x") {
      EXPECT_EQ(res["message"], "仅支持 IPv4 或 IPv4 网段");
      continue;
    }
    EXPECT_EQ(res["code"], 400) << ip;
    EXPECT_EQ(res["message"], "该 IP 在白名单中") << ip;
  }
  // A wider network than the entry is not covered by it.
  EXPECT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "10.0.0.0/7"}})["code"], 0);
}

// Agents receive the entries in force for them as {expire_at, ip} ahead of
// the rest; a server without any answers the document without the key.
TEST_F(AllowList, PolicyDocumentPerAgent) {
  std::string before = server_->Get("/api/client/rules", a_.Headers()).body;
  EXPECT_TRUE(before.starts_with(R"({"code":0,"message":"ok","data":{"block_page":)")) << before;

  std::string later = FormatRFC3339(Now() + 1h);
  ASSERT_EQ(Allow({{"ip", "192.0.2.1"}})["code"], 0);
  ASSERT_EQ(Allow({{"ip", "192.0.2.2"}, {"global", false}, {"client_id", b_.id}, {"expire_at", later}})["code"], 0);
  auto conn = Conn();
  models::AllowedIP gone{.IP = "192.0.2.3", .Global = true, .ExpireAt = Now() - 1s};
  ASSERT_TRUE(testdb::Insert(conn, gone));

  Json a = Policy(a_)["data"];
  Json b = Policy(b_)["data"];
  EXPECT_EQ(a["allowed_ips"], Json::parse(R"([{"expire_at":null,"ip":"192.0.2.1"}])"));
  ASSERT_EQ(b["allowed_ips"].size(), 2u) << b.dump();
  EXPECT_EQ(b["allowed_ips"][1]["ip"], "192.0.2.2");
  EXPECT_EQ(ParseRFC3339(b["allowed_ips"][1]["expire_at"].get<std::string>()), ParseRFC3339(later));
  std::string text = server_->Get("/api/client/rules", a_.Headers()).body;
  EXPECT_TRUE(text.starts_with(R"({"code":0,"message":"ok","data":{"allowed_ips":[{"expire_at":null,"ip":"192.0.2.1"}],"block_page":)"))
      << text;
}

// The automatic check never lists a covered address; the entries it makes
// name the threshold that fired, manual ones the administrator, and only the
// console's ?detail=1 listing shows it.
TEST_F(AllowList, AutomaticBlockingAndWhoMadeEntries) {
  ASSERT_EQ(Allow({{"ip", "172.16.0.0/12"}})["code"], 0);
  Json settings = {{"enabled", true}, {"threshold", 3}, {"window_sec", 60}, {"block_min", 60}, {"only_block", true}};
  ASSERT_EQ(server_->Admin("PUT", "/api/admin/auto-block", settings)["code"], 0);
  ASSERT_EQ(agenttest::PostLogs(*server_, a_, agenttest::Entries("172.16.5.5", 5))["code"], 0);
  ASSERT_EQ(agenttest::PostLogs(*server_, a_, agenttest::Entries("198.18.0.9", 5))["code"], 0);
  // Checks run in order: once the second address is listed, the first was checked.
  ASSERT_TRUE(agenttest::WaitFor([] { return StoredBlocked().size() == 1; }));
  EXPECT_EQ(StoredBlocked(), std::vector<std::string>{"198.18.0.9"});

  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "203.0.113.9"}})["code"], 0);
  Json plain = server_->Admin("GET", "/api/admin/blocked-ips")["data"];
  for (const auto& e : plain) EXPECT_FALSE(e.contains("created_by")) << e.dump();
  Json detail = server_->Admin("GET", "/api/admin/blocked-ips?detail=1")["data"];
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["created_by"], "admin");
  EXPECT_EQ(detail[1]["created_by"], "自动封禁 (阈值 3 次/60 秒, 仅拦截记录)");
}

}  // namespace
}  // namespace qor
