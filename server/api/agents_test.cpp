// Agent protocol (registration, heartbeat, command queue, events) and the
// console's agent management, driven over loopback against the real server.

#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/times.h"
#include "server/store/records.h"
#include "server/store/sqlite/driver.h"
#include "server/api/agent_testutil.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using testutil::ServerProcess;

// Builds the header lines that carry an agent's identity. The identifier and token travel only
// here, never in the JSON body, which is why a registration with a broken body can still be
// answered. Tests that need a missing or empty header write their own list instead.
std::vector<std::string> AgentHeaders(const std::string& id, const std::string& token) {
  return {"X-Client-ID: " + id, "X-Client-Token: " + token, "Content-Type: application/json"};
}

// Fixture for the tests that run against the suite's server. server_ is used from static helpers,
// so it is a static member and not one per test object. Each test works with client identifiers of
// its own, which keeps its row, event and command checks independent of what other tests stored.
class AgentsTest : public agenttest::ServerSuite {
 protected:

  // Sends an agent request and gives the whole HTTP result, for checks on the status as well as
  // the envelope. The three helpers below keep only the parsed JSON, so a refusal shows there as
  // its "code" alone.
  static testutil::HttpResult Agent(const std::string& path, const std::string& id, const std::string& token,
                                    const std::string& body = {}) {
    return server_->Send("POST", path, body, AgentHeaders(id, token));
  }
  static Json Register(const std::string& id, const std::string& token, const std::string& body) {
    return Agent("/api/client/register", id, token, body).JSON();
  }
  static Json Heartbeat(const std::string& id, const std::string& token) {
    return Agent("/api/client/heartbeat", id, token).JSON();
  }
  static Json Event(const std::string& id, const std::string& token, const std::string& body) {
    return Agent("/api/client/event", id, token, body).JSON();
  }
  static Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return server_->Admin(method, path, body);
  }

  // Direct views of the stored rows.
  static models::Client StoredClient(const std::string& client_id) {
    // EXPECT is used because gtest's ASSERT macros need a void function. A missing row is
    // therefore reported, but the caller goes on with a default Client, and failures that follow
    // may only be its echo.
    auto conn = Conn();
    auto c = testdb::First<models::Client>(conn, "WHERE client_id = ?", {client_id});
    EXPECT_TRUE(c) << client_id;
    return c ? *c : models::Client{};
  }
  // Takes the numeric row id, not the text identifier: client_id in the event table refers to
  // clients.id, while clients.client_id is the name the agent sends. Ordering by id gives
  // insertion order, so index 0 is the oldest event and back() the newest.
  static std::vector<models::ClientEvent> StoredEvents(uint64_t row_id) {
    auto conn = Conn();
    auto rows = testdb::Select<models::ClientEvent>(conn, "WHERE client_id = ? ORDER BY id", {row_id});
    EXPECT_TRUE(rows.has_value()) << "the events of agent " << row_id << " could not be read";
    return rows.value_or(std::vector<models::ClientEvent>{});
  }
  // An unknown command gives an empty text, which CommandLifeCycle uses to show that an event
  // naming an unknown command creates no command row.
  static std::string CommandStatus(const std::string& command_id) {
    auto conn = Conn();
    return testdb::QueryText(conn, "SELECT status FROM client_commands WHERE command_id = ?", {command_id}).value_or("");
  }
  // Registers a fresh agent and gives its row id.
  static uint64_t NewAgent(const std::string& id, const std::string& token = "tok") {
    // Registering a known pair also answers 0, so the row is new only if the caller picks an
    // unused identifier. Registration stores one event, and later event counts include it.
    EXPECT_EQ(Register(id, token, R"({"hostname":"h","version":"1.0"})")["code"], 0);
    return StoredClient(id).ID;
  }
  // Queues an update command through the console route, which takes the row id, and gives the
  // command's identifier. Each call also adds an "info" event to the agent's history.
  static std::string Trigger(uint64_t row_id) {
    Json res = Admin("POST", "/api/admin/clients/" + std::to_string(row_id) + "/trigger-update");
    EXPECT_EQ(res["code"], 0) << res;
    return res["data"].value("command_id", "");
  }

};


