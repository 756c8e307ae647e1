// The audit trail, against the real server over loopback: the record each
// administrator write leaves, secrets kept out of every record, nothing for
// refused writes, reads or agents, the listing's filters and paging, and the
// retention.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/agent_testutil.h"
#include "server/middleware/jwt.h"
#include "server/services/retention.h"
#include "server/store/postgres/postgres.h"
#include "server/store/sqlite/sqlite.h"

namespace qor {
namespace {

using agenttest::Agent;
using testutil::ServerProcess;
using namespace std::chrono_literals;

// Runs real server processes, makes administrator and agent calls over HTTP, then reads the audit
// listing back to compare it with what was done. The AuditTrail tests share one server and so one
// growing trail: each counts from a total it took itself or filters by a user name of its own, and
// does not expect an empty trail. Page fetches and unwraps a listing, and Newest and Total are
// built on it. The AuditRetention tests start servers of their own, twice on the same database,
// and change that database directly between the two starts.
constexpr const char* kAIKey = "sk-audit-SECRET-4242";
// Like the AI key, the new password and the tokens Enrol makes, this value carries one common
// marker word, so a single search for that word also finds a part of any of them that slipped into
// a record.
constexpr const char* kEnrollKey = "enrol-SECRET-9191";
constexpr const char* kNewPassword = "new-SECRET-pass";

// The server and agent_ live as long as the suite, so records and settings left by one test are
// still there for the next. A new test has to put back what others rely on, such as the
// administrator's password.
class AuditTrail : public agenttest::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    // With an enrolment key configured, a registration without it is refused, which the stranger
    // in OnlyWritesThatSucceededAreRecorded relies on. The server must be up before Enrol, which
    // registers through it.
    StartServer({.extra_yaml = std::string("agent:\n    enroll_key: \"") + kEnrollKey + "\"\n"});
    agent_ = Enrol("audit-agent");
  }

  // Registers an agent under an ID and a token chosen here, and returns both so that the caller
  // can sign later requests with Headers. The token is derived from the ID, so two agents never
  // share one. A refused registration is reported as a test failure, but the agent is still
  // returned.
  static Agent Enrol(const std::string& id) {
    Agent a{id, "token-SECRET-" + id};
    Json env = server_->Send("POST", "/api/client/register", R"({"hostname":"h","version":"1.0"})",
                             a.Headers({std::string("X-Enroll-Key: ") + kEnrollKey}))
                   .JSON();
    EXPECT_EQ(env["code"], 0) << env.dump();
    return a;
  }

  // The query is appended as it stands, so it must bring its own question mark; without one the
  // listing uses its default page and size. The result is the data part of the envelope: list,
  // total, page and size.
  static Json Page(const std::string& query = "") {
    Json env = server_->Admin("GET", "/api/admin/audit" + query);
    EXPECT_EQ(env["code"], 0) << env.dump();
    return env["data"];
  }
  // Relies on the listing being newest first, so that a page of one holds the last record written.
  // It is meant for use straight after a write, before anything else adds to the trail.
  static Json Newest() { return Page("?size=1")["list"][0]; }
  // The total counts every record that matches, not those on the page, so an unfiltered first page
  // is enough to learn the length of the whole trail.
  static int64_t Total() { return Page()["total"]; }

  // The same as Admin, as another administrator.
  static Json AdminAs(const std::string& name, const std::string& method, const std::string& path, const Json& body) {
    // Signs a token itself with the test server's signing secret instead of logging in, so no
    // account of that name has to exist. The records then carry the name from the token, which
    // gives a test a user name to filter by. If signing fails, the request goes out with an empty
    // token and is refused, not crashed on.
    auto token = middleware::GenerateToken({.Secret = "test-secret", .ExpireHour = 1}, 77, name, "admin");
    EXPECT_TRUE(token);
    return server_->Send(method, path, body.dump(), {"Authorization: Bearer " + token.value_or(""),
                                                     "Content-Type: application/json"})
        .JSON();
  }

