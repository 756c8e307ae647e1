// IP block list, unblock grace and auto-block settings API, against the real
// server over loopback.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/records.h"
#include "server/api/agent_testutil.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using testutil::ServerProcess;
using namespace std::chrono_literals;

// Runs against the one server process the suite shares. Requests go through the HTTP API, while
// the connections from Conn() and db_ look at the tables behind it, so a test can tell what was
// answered from what was stored.
class BlockListTest : public agenttest::ServerSuite {
 protected:
  // Empties the tables with plain SQL, because removing entries through the API would open a grace
  // period for each address and leave rows in ip_unblock_graces. The allow list is not cleared
  // here, and CreateBlockedIP refuses whatever a global allow entry covers, so a test that adds
  // one has to remove it again.
  void SetUp() override {
    auto conn = Conn();
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM blocked_ips"));
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM ip_unblock_graces"));
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM auto_block_configs"));
  }

  // Sends the body byte for byte, which lets empty and malformed JSON reach the handler; the Admin
  // calls here take a Json value and can't express those.
  static Json Raw(const std::string& method, const std::string& path, const std::string& body) {
    return server_
        ->Send(method, path, body, {"Authorization: Bearer " + server_->Login(), "Content-Type: application/json"})
        .JSON();
  }
  static Json Block(const Json& body) { return server_->Admin("POST", "/api/admin/blocked-ips", body); }
  // Keeps the order of the server's answer. The array check is needed besides the code: when the
  // list can't be read, ListBlockedIPs still answers code 0, but with null data.
  static std::vector<std::string> ListedIPs() {
    Json res = server_->Admin("GET", "/api/admin/blocked-ips");
    EXPECT_EQ(res["code"], 0);
    EXPECT_TRUE(res["data"].is_array()) << res.dump();
    std::vector<std::string> ips;
    for (const auto& e : res["data"]) ips.push_back(e["ip"]);
    return ips;
  }
  static std::vector<models::IPUnblockGrace> Graces() {
    auto conn = Conn();
    auto rows = testdb::Select<models::IPUnblockGrace>(conn);
    EXPECT_TRUE(rows.has_value()) << "the grace periods could not be read";
    return rows.value_or(std::vector<models::IPUnblockGrace>{});
  }
  // Settings left out of the body are not all kept: the two switches become false and the block
  // length 0, while an absent threshold or window keeps its stored value.
  static Json AutoBlock(const Json& body) { return server_->Admin("PUT", "/api/admin/auto-block", body); }

};

// The handler decodes the body before it looks at the address, which decides the message expected.
// A numeric ip fails decoding and gives the parameter error, while a body with no ip decodes to an
// empty address and gets the message for that.
TEST_F(BlockListTest, CreateChecksAddress) {
  struct Case {
    std::string body;
    int code;
    std::string result;  // stored ip on success, message otherwise
  } cases[] = {
      {R"({"ip":"1.2.3.4","reason":"r"})", 0, "1.2.3.4"},
      {R"({"ip":" 1.2.3.4 "})", 0, "1.2.3.4"},
      {"{\"ip\":\"\\t5.6.7.8\\n\"}", 0, "5.6.7.8"},
      {R"({"ip":"10.0.0.0/8"})", 0, "10.0.0.0/8"},
      {R"({"ip":" 192.168.1.0/24 "})", 0, "192.168.1.0/24"},
      {R"({"ip":"0.0.0.0/0"})", 0, "0.0.0.0/0"},
      {R"({"ip":"1.2.3.4/32"})", 0, "1.2.3.4/32"},
      {R"({"ip":"::ffff:8.8.8.8"})", 0, "::ffff:8.8.8.8"},
      {R"({"ip":"abc/def"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"1.2.3.4/33"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"1.2.3.4/"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"1.2.3.4/+8"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"1.2.3.4/8/8"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"1.2.3.4 /8"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"/8"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"::ffff:1.2.3.4/8"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"2001:db8::/32"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"10.0.0"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"2001:db8::1"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":"008.8.8.8"})", 400, "仅支持 IPv4 或 IPv4 网段"},
      {R"({"ip":""})", 400, "IP 不能为空"},
      {R"({"ip":"   "})", 400, "IP 不能为空"},
      {R"({"reason":"no ip"})", 400, "IP 不能为空"},
      {"", 400, "参数错误"},
      {"{", 400, "参数错误"},
      {R"({"ip":1234})", 400, "参数错误"},
      {R"({"ip":"1.2.3.4","auto_block":"yes"})", 400, "参数错误"},
      {R"({"ip":"1.2.3.4","expire_at":"tomorrow"})", 400, "参数错误"},
  };
  for (const auto& c : cases) {
    Json res = Raw("POST", "/api/admin/blocked-ips", c.body);
    EXPECT_EQ(res["code"], c.code) << c.body;
    if (c.code == 0) {
      EXPECT_EQ(res["message"], "ok") << c.body;
      EXPECT_EQ(res["data"]["ip"], c.result) << c.body;
      EXPECT_GT(res["data"]["id"].get<uint64_t>(), 0u) << c.body;
    } else {
      EXPECT_EQ(res["message"], c.result) << c.body;
    }
  }
  auto conn = (*db_)->Acquire();
  // Ids rise in insertion order, so the rows line up with the accepted cases from top to bottom. A
  // refused body that was stored anyway would show up as an extra element.
  auto stored = testdb::Select<models::BlockedIP>(conn, "ORDER BY id");
  ASSERT_TRUE(stored);
  std::vector<std::string> ips;
  for (const auto& e : *stored) ips.push_back(e.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"1.2.3.4", "1.2.3.4", "5.6.7.8", "10.0.0.0/8", "192.168.1.0/24",
                                           "0.0.0.0/0", "1.2.3.4/32", "::ffff:8.8.8.8"}))
      << "only accepted entries are stored, trimmed; duplicates are allowed";
}