// Gives the member names in iteration order. The expected list for a client isn't alphabetical, so
// comparing with it pins the order of the answer's members and also catches any added or dropped
// one.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Walks one row through four registrations: new, repeated, repeated after a console edit, and with
// a foreign token. The steps build on each other, so their order matters.
TEST_F(AgentsTest, RegistrationFirstAgainAndForeignToken) {
  Json first = Register("reg-1", "secret", R"({"name":"","hostname":"web-01","ip":"10.0.0.5","os":"Debian","version":"1.2"})");
  EXPECT_EQ(first, (Json{{"code", 0}, {"message", "ok"}, {"data", {{"client_id", "reg-1"}, {"status", "registered"}}}}));
  models::Client c = StoredClient("reg-1");
  EXPECT_EQ(c.Name, "web-01") << "empty name takes the host name";
  EXPECT_EQ(c.Token, "secret");
  EXPECT_EQ(c.OS, "Debian");
  EXPECT_EQ(c.Status, "online");
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.LastSeen.has_value());
  auto events = StoredEvents(c.ID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "register");
  EXPECT_EQ(events[0].Message, "客户端注册成功");
  EXPECT_EQ(events[0].Detail, "1.2");

  // Again with the same pair: empty values overwrite, an empty name doesn't.
  Json again = Register("reg-1", "secret", R"({"hostname":"web-02","ip":"10.0.0.6","version":"1.3"})");
  EXPECT_EQ(again["code"], 0);
  c = StoredClient("reg-1");
  // The host name stands in for a missing name only when the row is created. Here the host becomes
  // web-02 and the name stays web-01.
  EXPECT_EQ(c.Name, "web-01");
  EXPECT_EQ(c.Hostname, "web-02");
  // The second body has no "os", and the stored "Debian" is cleared: each registration replaces
  // the reported values as a set, not only those present.
  EXPECT_EQ(c.OS, "");
  EXPECT_EQ(c.Version, "1.3");
  events = StoredEvents(c.ID);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Message, "客户端重新上线");
  EXPECT_EQ(events[1].Detail, "1.3");

  // The console's description and enabled flag survive a new registration.
  Admin("PUT", "/api/admin/clients/" + std::to_string(c.ID), {{"description", "d"}, {"enabled", false}});
  EXPECT_EQ(Register("reg-1", "secret", R"({"name":"renamed"})")["code"], 0);
  c = StoredClient("reg-1");
  EXPECT_EQ(c.Name, "renamed");
  EXPECT_EQ(c.Description, "d");
  // A disabled agent may register again, and doing so doesn't enable it.
  EXPECT_FALSE(c.Enabled);

  // Another token for a known identifier changes nothing.
  auto before = StoredClient("reg-1");
  Json foreign = Register("reg-1", "other", R"({"name":"evil","hostname":"x"})");
  EXPECT_EQ(foreign, (Json{{"code", 401}, {"message", "客户端未注册"}}));
  auto after = StoredClient("reg-1");
  EXPECT_EQ(after.Token, "secret");
  EXPECT_EQ(after.Name, before.Name);
  // An equal timestamp shows that the refused registration didn't touch the row at all, not merely
  // that it wrote the same values.
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  // Three events come from the three accepted registrations. Neither the console's edit nor the
  // refused attempt adds one.
  EXPECT_EQ(StoredEvents(c.ID).size(), 3u);
}

// The body is optional information: broken JSON, no body and a non-object all register with empty
// values. In the last case the numeric version has the wrong type and is dropped alone, while the
// host name beside it is kept.
TEST_F(AgentsTest, RegistrationWithUnreadableBodyStillRegisters) {
  struct Case {
    const char* id;
    std::string body;
    const char* hostname;
  } cases[] = {
      {"bad-1", "{", ""},
      {"bad-2", "", ""},
      {"bad-3", "[1]", ""},
      {"bad-4", R"({"hostname":"kept","version":7})", "kept"},
  };
  for (const auto& c : cases) {
    Json res = Register(c.id, "t", c.body);
    EXPECT_EQ(res["code"], 0) << c.id;
    EXPECT_EQ(res["data"]["client_id"], c.id);
    auto stored = StoredClient(c.id);
    EXPECT_EQ(stored.Hostname, c.hostname) << c.id;
    EXPECT_EQ(stored.Version, "") << c.id;
    EXPECT_EQ(stored.Status, "online") << c.id;
  }
}

// Separates two refusals. A well-formed pair that matches no agent gets HTTP 200 with code 401 in
// the envelope; a missing, empty or overlong identity gets HTTP 401 with another message. The
// limits are 64 bytes for the identifier and 128 for the token, tested at 64/65 and 128/129;
// "right" plus 124 characters makes 129.
TEST_F(AgentsTest, UnknownPairsAndGuard) {
  NewAgent("known", "right");
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    int code;
    const char* message;
  } cases[] = {
      {"/api/client/heartbeat", AgentHeaders("known", "wrong"), 200, 401, "客户端未注册"},
      {"/api/client/heartbeat", AgentHeaders("nobody", "right"), 200, 401, "客户端未注册"},
      {"/api/client/event", AgentHeaders("known", "wrong"), 200, 401, "客户端未注册"},
      {"/api/client/heartbeat", {"X-Client-ID: known", "X-Client-Token:"}, 401, 401, "客户端认证失败"},
      {"/api/client/register", {"X-Client-Token: right"}, 401, 401, "客户端认证失败"},
      // Identities longer than their columns are refused like missing ones,
      // on every route, the log route's large bodies included.
      {"/api/client/register", AgentHeaders(std::string(65, 'i'), "right"), 401, 401, "客户端认证失败"},
      {"/api/client/register", AgentHeaders(std::string(60 << 10, 'i'), "right"), 401, 401, "客户端认证失败"},
      {"/api/client/register", AgentHeaders("long-token", std::string(129, 't')), 401, 401, "客户端认证失败"},
      {"/api/client/heartbeat", AgentHeaders("known", "right" + std::string(124, 't')), 401, 401, "客户端认证失败"},
      {"/api/client/logs", AgentHeaders(std::string(60 << 10, 'i'), "right"), 401, 401, "客户端认证失败"},
      // At the columns' sizes an identity is taken.
      {"/api/client/register", AgentHeaders(std::string(64, 'i'), std::string(128, 't')), 200, 0, "ok"},
  };
  for (const auto& c : cases) {
    // The string_view compares the text of the path; two char pointers would compare addresses.
    // The log route gets 100 real entries, so that a request wrongly let through would leave rows
    // for the count below to find. The other routes get a body that is valid as an event.
    std::string body = c.path == std::string_view("/api/client/logs")
                           ? Dump(Json{{"logs", agenttest::Entries("1.2.3.4", 100)}})
                           : R"({"type":"info","message":"m"})";
    auto res = server_->Send("POST", c.path, body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.path;
    Json env = res.JSON();
    // The accepted registration carries "data" and is checked for code and message only. Erasing
    // an absent member does nothing, so the refusals can go through the same line.
    env.erase("data");
    EXPECT_EQ(env, (Json{{"code", c.code}, {"message", c.message}})) << c.path;
  }
  EXPECT_EQ(StoredEvents(StoredClient("known").ID).size(), 1u) << "only the registration event";
  auto conn = Conn();
  // The fallback of -1 makes a failed query fail the test, where a fallback of 0 would pass as "no
  // such rows".
  EXPECT_EQ(testdb::QueryInt(conn, "SELECT count(*) FROM clients WHERE length(client_id) > 64 OR length(token) > 128", {}).value_or(-1),
            0);
  // The count has no agent filter, so access log rows stored on this server by anything else would
  // fail it too.
  EXPECT_EQ(testdb::QueryInt(conn, "SELECT count(*) FROM access_logs", {}).value_or(-1), 0);
}