  // Set once in SetUpTestSuite and only read afterwards. Tests that delete or disable an agent
  // should enrol another, as the next test does.
  static inline Agent agent_;
};

// Each write, in order, and the record it leaves: its action, its target and
// values of its before and after (JSON pointers into them).
TEST_F(AuditTrail, EveryAdministratorWriteLeavesItsRecord) {
  // The lambdas below hold these by reference. The create cases fill rule, blocked and allowed
  // when they run, and later cases build their paths and targets from them; client is looked up
  // before the table starts.
  uint64_t rule = 0, blocked = 0, allowed = 0, client = 0;
  // An agent of its own, because the table renames, disables and finally deletes it, while agent_
  // must keep working for the other tests.
  Agent edited = Enrol("audit-edited");
  Json clients = server_->Admin("GET", "/api/admin/clients")["data"];
  // Registration deals in the agent's text ID, but the administrator's paths and the record's
  // target use the numeric row ID, so it is looked up in the listing.
  for (const auto& c : clients) {
    if (c["client_id"] == edited.id) client = c["id"];
  }
  // Zero means the agent was not listed; going on would address a client that doesn't exist and
  // blur the cause of the failure.
  ASSERT_NE(client, 0u);
  auto id = [](const Json& env) -> uint64_t { return env["data"]["id"]; };
  auto path = [](const char* base, uint64_t n) { return std::string(base) + "/" + std::to_string(n); };

  // Both write and target are functions because the table is built before anything has run: the
  // write must happen in its turn, and a target such as "rule:" plus the ID is known only after
  // the write that created the rule.
  struct Case {
    const char* name;
    std::function<Json()> write;
    const char* action;
    std::function<std::string()> target;
    std::vector<std::pair<const char*, Json>> values;  // pointer into {before, after} -> value
  };
  // The order of the cases matters, as each starts from what the earlier ones left. The rule is
  // created as r1 and renamed to r2, so its deletion must show r2 as the name before. An edit that
  // sends only the enabled flag is expected as its own action, enable or disable, and not as a
  // plain update.
  const Case cases[] = {
      {"rule created", [&] {
         Json e = server_->Admin("POST", "/api/admin/rules", {{"name", "r1"}, {"type", "ua_block"}, {"pattern", "bot"}});
         rule = id(e);
         return e;
       },
       "rule.create", [&] { return "rule:" + std::to_string(rule); },
       {{"/before", nullptr}, {"/after/name", "r1"}, {"/after/pattern", "bot"}}},
      {"rule edited", [&] { return server_->Admin("PUT", path("/api/admin/rules", rule), {{"name", "r2"}}); },
       "rule.update", [&] { return "rule:" + std::to_string(rule); },
       {{"/before/name", "r1"}, {"/after/name", "r2"}, {"/after/enabled", true}}},
      {"rule switched off", [&] { return server_->Admin("PUT", path("/api/admin/rules", rule), {{"enabled", false}}); },
       "rule.disable", [&] { return "rule:" + std::to_string(rule); },
       {{"/before/enabled", true}, {"/after/enabled", false}}},
      {"rule switched on", [&] { return server_->Admin("PUT", path("/api/admin/rules", rule), {{"enabled", true}}); },
       "rule.enable", [&] { return "rule:" + std::to_string(rule); },
       {{"/before/enabled", false}, {"/after/enabled", true}}},
      {"rule deleted", [&] { return server_->Admin("DELETE", path("/api/admin/rules", rule)); },
       "rule.delete", [&] { return "rule:" + std::to_string(rule); },
       {{"/before/name", "r2"}, {"/after", nullptr}}},
      {"address blocked", [&] {
         Json e = server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "203.0.113.9"}, {"reason", "scan"}});
         // Kept for the target of this case and for the path of the unblocking that follows.
         blocked = id(e);
         return e;
       },
       "blocked_ip.create", [&] { return "blocked_ip:" + std::to_string(blocked); },
       {{"/before", nullptr}, {"/after/ip", "203.0.113.9"}, {"/after/created_by", "admin"}}},
      {"address unblocked", [&] { return server_->Admin("DELETE", path("/api/admin/blocked-ips", blocked)); },
       "blocked_ip.delete", [&] { return "blocked_ip:" + std::to_string(blocked); },
       {{"/before/ip", "203.0.113.9"}, {"/before/reason", "scan"}, {"/after", nullptr}}},
      {"address allowed", [&] {
         Json e = server_->Admin("POST", "/api/admin/allowed-ips", {{"ip", "198.51.100.0/24"}, {"reason", "office"}});
         allowed = id(e);
         return e;
       },
       "allowed_ip.create", [&] { return "allowed_ip:" + std::to_string(allowed); },
       {{"/after/ip", "198.51.100.0/24"}, {"/after/removed_blocks", 0}, {"/after/created_by", "admin"}}},
      {"allowance removed", [&] { return server_->Admin("DELETE", path("/api/admin/allowed-ips", allowed)); },
       "allowed_ip.delete", [&] { return "allowed_ip:" + std::to_string(allowed); },
       {{"/before/ip", "198.51.100.0/24"}, {"/after", nullptr}}},
      {"block page", [&] {
         return server_->Admin("PUT", "/api/admin/block-page",
                               {{"enabled", true}, {"mode", "url"}, {"url", "https://example.org/blocked"}});
       },
       "settings.block_page.update", [] { return "settings:block_page"; },
       {{"/before/mode", "html"}, {"/after/mode", "url"}, {"/after/url", "https://example.org/blocked"}}},
      {"automatic blocking", [&] {
         // The values expected before this write, threshold 50 and switched off, are the server's
         // defaults, so no other test of the suite may change automatic blocking.
         return server_->Admin("PUT", "/api/admin/auto-block",
                               {{"enabled", true}, {"threshold", 7}, {"window_sec", 30}, {"block_min", 5}, {"only_block", true}});
       },
       "settings.auto_block.update", [] { return "settings:auto_block"; },
       {{"/before/threshold", 50}, {"/before/enabled", false}, {"/after/threshold", 7}, {"/after/enabled", true}}},
      {"AI settings", [&] {
         // The record shows a stored key only as asterisks, so before and after can't tell whether
         // it was replaced; api_key_changed carries that. The next case sends no key and expects
         // asterisks on both sides with the flag false.
         return server_->Admin("PUT", "/api/admin/ai/config", {{"api_key", kAIKey}, {"model", "m-2"}});
       },
       "settings.ai.update", [] { return "settings:ai"; },
       {{"/before/api_key", ""}, {"/before/model", "deepseek-chat"}, {"/after/api_key", "***"},
        {"/after/api_key_changed", true}, {"/after/model", "m-2"}}},
      {"AI settings, key kept", [&] { return server_->Admin("PUT", "/api/admin/ai/config", {{"enabled", false}}); },
       "settings.ai.update", [] { return "settings:ai"; },
       {{"/before/api_key", "***"}, {"/after/api_key", "***"}, {"/after/api_key_changed", false},
        {"/after/enabled", false}}},
      {"agent renamed", [&] { return server_->Admin("PUT", path("/api/admin/clients", client), {{"name", "web-1"}}); },
       "client.update", [&] { return "client:" + std::to_string(client); },
       {{"/before/name", "h"}, {"/after/name", "web-1"}, {"/after/client_id", "audit-edited"}}},
      {"agent disabled", [&] { return server_->Admin("PUT", path("/api/admin/clients", client), {{"enabled", false}}); },
       "client.disable", [&] { return "client:" + std::to_string(client); },
       {{"/before/enabled", true}, {"/after/enabled", false}}},
      {"agent update triggered", [&] { return server_->Admin("POST", path("/api/admin/clients", client) + "/trigger-update"); },
       "client.trigger_update", [&] { return "client:" + std::to_string(client); }, {{"/before", nullptr}}},
      {"access logs cleared", [&] { return server_->Admin("DELETE", "/api/admin/logs?days=7"); },
       "logs.clear", [] { return "access_logs"; }, {{"/after/days", 7}}},
      {"password changed", [&] {
         // Before and after are both expected as null: the record tells who changed which
         // account's password and nothing about its value. From here until the password is put
         // back after the loop, the account has the new one.
         return server_->Admin("PUT", "/api/admin/profile/password",
                               {{"old_password", "admin-pass"}, {"new_password", kNewPassword}});
       },
       "password.change", [] { return "user:1"; }, {{"/before", nullptr}, {"/after", nullptr}}},
      {"agent deleted", [&] { return server_->Admin("DELETE", path("/api/admin/clients", client)); },
       "client.delete", [&] { return "client:" + std::to_string(client); },
       {{"/before/name", "web-1"}, {"/before/client_id", "audit-edited"}, {"/after", nullptr}}},
  };

  // Taken after the enrolment and the client lookup, so only the writes in the table are counted
  // from here.
  int64_t total = Total();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json env = c.write();
    // Stops the test at the first refused write, because the cases after it need the state it
    // would have left.
    ASSERT_EQ(env["code"], 0) << env.dump();
    // Exactly one record per write: from a total of 4, the first case must give 5 and the second
    // 6. The expected number moves on whatever happened, so one missing or doubled record fails
    // the later counts as well; look at the first failure.
    EXPECT_EQ(Total(), ++total);
    Json rec = Newest();
    EXPECT_EQ(rec["action"], c.action);
    // Called only now, after the write, when the ID it puts into the text is known.
    EXPECT_EQ(rec["target"], c.target());
    EXPECT_EQ(rec["username"], "admin");
    EXPECT_EQ(rec["ip"], "127.0.0.1");
    EXPECT_FALSE(rec["created_at"].get<std::string>().empty());
    // The detail is itself JSON text inside a string field, so it needs a second parse before the
    // pointers can be applied.
    Json detail = Json::parse(rec["detail"].get<std::string>());
    // A pointer that leads nowhere gives a placeholder string instead of null. An expected null
    // therefore demands that the key be there with the value null, and a missing key fails.
    for (const auto& [pointer, want] : c.values)
      EXPECT_EQ(detail.value(Json::json_pointer(pointer), Json("<absent>")), want) << pointer << " in " << detail.dump();
  }
  // The password was changed above; put it back for the other tests.
  ASSERT_EQ(server_->Admin("PUT", "/api/admin/profile/password",
                           {{"old_password", kNewPassword}, {"new_password", "admin-pass"}})["code"],
            0);

  // No secret is in any record: not the AI key, the passwords, the agent's
  // token or the enrolment key.
  std::string all = server_->Get("/api/admin/audit?size=200", {"Authorization: Bearer " + server_->Login()}).body;
  // Makes sure the body really holds the records. An error answer would contain none of the
  // secrets either, and the search below would pass without having checked anything.
  ASSERT_NE(all.find("settings.ai.update"), std::string::npos);
  // The raw body is searched, so a secret is found in whichever field it sits. The last entry is
  // the prefix of a bcrypt hash and catches a password recorded in hashed form.
  for (const std::string& secret : {std::string(kAIKey), std::string("SECRET"), std::string(kNewPassword),
                                    std::string("admin-pass"), edited.token, agent_.token, std::string(kEnrollKey),
                                    std::string("$2b$")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Refused and failed writes, reads and the agents' own calls leave nothing.
TEST_F(AuditTrail, OnlyWritesThatSucceededAreRecorded) {
  // The trail is compared once, at the very end, so a failure there says that some call left a
  // record but not which one. Each call's own answer is checked on the way.
  int64_t before = Total();
  // A removal of what isn't there is answered as done, and changes nothing.
  const std::tuple<const char*, std::function<Json()>, int> refused[] = {
      {"rule without a name", [] { return server_->Admin("POST", "/api/admin/rules", {{"type", "ua_block"}}); }, 400},
      {"missing rule", [] { return server_->Admin("PUT", "/api/admin/rules/999999", {{"name", "x"}}); }, 404},
      {"missing rule deleted", [] { return server_->Admin("DELETE", "/api/admin/rules/999999"); }, 0},
      {"not an address", [] { return server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "not-an-ip"}}); }, 400},
      {"missing entry", [] { return server_->Admin("DELETE", "/api/admin/blocked-ips/999999"); }, 404},
      {"allowance in the past",
       [] {
         // The address itself is valid, so the refusal can only come from the expiry date in the
         // past.
         return server_->Admin("POST", "/api/admin/allowed-ips",
                               {{"ip", "192.0.2.1"}, {"expire_at", "2001-01-01T00:00:00Z"}});
       },
       400},
      {"missing agent", [] { return server_->Admin("PUT", "/api/admin/clients/999999", {{"name", "x"}}); }, 404},
      {"missing agent deleted", [] { return server_->Admin("DELETE", "/api/admin/clients/999999"); }, 0},
      {"update for a missing agent", [] { return server_->Admin("POST", "/api/admin/clients/abc/trigger-update"); },
       404},
      {"wrong old password",
       [] {
         // The new password is long enough to be accepted, so the request gets past the length
         // check and fails on the old password.
         return server_->Admin("PUT", "/api/admin/profile/password",
                               {{"old_password", "wrong"}, {"new_password", "whatever-1"}});
       },
       400},
      {"bad AI settings", [] { return server_->Admin("PUT", "/api/admin/ai/config", {{"enabled", "yes"}}); }, 400},
      {"bad block page", [] { return server_->Admin("PUT", "/api/admin/block-page", Json::array()); }, 400},
  };
  for (const auto& [name, write, code] : refused) EXPECT_EQ(write()["code"], code) << name;
  // Reads and the agent protocol.
  EXPECT_EQ(server_->Admin("GET", "/api/admin/rules")["code"], 0);
  EXPECT_EQ(server_->Admin("GET", "/api/admin/ai/status")["code"], 0);
  // The agent's calls must succeed here; if they were refused, the unchanged total would say
  // nothing about accepted agent traffic.
  EXPECT_EQ(server_->Send("POST", "/api/client/heartbeat", "{}", agent_.Headers()).JSON()["code"], 0);
  EXPECT_EQ(server_->Get("/api/client/rules", agent_.Headers()).status, 200);
  EXPECT_EQ(agenttest::PostLogs(*server_, agent_, agenttest::Entries("192.0.2.50", 3))["code"], 0);
  EXPECT_EQ(server_->Send("POST", "/api/client/event", R"({"type":"info","message":"m"})", agent_.Headers())
                .JSON()["code"],
            0);
  // Sends no enrolment key, so its registration is refused, and its heartbeat then comes from an
  // agent the server doesn't know.
  Agent stranger{"audit-stranger", "t"};
  EXPECT_NE(server_->Send("POST", "/api/client/register", R"({"hostname":"h"})", stranger.Headers()).JSON()["code"], 0);
  EXPECT_NE(server_->Send("POST", "/api/client/heartbeat", "{}", stranger.Headers()).JSON()["code"], 0);
  EXPECT_EQ(Total(), before);
}