TEST_F(BlockListTest, CreateKeepsGivenMembers) {
  Json res = Block({{"ip", "9.9.9.9"}, {"reason", "manual"}, {"auto_block", true},
                    {"expire_at", "2099-01-02T03:04:05Z"}});
  ASSERT_EQ(res["code"], 0) << res.dump();
  EXPECT_EQ(res["data"]["reason"], "manual");
  EXPECT_EQ(res["data"]["auto_block"], true);
  auto conn = (*db_)->Acquire();
  auto stored = testdb::FindByID<models::BlockedIP>(conn, res["data"]["id"].get<uint64_t>());
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->ExpireAt);
  // Compares points in time, not text, so the format the column uses doesn't matter.
  EXPECT_EQ(*stored->ExpireAt, *ParseRFC3339("2099-01-02T03:04:05Z"));
  EXPECT_TRUE(stored->AutoBlock);

  // An explicit null expiry is accepted and means the entry has no end.
  res = Block({{"ip", "9.9.9.8"}, {"expire_at", nullptr}});
  ASSERT_EQ(res["code"], 0);
  EXPECT_TRUE(res["data"]["expire_at"].is_null());
  EXPECT_EQ(res["data"]["auto_block"], false);
}

TEST_F(BlockListTest, ListsOnlyEntriesInForceNewestFirst) {
  auto soon = FormatRFC3339(Now() + 1h);
  auto past = FormatRFC3339(Now() - 1s);
  ASSERT_EQ(Block({{"ip", "1.1.1.1"}})["code"], 0);
  ASSERT_EQ(Block({{"ip", "2.2.2.2"}, {"expire_at", past}})["code"], 0);
  ASSERT_EQ(Block({{"ip", "3.3.3.3"}, {"expire_at", soon}})["code"], 0);
  ASSERT_EQ(Block({{"ip", "4.4.4.4"}})["code"], 0);
  EXPECT_EQ(ListedIPs(), (std::vector<std::string>{"4.4.4.4", "3.3.3.3", "1.1.1.1"}));

  auto conn = (*db_)->Acquire();
  ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM blocked_ips"));
  Json res = server_->Admin("GET", "/api/admin/blocked-ips");
  EXPECT_EQ(res["code"], 0);
  // An empty list has to be [], since null is the answer to a failed read.
  EXPECT_EQ(res["data"], Json::array());
}