// Follows commands from "pending" through "delivered" at a heartbeat to "completed" or "failed" by
// an event. The cases below also cover the short way from "pending" straight to "completed".
TEST_F(AgentsTest, CommandLifeCycle) {
  uint64_t row = NewAgent("cmd-agent");
  Json idle = Heartbeat("cmd-agent", "tok");
  // With nothing queued, "commands" is an empty array, not null or absent, so an agent can loop
  // over it without a check.
  EXPECT_EQ(idle, (Json{{"code", 0}, {"message", "ok"}, {"data", {{"commands", Json::array()}, {"status", "ok"}}}}));

  std::string a = Trigger(row);
  std::string b = Trigger(row);
  // regex_match must match the whole text, so the identifier is exactly "cmd-" and eight lowercase
  // hex digits.
  const std::regex shape("cmd-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(CommandStatus(a), "pending");
  auto events = StoredEvents(row);
  // One registration event and one for each of the two triggers; index 1 therefore belongs to
  // command a.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Type, "info");
  EXPECT_EQ(events[1].Message, "服务端触发更新");
  EXPECT_EQ(events[1].Detail, R"({"command_id":")" + a + R"("})");

  // Both at the next heartbeat, oldest first; never again after that.
  Json hb = Heartbeat("cmd-agent", "tok");
  EXPECT_EQ(hb["data"]["commands"], (Json{{{"action", "update"}, {"id", a}}, {{"action", "update"}, {"id", b}}}));
  // Answering the heartbeat is what moves a command to "delivered"; the agent doesn't confirm
  // receipt. The next heartbeat looks for pending commands and finds none.
  EXPECT_EQ(CommandStatus(a), "delivered");
  EXPECT_EQ(Heartbeat("cmd-agent", "tok")["data"]["commands"], Json::array());

  // Outcomes: "error" fails a command, anything else completes it, also one
  // still pending; an empty detail becomes the command reference.
  std::string c = Trigger(row);
  // The cases run in order against one agent. a and b have been delivered, while c was triggered
  // after the last heartbeat and is still pending when its event arrives. The status column is
  // what the command row holds afterwards.
  struct Case {
    std::string body;
    std::string command;
    const char* status;
    std::string detail;
  } cases[] = {
      {R"({"type":"error","message":"更新失败","command_id":")" + a + R"("})", a, "failed",
       R"({"command_id":")" + a + R"("})"},
      {R"({"type":"update","message":"更新成功","detail":"v2","command_id":")" + b + R"("})", b, "completed", "v2"},
      {R"({"type":"info","message":"早到","command_id":")" + c + R"("})", c, "completed",
       R"({"command_id":")" + c + R"("})"},
      {R"({"type":"info","message":"未知指令","command_id":"cmd-00000000"})", "cmd-00000000", "",
       R"({"command_id":"cmd-00000000"})"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Event("cmd-agent", "tok", k.body), (Json{{"code", 0}, {"message", "ok"}})) << k.body;
    // For the unknown command the empty status means no row. The event itself is still accepted
    // and stored, with the reference as its detail.
    EXPECT_EQ(CommandStatus(k.command), k.status) << k.body;
    // The newest event is the one just sent. A detail given by the agent, "v2", wins over the
    // command reference, which fills in only when the detail is empty.
    EXPECT_EQ(StoredEvents(row).back().Detail, k.detail) << k.body;
  }
  // c is the telling one here: it was completed without ever being delivered, so a heartbeat that
  // ignored the completion would still hand it out.
  EXPECT_EQ(Heartbeat("cmd-agent", "tok")["data"]["commands"], Json::array()) << "a finished command isn't handed out";

  // Another agent can't finish this agent's commands.
  NewAgent("cmd-other");
  std::string d = Trigger(row);
  Event("cmd-other", "tok", R"({"type":"info","message":"m","command_id":")" + d + R"("})");
  // The command is looked up together with the sending agent, so knowing another agent's command
  // identifier isn't enough to change its status.
  EXPECT_EQ(CommandStatus(d), "pending");
}

// Two kinds of bad body get different messages. Text that can't be parsed, or a member of the
// wrong type, is a parameter error; a readable body without a type or message is told that both
// are needed. JSON null is readable and counts as a body with no values.
TEST_F(AgentsTest, EventBodyRules) {
  uint64_t row = NewAgent("ev-agent");
  struct Case {
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {R"({"type":"update","message":""})", 400, "类型和消息不能为空"},
      {R"({"message":"m"})", 400, "类型和消息不能为空"},
      {"null", 400, "类型和消息不能为空"},
      {"{", 400, "参数错误"},
      {"", 400, "参数错误"},
      {R"({"type":1,"message":"m"})", 400, "参数错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Event("ev-agent", "tok", c.body), (Json{{"code", c.code}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(StoredEvents(row).size(), 1u) << "refused events store nothing";

  // The extra member "x" is ignored, so an agent may send members the server doesn't know.
  EXPECT_EQ(Event("ev-agent", "tok", R"({"type":"warn","message":"磁盘满","detail":"/var","x":1})")["code"], 0);
  auto events = StoredEvents(row);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, "warn");
  EXPECT_EQ(events[1].Message, "磁盘满");
  EXPECT_EQ(events[1].Detail, "/var");
}

// Texts longer than their columns are cut to them without splitting a
// character: "x" then two-byte characters puts every odd size mid-character.
TEST_F(AgentsTest, LongTextsAreCutToTheirColumns) {
  // Gives 1 + 2 * chars bytes, since "é" takes two bytes in UTF-8: text(300) is 601 bytes and
  // text(600) is 1201, longer than every column tested here.
  auto text = [](size_t chars) {
    std::string t = "x";
    for (size_t i = 0; i < chars; ++i) t += "é";
    return t;
  };
  // The longest text of "x" and two-byte characters within `bytes`.
  auto cut = [&](size_t bytes) { return text((bytes - 1) / 2); };
  // All five reported values are overlong at once, so each column's own limit is checked in a
  // single registration. For 128 bytes, cut gives (128 - 1) / 2 = 63 two-byte characters and so
  // 127 bytes: the 128th byte would be the first half of the next character and is left out.
  Json reg = {{"name", text(300)}, {"hostname", text(300)}, {"ip", text(300)}, {"os", text(300)}, {"version", text(300)}};
  ASSERT_EQ(Register("cut-agent", "tok", reg.dump())["code"], 0);
  models::Client c = StoredClient("cut-agent");
  EXPECT_EQ(c.Name, cut(128));
  EXPECT_EQ(c.Hostname, cut(128));
  EXPECT_EQ(c.IP, cut(64));
  EXPECT_EQ(c.OS, cut(64));
  EXPECT_EQ(c.Version, cut(32));
  auto events = StoredEvents(c.ID);
  ASSERT_EQ(events.size(), 1u);
  // The event's detail column would hold up to 512 bytes, as the check below shows. The 31 bytes
  // seen here therefore come from the version's limit of 32.
  EXPECT_EQ(events[0].Detail, cut(32)) << "the registration event names the version as stored";

  Json ev = {{"type", text(300)}, {"message", text(300)}, {"detail", text(600)}};
  ASSERT_EQ(Event("cut-agent", "tok", ev.dump())["code"], 0);
  events = StoredEvents(c.ID);
  ASSERT_EQ(events.size(), 2u);
  // The same arithmetic gives 31 bytes for the type, 255 for the message and 511 for the detail.
  EXPECT_EQ(events[1].Type, cut(32));
  EXPECT_EQ(events[1].Message, cut(256));
  EXPECT_EQ(events[1].Detail, cut(512));
}

// The row is first set to offline, an hour old and disabled, so that the values seen afterwards
// can only come from the heartbeat and not from the registration.
TEST_F(AgentsTest, HeartbeatMarksOnlineAndSeen) {
  uint64_t row = NewAgent("hb-agent");
  {
    auto conn = Conn();
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET status = 'offline', last_seen = ?, enabled = false WHERE id = ?",
                         {Now() - std::chrono::hours(1), row}));
  }
  EXPECT_EQ(Agent("/api/client/heartbeat", "hb-agent", "tok", "not json").JSON()["code"], 0)
      << "the body isn't read, and a disabled agent beats all the same";
  // The write may still be queued when the heartbeat is answered.
  auto c = StoredClient("hb-agent");
  // Polls for at most 100 * 20 ms, about two seconds, and stops as soon as the status changes. If
  // it never does, the check after the loop reports it. A single read would make the test depend
  // on timing.
  for (int i = 0; i < 100 && c.Status != "online"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c = StoredClient("hb-agent");
  }
  EXPECT_EQ(c.Status, "online");
  ASSERT_TRUE(c.LastSeen);
  // The row was set an hour back, so an age below 30 seconds proves that last_seen was rewritten,
  // with room for a slow machine.
  EXPECT_LT(Now() - *c.LastSeen, std::chrono::seconds(30));
}