TEST_F(AuditTrail, FiltersAndPaging) {
  // Three writes under a name no other test uses, so the totals below are exact whatever else is
  // in the trail. The addresses end in 100, 101 and 102 in the order written, which lets the order
  // of the listing be checked.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AdminAs("auditor", "POST", "/api/admin/blocked-ips", {{"ip", "192.0.2." + std::to_string(100 + i)}})
                  ["code"],
              0);
  }
  // Written as admin, so the trail holds a block page record that isn't the auditor's; the
  // combined filter below needs it.
  ASSERT_EQ(server_->Admin("PUT", "/api/admin/block-page", {{"enabled", true}})["code"], 0);

  Json mine = Page("?username=auditor");
  ASSERT_EQ(mine["total"], 3);
  EXPECT_EQ(mine["list"].size(), 3u);
  for (const auto& r : mine["list"]) EXPECT_EQ(r["username"], "auditor");
  // Newest first.
  EXPECT_EQ(Json::parse(mine["list"][0]["detail"].get<std::string>())["after"]["ip"], "192.0.2.102");
  EXPECT_EQ(Json::parse(mine["list"][2]["detail"].get<std::string>())["after"]["ip"], "192.0.2.100");

  Json both = Page("?username=auditor&action=blocked_ip.create");
  EXPECT_EQ(both["total"], 3);
  // Both filters must hold together. The auditor has three records and the block page at least
  // one, but no record is both, so the answer is 0.
  EXPECT_EQ(Page("?username=auditor&action=settings.block_page.update")["total"], 0);
  EXPECT_EQ(Page("?username=nobody")["total"], 0);
  // No match gives an empty array, not null or a missing field.
  EXPECT_EQ(Page("?username=nobody")["list"], Json::array());
  Json pages = Page("?action=settings.block_page.update");
  // At least one, not exactly one, since another test of the suite may have updated the block page
  // too.
  ASSERT_GE(pages["total"], 1);
  for (const auto& r : pages["list"]) EXPECT_EQ(r["action"], "settings.block_page.update");

  // Pages of two: disjoint, in order, and past the end empty.
  Json p1 = Page("?username=auditor&size=2&page=1");
  Json p2 = Page("?username=auditor&size=2&page=2");
  // Three records in pages of two: two on the first, one on the second, none on the third.
  ASSERT_EQ(p1["list"].size(), 2u);
  ASSERT_EQ(p2["list"].size(), 1u);
  // IDs fall along the listing, so the last of page one being above the first of page two shows
  // that the pages neither overlap nor swap.
  EXPECT_GT(p1["list"][1]["id"], p2["list"][0]["id"]);
  EXPECT_GT(p1["list"][0]["id"], p1["list"][1]["id"]);
  EXPECT_EQ(p2["total"], 3);
  EXPECT_EQ(Page("?username=auditor&size=2&page=3")["list"], Json::array());
  // A page number beyond 32 bits must still be read as a page past the end and answered with an
  // empty list.
  EXPECT_EQ(Page("?size=2&page=1000000000000")["list"], Json::array());

  // Numbers out of range fall back to the defaults, as the log listing's do.
  const std::tuple<const char*, int, int> fallbacks[] = {
      {"?page=0&size=0", 1, 50}, {"?page=x&size=y", 1, 50}, {"?page=-3&size=201", 1, 50}, {"?page=2&size=200", 2, 200}};
  // A size over the limit is not cut down to it: 201 gives 50, while 200 is still taken as it is.
  for (const auto& [query, page, size] : fallbacks) {
    Json d = Page(query);
    EXPECT_EQ(d["page"], page) << query;
    EXPECT_EQ(d["size"], size) << query;
  }
}

