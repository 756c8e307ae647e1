// The policy each agent reports enforcing: heartbeats carry it, the console's
// agent answers tell whether it is that agent's current document, against
// the real server over loopback.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/common/times.h"
#include "server/api/agent_testutil.h"

namespace qor {
namespace {

using agenttest::Agent;

// server_ is reached from static helpers, so the tests share one server. Each test therefore
// registers agents under names no other test uses, and Listed picks an agent out of the console's
// list by its client_id.
class PolicyState : public agenttest::ServerSuite {
 protected:
  // Fetches the document as the agent itself would and returns the etag unchanged, which Report
  // can then send back as the document the agent enforces.
  static std::string CurrentTag(const Agent& a) {
    auto r = server_->Get("/api/client/rules", a.Headers());
    EXPECT_EQ(r.status, 200);
    return r.Header("etag");
  }
  static Json Beat(const Agent& a, const std::string& body) {
    return server_->Send("POST", "/api/client/heartbeat", body, a.Headers({"Content-Type: application/json"})).JSON();
  }
  // applied_at is always 08:00 at +08:00, which is midnight UTC of the same day; rules is always
  // 2, whatever the document holds. An empty etag reports that the agent enforces nothing, and a
  // non-empty error makes the report a failed apply.
  static Json Report(const Agent& a, const std::string& etag, int entries, const std::string& error = "") {
    Json body{{"policy",
               {{"etag", etag},
                {"applied_at", "2026-12-18T08:00:00+08:00"},
                {"entries", entries},
                {"rules", 2},
                {"error", error}}}};
    return Beat(a, Dump(body));
  }
  // The agent's entry in the list.
  static Json Listed(const Agent& a) {
    Json list = server_->Admin("GET", "/api/admin/clients")["data"];
    for (const Json& c : list)
      if (c["client_id"] == a.id) return c;
    return nullptr;
  }
  // Waits until the list shows the agent in `state` (a heartbeat's write may
  // still be queued when it is answered).
  static Json Until(const Agent& a, const std::string& state) {
    Json found;
    // The result of the wait is dropped: on a timeout the last entry seen is returned, so the
    // caller's check fails showing the state the agent was in.
    agenttest::WaitFor([&] {
      found = Listed(a);
      return found.value("policy_state", "") == state;
    });
    return found;
  }
};

TEST_F(PolicyState, SyncedBehindAndBackAsTheDocumentMoves) {
  Agent a = agenttest::Register(*server_, "state-a");
  Json never = Listed(a);
  EXPECT_EQ(never["policy_state"], "unknown");
  EXPECT_TRUE(never["policy_applied_at"].is_null());
  EXPECT_EQ(Beat(a, "")["code"], 0);
  EXPECT_EQ(Listed(a)["policy_state"], "unknown") << "a heartbeat without a report says nothing";

  std::string first = CurrentTag(a);
  ASSERT_EQ(Report(a, first, 0)["code"], 0);
  Json synced = Until(a, "synced");
  ASSERT_EQ(synced["policy_state"], "synced") << synced;
  EXPECT_EQ(synced["policy_entries"], 0);
  EXPECT_EQ(synced["policy_rules"], 2);
  EXPECT_EQ(synced["policy_error"], "");
  // Both sides are parsed, so instants are compared and the offset the server writes makes no
  // difference.
  EXPECT_EQ(ParseRFC3339(synced.value("policy_applied_at", "")), ParseRFC3339("2026-12-18T00:00:00Z"));

  // A new block-list entry changes the document, so the tag reported before goes out of date with
  // no word from the agent.
  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "198.18.9.1"}})["code"], 0);
  EXPECT_EQ(Listed(a)["policy_state"], "behind") << "the document moved on, the agent did not";
  Json detail = server_->Admin("GET", "/api/admin/clients/" + std::to_string(synced["id"].get<int64_t>()));
  EXPECT_EQ(detail["data"]["policy_state"], "behind");

  std::string second = CurrentTag(a);
  ASSERT_NE(second, first);
  ASSERT_EQ(Report(a, second, 1)["code"], 0);
  EXPECT_EQ(Until(a, "synced")["policy_entries"], 1);
  EXPECT_EQ(Beat(a, "{}")["code"], 0);
  EXPECT_EQ(Listed(a)["policy_state"], "synced") << "a later heartbeat without a report keeps the last one";

  // A failed apply is an error, whatever document the agent still holds.
  ASSERT_EQ(Report(a, second, 1, "ipset 应用失败: <b>x</b>")["code"], 0);
  Json failed = Until(a, "error");
  EXPECT_EQ(failed["policy_state"], "error");
  EXPECT_EQ(failed["policy_error"], "ipset 应用失败: <b>x</b>");
  ASSERT_EQ(Report(a, second, 1)["code"], 0);
  EXPECT_EQ(Until(a, "synced")["policy_error"], "");
}