// The list works out "offline" from last_seen while answering; reading one agent gives the stored
// status. The same stale agent therefore appears as offline in one answer and online in the other.
TEST_F(AgentsTest, ListAppliesOfflineRuleGetDoesNot) {
  uint64_t stale = NewAgent("list-stale");
  uint64_t fresh = NewAgent("list-fresh");
  {
    auto conn = Conn();
    // 121 seconds must count as offline and 60 as online. The two values bracket the limit, so
    // changing it to anything outside that range fails the test.
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET last_seen = ? WHERE id = ?", {Now() - std::chrono::seconds(121), stale}));
    ASSERT_TRUE(testdb::Exec(conn, "UPDATE clients SET last_seen = ? WHERE id = ?", {Now() - std::chrono::seconds(60), fresh}));
  }
  Json list = Admin("GET", "/api/admin/clients");
  ASSERT_EQ(list["code"], 0);
  ASSERT_TRUE(list["data"].is_array());
  std::map<std::string, Json> byID;
  std::vector<Time> created;
  for (const auto& c : list["data"]) {
    // The list holds the agents of other tests too, so the two rows are looked up by identifier
    // and not by position.
    byID[c["client_id"].get<std::string>()] = c;
    created.push_back(ParseRFC3339(c["created_at"].get<std::string>()).value_or(Time{}));
  }
  EXPECT_EQ(byID["list-stale"]["status"], "offline");
  EXPECT_EQ(byID["list-fresh"]["status"], "online");
  EXPECT_FALSE(byID["list-stale"].contains("token"));
  // Walking backwards must give rising times, which is the same as newest first. Equal times are
  // allowed, as is_sorted accepts neighbours that are equal.
  EXPECT_TRUE(std::is_sorted(created.rbegin(), created.rend())) << "newest first";
  EXPECT_EQ(StoredClient("list-stale").Status, "online") << "the stored row isn't changed";

  Json one = Admin("GET", "/api/admin/clients/" + std::to_string(stale));
  EXPECT_EQ(one["code"], 0);
  EXPECT_EQ(one["data"]["status"], "online");
  // The token is absent here as well: the console can read an agent but not its secret. The list
  // pins every member and its order, so a new field in the answer has to be added here.
  EXPECT_EQ(Keys(one["data"]), (std::vector<std::string>{"id", "client_id", "name", "hostname", "ip", "os", "status",
                                                         "last_seen", "version", "description", "enabled",
                                                         "created_at", "updated_at", "policy_state",
                                                         "policy_applied_at", "policy_entries", "policy_rules",
                                                         "policy_error"}));

  // An unknown id, one that isn't a number and a negative one all get the same 404 envelope; none
  // of them is a parameter error.
  for (const char* path : {"/api/admin/clients/999999", "/api/admin/clients/abc", "/api/admin/clients/-1"}) {
    EXPECT_EQ(Admin("GET", path), (Json{{"code", 404}, {"message", "客户端不存在"}})) << path;
  }
}

