// Conditional and waiting policy fetches: the ETag of each agent's document,
// 304 for the tag an agent holds, and fetches held until the document
// changes or their time is up, against the real server over loopback.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"

namespace qor {
namespace {

using agenttest::Agent;
using testutil::HttpResult;
using Clock = std::chrono::steady_clock;

class PolicyWait : public agenttest::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer({});
    a_ = agenttest::Register(*server_, "wait-a");
    b_ = agenttest::Register(*server_, "wait-b");
  }

  static HttpResult Fetch(const Agent& a, const std::string& tag = "", const std::string& query = "") {
    std::vector<std::string> extra;
    if (!tag.empty()) extra.push_back("If-None-Match: " + tag);
    return server_->Get("/api/client/rules" + query, a.Headers(extra));
  }

  static void Block(const std::string& ip) {
    ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", ip}})["code"], 0);
  }

  static inline Agent a_, b_;
};

TEST_F(PolicyWait, TagsAndNotModified) {
  HttpResult plain = Fetch(a_);
  ASSERT_EQ(plain.status, 200);
  std::string tag = plain.Header("etag");
  ASSERT_EQ(tag.size(), 18u) << tag;
  EXPECT_EQ(tag.front(), '"');

  // The tag names the document, not the coding.
  HttpResult zipped = server_->Get("/api/client/rules", a_.Headers({"Accept-Encoding: gzip"}));
  EXPECT_EQ(zipped.Header("etag"), tag);

  for (const std::string& held : std::vector<std::string>{tag, "W/" + tag, "\"x\", " + tag, "*"}) {
    HttpResult same = Fetch(a_, held);
    EXPECT_EQ(same.status, 304) << held;
    EXPECT_EQ(same.body, "") << held;
    EXPECT_EQ(same.Header("etag"), tag) << held;
  }
  HttpResult other = Fetch(a_, "\"0000000000000000\"");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, plain.body);

  // Unknown agents and bad tokens are answered as always.
  Agent stranger{"nobody", "t"};
  EXPECT_EQ(Fetch(stranger, tag).JSON()["code"], 401);

  Block("198.18.7.1");
  HttpResult changed = Fetch(a_, tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("etag"), tag);
}

TEST_F(PolicyWait, HeldUntilChange) {
  std::string tag = Fetch(a_).Header("etag");
  std::string other_tag = Fetch(b_).Header("etag");
  auto start = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return Fetch(a_, tag, "?wait=30"); });
  auto other = std::async(std::launch::async, [&] { return Fetch(b_, other_tag, "?wait=30"); });
  // Both fetches are held: neither has answered yet.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  Block("198.18.7.2");
  HttpResult got = waiting.get();
  HttpResult got_b = other.get();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.Header("etag"), tag);
  EXPECT_EQ(got.body, Fetch(a_).body);
  EXPECT_NE(got.body.find("198.18.7.2"), std::string::npos);
  EXPECT_EQ(got_b.status, 200);
}

TEST_F(PolicyWait, TimeUpAnswersNotModified) {
  std::string tag = Fetch(a_).Header("etag");
  auto start = Clock::now();
  HttpResult res = Fetch(a_, tag, "?wait=1");
  auto took = Clock::now() - start;
  EXPECT_EQ(res.status, 304);
  EXPECT_EQ(res.body, "");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));

  // Without a tag, or with a stale one, the document comes at once.
  for (std::string held : {std::string(), std::string("\"stale\"")}) {
    start = Clock::now();
    HttpResult now = Fetch(a_, held, "?wait=30");
    EXPECT_EQ(now.status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  // A wait that isn't a positive number doesn't hold the fetch.
  for (std::string q : {"?wait=0", "?wait=-5", "?wait=abc"}) {
    EXPECT_EQ(Fetch(a_, tag, q).status, 304) << q;
  }
}

// One agent's own rule changes its document only: the other's wait goes on.
TEST_F(PolicyWait, OnlyTheAgentWhoseDocumentChanged) {
  std::string tag_a = Fetch(a_).Header("etag");
  std::string tag_b = Fetch(b_).Header("etag");
  auto waiting_b = std::async(std::launch::async, [&] { return Fetch(b_, tag_b, "?wait=2"); });
  auto waiting_a = std::async(std::launch::async, [&] { return Fetch(a_, tag_a, "?wait=20"); });
  ASSERT_EQ(waiting_a.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Json rule = {{"name", "own"}, {"type", "port_deny"}, {"pattern", "2222"}, {"global", false}, {"client_id", a_.id}};
  ASSERT_EQ(server_->Admin("POST", "/api/admin/rules", rule)["code"], 0);
  EXPECT_EQ(waiting_a.get().status, 200);
  EXPECT_EQ(waiting_b.get().status, 304);
}

}  // namespace
}  // namespace qor