TEST_F(BlockListTest, DeleteOpensGracePeriod) {
  // One id is well formed but has no row, the other isn't a number; both end in the same 404,
  // before any grace period is opened.
  for (const char* p : {"999999", "abc"}) {
    Json res = server_->Admin("DELETE", std::string("/api/admin/blocked-ips/") + p);
    EXPECT_EQ(res["code"], 404) << p;
    EXPECT_EQ(res["message"], "记录不存在") << p;
  }
  EXPECT_TRUE(Graces().empty());

  // Window 60 s: the grace period is the 300 s floor; window 600 s: 600 s.
  struct Case {
    int64_t window;
    std::chrono::seconds grace;
  } cases[] = {{60, 300s}, {600, 600s}};
  for (const auto& c : cases) {
    ASSERT_EQ(AutoBlock({{"threshold", 50}, {"window_sec", c.window}})["code"], 0);
    // Keeps the first entry's id, so the removal below hits that one and not its duplicate.
    uint64_t id = Block({{"ip", "7.7.7.7"}})["data"]["id"];
    // A second entry of the same address stays listed.
    ASSERT_EQ(Block({{"ip", "7.7.7.7"}})["code"], 0);

    Json res = server_->Admin("DELETE", "/api/admin/blocked-ips/" + std::to_string(id));
    EXPECT_EQ(res["code"], 0);
    EXPECT_EQ(res["message"], "删除成功");
    EXPECT_FALSE(res.contains("data"));
    EXPECT_EQ(ListedIPs(), std::vector<std::string>{"7.7.7.7"});

    auto graces = Graces();
    ASSERT_EQ(graces.size(), 1u) << "one grace row per address, renewed";
    EXPECT_EQ(graces[0].IP, "7.7.7.7");
    // Measured after the server set the end, so the remainder can't exceed the full length; the 10
    // s allow for a slow round. With a 600 s window it must be above 590 s, which the 300 s floor
    // alone would not reach.
    auto left = graces[0].Until - Now();
    EXPECT_GT(left, c.grace - 10s) << c.window;
    EXPECT_LE(left, c.grace) << c.window;

    auto conn = Conn();
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM blocked_ips"));
  }

  // Expired entries can be removed too, and networks get their grace row.
  uint64_t net = Block({{"ip", "10.0.0.0/8"}, {"expire_at", FormatRFC3339(Now() - 1h)}})["data"]["id"];
  EXPECT_EQ(server_->Admin("DELETE", "/api/admin/blocked-ips/" + std::to_string(net))["code"], 0);
  EXPECT_EQ(Graces().size(), 2u);
}

TEST_F(BlockListTest, AutoBlockSettings) {
  // The settings row was removed in SetUp: the first read recreates it.
  Json res = server_->Admin("GET", "/api/admin/auto-block");
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(res["data"]["id"], 1);
  EXPECT_EQ(res["data"]["enabled"], false);
  EXPECT_EQ(res["data"]["threshold"], 50);
  EXPECT_EQ(res["data"]["window_sec"], 60);
  EXPECT_EQ(res["data"]["block_min"], 60);
  EXPECT_EQ(res["data"]["only_block"], true);
  {
    auto conn = Conn();
    // Looks in the table itself, as the answer alone could be defaults that were never written.
    EXPECT_EQ(testdb::Count<models::AutoBlockConfig>(conn, "WHERE id = 1").value_or(0), 1);
  }

  // The steps build on each other, so their order matters. The first stores threshold 10 and
  // window 30; the second sends 0 and -5, which keep them, while block_min -1 is stored as sent,
  // and checkAutoBlock sets no expiry for a value that isn't positive. The empty object then
  // switches both flags off and sets block_min to 0, still with 10 and 30.
  struct Step {
    const char* name;
    Json body;
    bool enabled;
    int64_t threshold, window, block_min;
    bool only_block;
  } steps[] = {
      {"all five", {{"enabled", true}, {"threshold", 10}, {"window_sec", 30}, {"block_min", 5}, {"only_block", false}},
       true, 10, 30, 5, false},
      {"non-positive threshold and window keep",
       {{"enabled", true}, {"threshold", 0}, {"window_sec", -5}, {"block_min", -1}, {"only_block", true}}, true, 10, 30,
       -1, true},
      {"empty object", Json::object(), false, 10, 30, 0, false},
      {"large values, id ignored", {{"id", 7}, {"threshold", 100000}, {"window_sec", 86400}, {"block_min", 0}}, false,
       100000, 86400, 0, false},
  };
  for (const auto& s : steps) {
    res = AutoBlock(s.body);
    ASSERT_EQ(res["code"], 0) << s.name;
    // Checks the answer to the update and then a separate read, so a value that was echoed but not
    // saved is caught.
    for (const Json& d : {res["data"], server_->Admin("GET", "/api/admin/auto-block")["data"]}) {
      EXPECT_EQ(d["id"], 1) << s.name;
      EXPECT_EQ(d["enabled"], s.enabled) << s.name;
      EXPECT_EQ(d["threshold"], s.threshold) << s.name;
      EXPECT_EQ(d["window_sec"], s.window) << s.name;
      EXPECT_EQ(d["block_min"], s.block_min) << s.name;
      EXPECT_EQ(d["only_block"], s.only_block) << s.name;
    }
  }

  // Two bodies that aren't complete JSON, then two with a member of the wrong type.
  for (const char* body : {"", "{", R"({"threshold":"5"})", R"({"enabled":1})"}) {
    res = Raw("PUT", "/api/admin/auto-block", body);
    EXPECT_EQ(res["code"], 400) << body;
    EXPECT_EQ(res["message"], "参数错误") << body;
  }
  // 100000 is what the last step stored, so this line has to follow any change to the steps.
  EXPECT_EQ(server_->Admin("GET", "/api/admin/auto-block")["data"]["threshold"], 100000) << "refusals write nothing";
}

}  // namespace
}  // namespace qor