// The cases are cumulative, each starting from what the one before left. Empty texts and null
// count as "not given", so neither a name nor a description can be cleared this way. For example,
// "null enabled" keeps the true set by the case before it.
TEST_F(AgentsTest, UpdateChangesOnlyGivenValues) {
  uint64_t row = NewAgent("upd-agent");
  std::string path = "/api/admin/clients/" + std::to_string(row);
  Admin("PUT", path, {{"name", "n0"}, {"description", "d0"}});

  struct Case {
    const char* name;
    Json body;
    const char* want_name;
    const char* want_description;
    bool want_enabled;
  } cases[] = {
      {"enabled only", {{"enabled", false}}, "n0", "d0", false},
      {"empty object", Json::object(), "n0", "d0", false},
      {"empty name and description", {{"name", ""}, {"description", ""}, {"enabled", true}}, "n0", "d0", true},
      {"null enabled", {{"enabled", nullptr}, {"name", "n1"}}, "n1", "d0", true},
      {"all", {{"name", "n2"}, {"description", "d2"}, {"enabled", false}, {"status", "offline"}}, "n2", "d2", false},
  };
  for (const auto& c : cases) {
    auto before = StoredClient("upd-agent");
    Json res = Admin("PUT", path, c.body);
    ASSERT_EQ(res["code"], 0) << c.name;
    EXPECT_EQ(res["data"]["name"], c.want_name) << c.name;
    EXPECT_EQ(res["data"]["description"], c.want_description) << c.name;
    EXPECT_EQ(res["data"]["enabled"], c.want_enabled) << c.name;
    auto after = StoredClient("upd-agent");
    EXPECT_EQ(after.Name, c.want_name) << c.name;
    EXPECT_EQ(after.Description, c.want_description) << c.name;
    EXPECT_EQ(after.Enabled, c.want_enabled) << c.name;
    // The last case sends "status":"offline", and the stored status stays online: the console
    // can't set it through this route.
    EXPECT_EQ(after.Status, "online") << c.name;
    EXPECT_EQ(after.Hostname, before.Hostname) << c.name;
    // Strictly later, even for the empty object: an accepted update stamps the row whether or not
    // a value changed.
    EXPECT_GT(after.UpdatedAt, before.UpdatedAt) << c.name;
    EXPECT_EQ(res["data"]["updated_at"], FormatRFC3339(after.UpdatedAt)) << c.name;
  }

  std::string token = server_->Login();
  // Sends the text as it is, because Admin takes a Json value and can't produce a malformed body.
  // It needs its own login for the bearer header.
  auto raw = [&](const std::string& p, const std::string& body) {
    return server_->Send("PUT", p, body, {"Authorization: Bearer " + token, "Content-Type: application/json"}).JSON();
  };
  auto before = StoredClient("upd-agent");
  EXPECT_EQ(raw(path, R"({"enabled":"no"})"), (Json{{"code", 400}, {"message", "参数错误"}}));
  EXPECT_EQ(raw(path, "{"), (Json{{"code", 400}, {"message", "参数错误"}}));
  EXPECT_EQ(raw("/api/admin/clients/999999", "{}"), (Json{{"code", 404}, {"message", "客户端不存在"}}));
  // Both the id and the body are bad here, and the answer is 404: the agent is looked up before
  // the body is judged.
  EXPECT_EQ(raw("/api/admin/clients/x", "{"), (Json{{"code", 404}, {"message", "客户端不存在"}}));
  // None of the refused updates stamped the row.
  EXPECT_EQ(StoredClient("upd-agent").UpdatedAt, before.UpdatedAt);
}