TEST_F(PolicyState, EachAgentIsComparedWithItsOwnDocument) {
  Agent own = agenttest::Register(*server_, "state-own");
  Agent other = agenttest::Register(*server_, "state-other");
  // global false with a client_id puts the rule in this agent's document alone, so the two tags
  // must differ.
  Json rule{{"name", "own 8080"}, {"type", "port_deny"}, {"pattern", "8080"}, {"action", "drop"},
            {"global", false},     {"client_id", own.id}, {"enabled", true}};
  ASSERT_EQ(server_->Admin("POST", "/api/admin/rules", rule)["code"], 0);
  std::string own_tag = CurrentTag(own), other_tag = CurrentTag(other);
  ASSERT_NE(own_tag, other_tag);

  ASSERT_EQ(Report(own, own_tag, 0)["code"], 0);
  // The tag is a current one on this server, only not for this agent, so a check against the set
  // of known tags would wrongly pass it.
  ASSERT_EQ(Report(other, own_tag, 0)["code"], 0);
  EXPECT_EQ(Until(own, "synced")["policy_state"], "synced");
  EXPECT_EQ(Until(other, "behind")["policy_state"], "behind") << "another agent's document is not this one's";
  ASSERT_EQ(Report(other, other_tag, 0)["code"], 0);
  EXPECT_EQ(Until(other, "synced")["policy_state"], "synced");
}

// A disabled agent is refused its document: it is in step when it reports
// enforcing nothing, behind while it still holds a document, and compared
// with its document again once enabled.
TEST_F(PolicyState, ADisabledAgentIsInStepEnforcingNothing) {
  Agent a = agenttest::Register(*server_, "state-off");
  std::string tag = CurrentTag(a);
  ASSERT_EQ(Report(a, tag, 0)["code"], 0);
  int64_t row = Until(a, "synced")["id"].get<int64_t>();
  std::string path = "/api/admin/clients/" + std::to_string(row);
  ASSERT_EQ(server_->Admin("PUT", path, {{"enabled", false}})["code"], 0);
  EXPECT_EQ(Listed(a)["policy_state"], "behind") << "it still enforces the document it held";
  // The empty etag is in step only while the agent is disabled: enabling it below turns the same
  // stored report to behind without a new heartbeat.
  ASSERT_EQ(Report(a, "", 0)["code"], 0);
  EXPECT_EQ(Until(a, "synced")["policy_state"], "synced");
  EXPECT_EQ(server_->Admin("GET", path)["data"]["policy_state"], "synced");

  ASSERT_EQ(server_->Admin("PUT", path, {{"enabled", true}})["code"], 0);
  EXPECT_EQ(Listed(a)["policy_state"], "behind") << "enabled again, it is to enforce its document";
  // No rule, entry or page changed in between, so the tag taken before the agent was disabled
  // still names its document.
  ASSERT_EQ(Report(a, tag, 0)["code"], 0);
  EXPECT_EQ(Until(a, "synced")["policy_state"], "synced");
}

TEST_F(PolicyState, UnreadableReportsAreLeftOutAndTextsBounded) {
  Agent a = agenttest::Register(*server_, "state-bad");
  // Wrong types, a negative count and a body that is not JSON each get code 0: a bad report does
  // not fail the heartbeat, it only leaves the state at unknown.
  for (const std::string body : {R"({"policy":"synced"})", R"({"policy":{"entries":"many"}})",
                                 R"({"policy":{"entries":-1}})", R"({"policy":{"etag":7}})", "not json"}) {
    EXPECT_EQ(Beat(a, body)["code"], 0) << body;
    EXPECT_EQ(Listed(a)["policy_state"], "unknown") << body;
  }
  // An unreadable applied_at is a report all the same, without the time.
  ASSERT_EQ(Beat(a, Dump(Json{{"policy", {{"etag", "\"x\""}, {"applied_at", "yesterday"},
                                          {"error", std::string(5000, 'e')}}}}))["code"],
            0);
  // The error decides the state although the etag matches no document. Its 5000 bytes are cut to
  // 1024.
  Json stored = Until(a, "error");
  EXPECT_TRUE(stored["policy_applied_at"].is_null());
  EXPECT_EQ(stored["policy_error"].get<std::string>().size(), 1024u);
}

}  // namespace
}  // namespace qor