TEST_F(AuditTrail, ClearingAccessLogsKeepsTheTrail) {
  ASSERT_EQ(server_->Admin("POST", "/api/admin/blocked-ips", {{"ip", "192.0.2.77"}})["code"], 0);
  int64_t before = Total();
  ASSERT_GT(before, 0);
  // Each value is accepted, even the one that is no number, and each call adds its own logs.clear
  // record. If clearing touched the trail, the total would fall instead of rising by one.
  for (const char* days : {"0", "1", "x"}) {
    ASSERT_EQ(server_->Admin("DELETE", std::string("/api/admin/logs?days=") + days)["code"], 0) << days;
    EXPECT_EQ(Total(), ++before) << days;
    EXPECT_EQ(Newest()["action"], "logs.clear");
  }
}

// A database made before the audit trail gets its table at start.
TEST(AuditRetention, TableMadeAtStartOfAnOlderDatabase) {
  testutil::TempDir dir;
  ServerProcess::Options opts{.dir = dir.path()};
  std::shared_ptr<testdb::DB> db;
  {
    ServerProcess first(opts);
    ASSERT_TRUE(first.Start()) << first.Stderr();
    // Passed on so that the second start opens the same database. It is empty when the tests don't
    // run on PostgreSQL, and the shared directory does the job then.
    opts.dsn = first.DSN();
    db = testdb::DB::Open(first);
    ASSERT_TRUE(db);
  }
  {
    auto conn = db->Acquire();
    // Dropping the table leaves the database as it would be had it never had one. The inner scopes
    // end the first server before this and give the connection back before the next start.
    ASSERT_TRUE(testdb::Exec(conn, "DROP TABLE audit_logs"));
  }
  ServerProcess again(opts);
  ASSERT_TRUE(again.Start()) << again.Stderr();
  // A write, not just a start, shows that the table is usable, and the single record below shows
  // that it began empty.
  ASSERT_EQ(again.Admin("POST", "/api/admin/blocked-ips", {{"ip", "192.0.2.9"}})["code"], 0);
  Json list = again.Admin("GET", "/api/admin/audit")["data"]["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["action"], "blocked_ip.create");
}

// Records past audit.keep_days go at start (and hourly after); 0 keeps them.
TEST(AuditRetention, PrunesPastTheSetting) {
  testutil::TempDir dir;
  // One day is the limit the records below are aged around: 49 hours is past it and 20 hours is
  // within it.
  ServerProcess::Options opts{.extra_yaml = "audit:\n    keep_days: 1\n", .dir = dir.path()};
  std::shared_ptr<testdb::DB> db;
  {
    ServerProcess first(opts);
    ASSERT_TRUE(first.Start()) << first.Stderr();
    opts.dsn = first.DSN();
    db = testdb::DB::Open(first);
    ASSERT_TRUE(db);
  }
  {
    auto conn = db->Acquire();
    for (auto [target, age] : {std::pair{"old", std::chrono::hours(49)}, std::pair{"recent", std::chrono::hours(20)}}) {
      // Inserted straight into the database because a record made through the server gets the
      // current time. No server runs meanwhile, so nothing prunes them before the checks.
      models::AuditLog rec{.Username = "admin", .Action = "rule.create", .Target = target, .CreatedAt = Now() - age};
      ASSERT_TRUE(testdb::Insert(conn, rec));
    }
  }

  // Kept for good with 0.
  config::Config cfg;
  // The file the server itself made under its directory; with a DSN set, the PostgreSQL settings
  // below choose the store instead.
  cfg.Database.Path = (dir.path() / "data/qor.db").string();
  if (!opts.dsn.empty()) {
    cfg.Database.Driver = std::string(config::kDriverPostgres);
    cfg.Database.DSN = opts.dsn;
  }
  {
    auto store = opts.dsn.empty() ? store::sqlite::Open(cfg) : store::postgres::Open(cfg);
    ASSERT_TRUE(store) << store.error();
    // Zero switches pruning off. Read as an age limit of no days, it would remove both records.
    EXPECT_EQ(services::PruneAudit(*store->audit, 0, Now()), 0);
  }

  // Takes a connection anew on each call, so that every poll below sees the current rows. Ordered
  // by ID, they come in the order of insertion. A failed query gives an empty list, which matches
  // neither expectation.
  auto targets = [&] {
    auto conn = db->Acquire();
    std::vector<std::string> out;
    auto rows = testdb::Select<models::AuditLog>(conn, "ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<models::AuditLog>{})) out.push_back(r.Target);
    return out;
  };
  // Both records must still be there, or the check after the restart could not tell what removed
  // the old one.
  ASSERT_EQ(targets(), (std::vector<std::string>{"old", "recent"}));

  ServerProcess again(opts);
  ASSERT_TRUE(again.Start()) << again.Stderr();
  // Polled, because the pruning need not be finished when Start returns. The exact list also makes
  // sure the recent record stays.
  EXPECT_TRUE(agenttest::WaitFor([&] { return targets() == std::vector<std::string>{"recent"}; }));
}

}  // namespace
}  // namespace qor