// Deleting removes only the agent's row. Events and commands stay behind under the old row id, and
// the identifier becomes free for a new registration.
TEST_F(AgentsTest, DeleteKeepsHistoryAndReRegistrationIsNew) {
  uint64_t row = NewAgent("del-agent");
  std::string cmd = Trigger(row);
  // Deleting an agent that doesn't exist, or an id that isn't a number, answers like a real
  // deletion, so repeating a delete is harmless. The other console routes answer 404 for such ids.
  for (const char* path : {"/api/admin/clients/999999", "/api/admin/clients/abc"}) {
    EXPECT_EQ(Admin("DELETE", path), (Json{{"code", 0}, {"message", "删除成功"}})) << path;
  }
  EXPECT_EQ(Admin("DELETE", "/api/admin/clients/" + std::to_string(row)), (Json{{"code", 0}, {"message", "删除成功"}}));
  EXPECT_EQ(Admin("GET", "/api/admin/clients/" + std::to_string(row))["code"], 404);
  EXPECT_EQ(Heartbeat("del-agent", "tok")["code"], 401);
  // The registration event and the trigger's event.
  EXPECT_EQ(StoredEvents(row).size(), 2u);
  EXPECT_EQ(CommandStatus(cmd), "pending");

  uint64_t again = NewAgent("del-agent");
  // Row ids must not be reused. Events and commands refer to the row id, so a new agent given the
  // old number would inherit the old history and receive the old pending command.
  EXPECT_NE(again, row);
  auto events = StoredEvents(again);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "客户端注册成功");
  EXPECT_EQ(Heartbeat("del-agent", "tok")["data"]["commands"], Json::array()) << "old commands stay with the old row";
}

// Pages through 251 events, newest first: 250 inserted ones and the registration event, which is
// the oldest because the others are dated after the current time.
TEST_F(AgentsTest, EventPaging) {
  uint64_t row = NewAgent("page-agent");
  {
    // 250 events a second apart after the registration event, so that the
    // newest-first order is unambiguous.
    auto conn = Conn();
    std::vector<models::ClientEvent> rows;
    Time base = Now();
    for (int i = 1; i <= 250; ++i) {
      rows.push_back({.ClientID = row, .Type = "info", .Message = "e" + std::to_string(i),
                      .CreatedAt = base + std::chrono::seconds(i)});
    }
    ASSERT_TRUE(testdb::InsertBatch(conn, rows));
  }
  std::string base = "/api/admin/clients/" + std::to_string(row) + "/events";
  // A page that is below 1, not a number or too big for 64 bits becomes 1. A size outside 1 to 200
  // becomes 50 and isn't clamped, so 201 gives 50. Page 3 of 100 skips 200 events, starts at e50
  // and holds the remaining 51. "%2B2" decodes to "+2" and is read as 2. The largest 64-bit page
  // is kept and gives an empty list, so working out its offset must not wrap round to a valid one.
  struct Case {
    std::string query;
    int64_t page, size;
    size_t count;
    const char* first;
  } cases[] = {
      {"", 1, 50, 50, "e250"},
      {"?page=0&size=500", 1, 50, 50, "e250"},
      {"?page=abc&size=1.5", 1, 50, 50, "e250"},
      {"?page=-3&size=-1", 1, 50, 50, "e250"},
      {"?page=99999999999999999999", 1, 50, 50, "e250"},
      {"?page=2&size=100", 2, 100, 100, "e150"},
      {"?page=3&size=100", 3, 100, 51, "e50"},
      {"?size=200", 1, 200, 200, "e250"},
      {"?size=201", 1, 50, 50, "e250"},
      {"?page=%2B2&size=1", 2, 1, 1, "e249"},
      {"?page=9223372036854775807&size=200", 9223372036854775807, 200, 0, nullptr},
  };
  for (const auto& c : cases) {
    Json res = Admin("GET", base + c.query);
    ASSERT_EQ(res["code"], 0) << c.query;
    const Json& d = res["data"];
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"list", "page", "size", "total"})) << c.query;
    EXPECT_EQ(d["page"], c.page) << c.query;
    EXPECT_EQ(d["size"], c.size) << c.query;
    EXPECT_EQ(d["total"], 251) << c.query;
    // Must stop the test on a mismatch, since the next check reads element 0 of the list. The
    // empty page has no first message and skips that check.
    ASSERT_EQ(d["list"].size(), c.count) << c.query;
    if (c.first) {
      EXPECT_EQ(d["list"][0]["message"], c.first) << c.query;
    }
  }
  // Page 6 of 50 skips 250 events and leaves exactly the oldest one.
  Json last = Admin("GET", base + "?page=6&size=50");
  ASSERT_EQ(last["data"]["list"].size(), 1u);
  EXPECT_EQ(last["data"]["list"][0]["message"], "客户端注册成功");

  EXPECT_EQ(Admin("GET", "/api/admin/clients/999999/events"), (Json{{"code", 404}, {"message", "客户端不存在"}}));
  EXPECT_EQ(Admin("GET", "/api/admin/clients/abc/events"), (Json{{"code", 404}, {"message", "客户端不存在"}}));
  EXPECT_EQ(Admin("POST", "/api/admin/clients/999999/trigger-update"),
            (Json{{"code", 404}, {"message", "客户端不存在"}}));
}

// A disabled agent can still be sent an update: the command is queued as for any other. The
// request goes through Admin and not Trigger because the whole answer is checked.
TEST_F(AgentsTest, TriggerAnswerAndDisabledAgent) {
  uint64_t row = NewAgent("trg-agent");
  Admin("PUT", "/api/admin/clients/" + std::to_string(row), {{"enabled", false}});
  Json res = Admin("POST", "/api/admin/clients/" + std::to_string(row) + "/trigger-update");
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(res["message"], "ok");
  EXPECT_EQ(Keys(res["data"]), (std::vector<std::string>{"command_id", "message"}));
  EXPECT_EQ(res["data"]["message"], "更新指令已下发，等待客户端响应");
  std::string id = res["data"]["command_id"];
  auto conn = Conn();
  auto cmd = testdb::First<models::ClientCommand>(conn, "WHERE command_id = ?", {id});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->ClientID, row);
  EXPECT_EQ(cmd->Action, "update");
  EXPECT_EQ(cmd->Status, "pending");
}

// Two heartbeats of one agent that overlap never hand out the same command.
TEST_F(AgentsTest, OverlappingHeartbeatsDeliverEachCommandOnce) {
  uint64_t row = NewAgent("race-agent");
  // A multiset keeps a command that was handed out twice as two entries; a set would hide the
  // duplicate.
  std::multiset<std::string> delivered;
  std::set<std::string> queued;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // One command is queued in each round, so the two overlapping heartbeats compete for exactly
    // one.
    std::string id = Trigger(row);
    queued.insert(id);
    Json answers[2];
    // Holds both threads until the second arrives, so that the requests start as close together as
    // possible. A latch can't be reset, so each round needs a new one.
    std::latch go(2);
    // Each thread writes only its own slot, and the slots are read after both joins, so no lock is
    // needed.
    auto beat = [&](int i) {
      go.arrive_and_wait();
      answers[i] = Heartbeat("race-agent", "tok");
    };
    std::thread t0(beat, 0), t1(beat, 1);
    t0.join();
    t1.join();
    size_t got = 0;
    for (const auto& a : answers) {
      // The ASSERTs come after the joins: one that failed earlier would return with running
      // threads, and destroying a joinable std::thread ends the process.
      ASSERT_EQ(a["code"], 0) << a;
      for (const auto& c : a["data"]["commands"]) {
        delivered.insert(c["id"].get<std::string>());
        ++got;
      }
    }
    // Zero would mean a lost command, two a command delivered twice. Stopping here names the round
    // and shows both answers.
    ASSERT_EQ(got, 1u) << "round " << round << ": " << answers[0] << " / " << answers[1];
  }
  // Equal sizes rule out duplicates over all rounds, and the equal sets below rule out missing or
  // foreign commands; neither check is enough alone.
  EXPECT_EQ(delivered.size(), queued.size());
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), queued);
  auto conn = Conn();
  EXPECT_EQ(testdb::Count<models::ClientCommand>(conn, "WHERE client_id = ? AND status = 'delivered'", {row}).value_or(-1),
            kRounds);
}

// Simultaneous first registrations with one identifier store one row.
TEST_F(AgentsTest, ConcurrentFirstRegistrationsStoreOneRow) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // A new identifier each round, because only the first registration can race to insert the row;
    // later ones find it there.
    std::string id = "twin-" + std::to_string(round);
    Json answers[2];
    std::latch go(2);
    auto reg = [&](int i) {
      go.arrive_and_wait();
      answers[i] = Register(id, "tok", R"({"hostname":"twin","version":"9"})");
    };
    std::thread t0(reg, 0), t1(reg, 1);
    t0.join();
    t1.join();
    for (const auto& a : answers) {
      // The request that loses the race must get the same answer as the winner, not an error about
      // a duplicate.
      EXPECT_EQ(a, (Json{{"code", 0}, {"message", "ok"}, {"data", {{"client_id", id}, {"status", "registered"}}}}));
    }
    auto conn = Conn();
    EXPECT_EQ(testdb::Count<models::Client>(conn, "WHERE client_id = ?", {id}).value_or(-1), 1) << id;
    // An event with row id 0 would mean that the losing request wrote its event without having
    // learned which row the winner created.
    EXPECT_EQ(testdb::Count<models::ClientEvent>(conn, "WHERE client_id = 0").value_or(-1), 0)
        << "no event without an agent row";
  }
  EXPECT_EQ(Heartbeat("twin-0", "tok")["code"], 0);
}

// Without an enrolment key registration is open, and the start log and the
// console's enrolment answer say so.
TEST_F(AgentsTest, OpenRegistrationIsAnnounced) {
  EXPECT_NE(server_->Stderr().find("未设置 agent.enroll_key"), std::string::npos) << server_->Stderr();
  Json enrol = Admin("GET", "/api/admin/enrollment");
  EXPECT_EQ(enrol["code"], 0);
  EXPECT_EQ(enrol["data"]["enroll_key"], "");
  // Only the end of the address is compared, which leaves the host part open.
  EXPECT_TRUE(enrol["data"]["install_url"].get<std::string>().ends_with("/install.sh")) << enrol;
}

// With an enrolment key, a new agent registers only with the key in
// X-Enroll-Key; a known one goes on with its token alone.
TEST(Enrolment, NewAgentsNeedTheKey) {
  // Starts a server of its own, since the enrolment key comes from the configuration read at start
  // and the suite's server runs without one.
  ServerProcess server({.extra_yaml = "agent:\n    enroll_key: \"k3y-Secret\"\n"});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("未设置 agent.enroll_key"), std::string::npos);
  // Registers with optional extra headers and gives the whole result, so that the HTTP status can
  // be checked as well.
  auto reg = [&](const std::string& id, const std::string& token, std::vector<std::string> extra = {}) {
    auto headers = AgentHeaders(id, token);
    headers.insert(headers.end(), extra.begin(), extra.end());
    return server.Send("POST", "/api/client/register", R"({"hostname":"h"})", headers);
  };
  const Json refused = {{"code", 401}, {"message", "客户端未注册"}};
  // The wrong key differs from the right one only in the case of a letter, and the longer one
  // begins with the right key. The comparison must therefore be exact in case and length.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } refusals[] = {
      {"no key", {}},
      {"empty key", {"X-Enroll-Key:"}},
      {"wrong key", {"X-Enroll-Key: k3y-secret"}},
      {"longer key", {"X-Enroll-Key: k3y-Secret2"}},
      {"key as the token", {}},
  };
  for (const auto& c : refusals) {
    // The last case sends the right key as the client token and no X-Enroll-Key, so the key counts
    // only in its own header. The identifier is the same throughout, which also shows that a
    // refusal doesn't reserve it.
    auto res = reg("newcomer", c.name == std::string_view("key as the token") ? "k3y-Secret" : "tok", c.extra);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.JSON(), refused) << c.name;
  }
  auto db = testdb::DB::Open(server);
  ASSERT_TRUE(db);
  // Takes a connection for each count and gives it back on return, so none is held while the
  // server handles the next request. A failed count gives -1, which matches no expected value.
  auto rows = [&] {
    auto conn = db->Acquire();
    return testdb::Count<models::Client>(conn).value_or(-1);
  };
  EXPECT_EQ(rows(), 0);

  EXPECT_EQ(reg("newcomer", "tok", {"X-Enroll-Key: k3y-Secret"}).JSON()["code"], 0);
  EXPECT_EQ(rows(), 1);
  // Known: its token is enough, with or without a key, even a wrong one.
  EXPECT_EQ(reg("newcomer", "tok").JSON()["code"], 0);
  EXPECT_EQ(reg("newcomer", "tok", {"X-Enroll-Key: wrong"}).JSON()["code"], 0);
  EXPECT_EQ(server.Send("POST", "/api/client/heartbeat", "", AgentHeaders("newcomer", "tok")).JSON()["code"], 0);
  // The key doesn't let anyone take a known identifier over.
  EXPECT_EQ(reg("newcomer", "other", {"X-Enroll-Key: k3y-Secret"}).JSON(), refused);
  // Still the one row: registering again with the right token added none, and the attempt with
  // another token was refused in spite of the right key.
  EXPECT_EQ(rows(), 1);

  // The key reaches the console through its own API only.
  Json enrol = server.Admin("GET", "/api/admin/enrollment");
  EXPECT_EQ(enrol["data"]["enroll_key"], "k3y-Secret") << enrol;
  // Without a console login the key isn't shown, and an agent's own valid headers don't replace
  // that login.
  EXPECT_EQ(server.Get("/api/admin/enrollment").status, 401);
  EXPECT_EQ(server.Get("/api/admin/enrollment", AgentHeaders("newcomer", "tok")).status, 401);
}

}  // namespace
}  // namespace qor
