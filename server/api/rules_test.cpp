// Rules API: creation checks and defaults, updates, listing filters and
// order, removal — against the real server over loopback.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/records.h"
#include "server/api/agent_testutil.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using testutil::ServerProcess;

// Drives the rule endpoints of the admin API on a running server and checks both the answer and
// the database row behind it. The rules table is emptied before each test, so row counts and whole
// listings can be compared exactly. Requests go out through Create, or through Raw when the body
// must be broken text, and Stored then reads the row past the API. ListNames reduces a listing to
// its names in the order sent, which lets one comparison cover both filtering and sorting.
class RulesTest : public agenttest::ServerSuite {
 protected:
  void SetUp() override {
    auto conn = Conn();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with rows left
    // over from an earlier one.
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM rules"));
  }

  // A request with a raw body text.
  static Json Raw(const std::string& method, const std::string& path, const std::string& body) {
    // Admin takes a Json value and so can't send text like "{" or an empty body; this call
    // therefore sets the token and content type itself.
    return server_
        ->Send(method, path, body, {"Authorization: Bearer " + server_->Login(), "Content-Type: application/json"})
        .JSON();
  }
  static Json Create(const Json& body) { return server_->Admin("POST", "/api/admin/rules", body); }
  static uint64_t CreateID(const Json& body) {
    Json res = Create(body);
    // ASSERT needs a function returning void, so the helpers that return a value use EXPECT and go
    // on after a failure.
    EXPECT_EQ(res["code"], 0) << res.dump();
    return res["data"].value("id", uint64_t{0});
  }
  static models::Rule Stored(uint64_t id) {
    auto conn = Conn();
    auto rule = testdb::FindByID<models::Rule>(conn, id);
    EXPECT_TRUE(rule) << id;
    // A missing row has already failed the test above; the blank rule lets the caller's field
    // checks run on instead of reading an empty result.
    return rule.value_or(models::Rule{});
  }
  static std::vector<std::string> ListNames(const std::string& query) {
    Json res = server_->Admin("GET", "/api/admin/rules" + query);
    EXPECT_EQ(res["code"], 0) << query;
    // ListRules answers code 0 with null data when the store fails. Looping over null adds no
    // names, so without this check a failed listing would pass for an empty one.
    EXPECT_TRUE(res["data"].is_array()) << query << " " << res.dump();
    std::vector<std::string> names;
    for (const auto& r : res["data"]) names.push_back(r["name"]);
    return names;
  }

};

TEST_F(RulesTest, CreateRefusals) {
  // The table keeps only a pointer into this string, which must therefore outlive the cases.
  const std::string geo_long = "地区规则格式无效，支持 CN、CN:广东、CN:广东:深圳 等，多个国家/地区用逗号分隔";
  // The cases follow the handler's order of checks: decoding, empty name or pattern, type, then
  // region format. A body of null decodes as an empty object and so fails at the name, not at
  // decoding; an ip_block rule with an empty name gets the name message because that check comes
  // first.
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"empty body", "", "参数错误"},
      {"malformed", "{", "参数错误"},
      {"array", "[]", "参数错误"},
      {"text for priority", R"({"name":"a","pattern":"b","priority":"1"})", "参数错误"},
      {"fraction for priority", R"({"name":"a","pattern":"b","priority":1.5})", "参数错误"},
      {"number for enabled", R"({"name":"a","pattern":"b","enabled":1})", "参数错误"},
      {"bad time", R"({"name":"a","pattern":"b","created_at":"yesterday"})", "参数错误"},
      {"no name", R"({"pattern":"*bot*","type":"ua_block"})", "名称和匹配模式不能为空"},
      {"empty pattern", R"({"name":"a","pattern":"","type":"ua_block"})", "名称和匹配模式不能为空"},
      {"null body", "null", "名称和匹配模式不能为空"},
      {"ip_block before name", R"({"name":"","pattern":"1.2.3.4","type":"ip_block"})", "名称和匹配模式不能为空"},
      {"ip_block", R"({"name":"a","pattern":"1.2.3.4","type":"ip_block"})",
       "IP封禁请使用「IP封禁」模块，避免与规则冲突"},
      {"auto_block", R"({"name":"a","pattern":"x","type":"auto_block"})", "自动封禁请使用「自动封禁」模块"},
      {"geo three letters", R"({"name":"a","pattern":"CHN","type":"geo_block"})", geo_long.c_str()},
      {"geo empty province", R"({"name":"a","pattern":"CN:","type":"geo_block"})", geo_long.c_str()},
  };
  for (const auto& c : cases) {
    Json res = Raw("POST", "/api/admin/rules", c.body);
    EXPECT_EQ(res["code"], 400) << c.name;
    EXPECT_EQ(res["message"], c.message) << c.name;
    EXPECT_FALSE(res.contains("data")) << c.name;
  }
  auto conn = (*db_)->Acquire();
  // A failed count becomes -1, so it can't be mistaken for an empty table.
  EXPECT_EQ(testdb::Count<models::Rule>(conn).value_or(-1), 0) << "refusals store nothing";
}

// An absent or null priority ends up as 100, while a stated 0 stays 0, because the handler tells
// the store which zero values the body gave. The region case shows normalising: " cn:广东省:深圳市" and
// "cn:广东:深圳" both become "CN:广东:深圳", the repeat is dropped and "JP" loses its spaces.
TEST_F(RulesTest, CreateStoresDefaultsAndGivenValues) {
  struct Case {
    const char* name;
    Json body;
    std::string pattern, action;
    int64_t priority;
    bool enabled, global;
    std::string client_id;
  } cases[] = {
      {"absent keys take defaults", {{"name", "ua"}, {"pattern", "*bot*"}, {"type", "ua_block"}}, "*bot*", "drop",
       100, true, true, ""},
      {"explicit zeros are kept",
       {{"name", "one agent"}, {"pattern", "8080"}, {"type", "port_deny"}, {"enabled", false}, {"global", false},
        {"priority", 0}, {"client_id", "agent-1"}},
       "8080", "drop", 0, false, false, "agent-1"},
      {"null counts as absent",
       {{"name", "n"}, {"pattern", "p"}, {"enabled", nullptr}, {"global", nullptr}, {"priority", nullptr}}, "p", "drop",
       100, true, true, ""},
      {"given values", {{"name", "n"}, {"pattern", "p"}, {"action", "accept"}, {"priority", 7}, {"enabled", true}},
       "p", "accept", 7, true, true, ""},
      {"blank name passes", {{"name", " "}, {"pattern", " "}}, " ", "drop", 100, true, true, ""},
      {"geo normalised",
       {{"name", "geo"}, {"pattern", " cn:广东省:深圳市, JP ,cn:广东:深圳"}, {"type", "geo_block"}},
       "CN:广东:深圳,JP", "drop", 100, true, true, ""},
      {"other types keep pattern", {{"name", "x"}, {"pattern", "CHN"}, {"type", "ua_block"}}, "CHN", "drop", 100, true,
       true, ""},
  };
  for (const auto& c : cases) {
    Json res = Create(c.body);
    ASSERT_EQ(res["code"], 0) << c.name << " " << res.dump();
    EXPECT_EQ(res["message"], "ok") << c.name;
    const Json& d = res["data"];
    EXPECT_GT(d["id"].get<uint64_t>(), 0u) << c.name;
    EXPECT_EQ(d["pattern"], c.pattern) << c.name;
    EXPECT_EQ(d["action"], c.action) << c.name;
    EXPECT_EQ(d["priority"], c.priority) << c.name;
    EXPECT_EQ(d["enabled"], c.enabled) << c.name;
    EXPECT_EQ(d["global"], c.global) << c.name;
    EXPECT_EQ(d["client_id"], c.client_id) << c.name;
    EXPECT_TRUE(d["created_at"].is_string()) << c.name;

    // The handler builds its answer from the record in memory after the insert, so the row is read
    // separately to show that the two agree.
    models::Rule stored = Stored(d["id"]);
    EXPECT_EQ(stored.Pattern, c.pattern) << c.name;
    EXPECT_EQ(stored.Action, c.action) << c.name;
    EXPECT_EQ(stored.Priority, c.priority) << c.name;
    EXPECT_EQ(stored.Enabled, c.enabled) << c.name;
    EXPECT_EQ(stored.Global, c.global) << c.name;
  }

  Json res = Create({{"name", "keys"}, {"pattern", "p"}});
  std::vector<std::string> keys;
  for (auto it = res["data"].begin(); it != res["data"].end(); ++it) keys.push_back(it.key());
  // The expected names aren't alphabetical: the comparison fixes the order of the members as well
  // as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "pattern", "action", "priority", "enabled", "global",
                                            "client_id", "description", "created_at", "updated_at"}));
}

TEST_F(RulesTest, Update) {
  // Priority 5 and global false differ from the creation defaults of 100 and true, so an update
  // that reset untouched fields would show up below.
  uint64_t id = CreateID({{"name", "geo"},
                          {"pattern", "CN"},
                          {"type", "geo_block"},
                          {"priority", 5},
                          {"description", "d"},
                          {"global", false},
                          {"client_id", "a1"}});
  const std::string path = "/api/admin/rules/" + std::to_string(id);

  // An id with no row and a path that gives no usable id end in the same 404.
  for (const char* p : {"/api/admin/rules/999999", "/api/admin/rules/abc", "/api/admin/rules/-1"}) {
    Json res = server_->Admin("PUT", p, {{"enabled", false}});
    EXPECT_EQ(res["code"], 404) << p;
    EXPECT_EQ(res["message"], "规则不存在") << p;
  }

  struct Refusal {
    const char* name;
    std::string body;
    const char* message;
  } refusals[] = {
      {"malformed", "{", "参数错误"},
      {"empty body", "", "参数错误"},
      {"wrong kind", R"({"name":"changed","priority":"high"})", "参数错误"},
      {"bad region", R"({"name":"changed","pattern":"CHN"})", "地区规则格式无效"},
  };
  // "wrong kind" and "bad region" also carry a valid new name. Decoding may already have put it in
  // the record in memory, but the handler returns before Save, so the row must still say "geo".
  for (const auto& r : refusals) {
    Json res = Raw("PUT", path, r.body);
    EXPECT_EQ(res["code"], 400) << r.name;
    EXPECT_EQ(res["message"], r.message) << r.name;
    EXPECT_EQ(Stored(id).Name, "geo") << r.name << ": nothing written";
  }

  // Only the key given changes, zero values included.
  Json res = server_->Admin("PUT", path, {{"enabled", false}});
  ASSERT_EQ(res["code"], 0) << res.dump();
  EXPECT_EQ(res["data"]["enabled"], false);
  models::Rule stored = Stored(id);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_FALSE(stored.Global);
  EXPECT_EQ(stored.ClientID, "a1");
  EXPECT_EQ(stored.Priority, 5);
  EXPECT_EQ(stored.Description, "d");
  EXPECT_EQ(stored.Pattern, "CN");

  // The body names no type, so the region check and normalising rely on the stored geo_block:
  // "cn:广东省, jp" is saved as "CN:广东,JP". Zero and the empty string are saved as stated, without
  // turning into defaults.
  res = server_->Admin("PUT", path, {{"priority", 0}, {"description", ""}, {"pattern", "cn:广东省, jp"}});
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(res["data"]["pattern"], "CN:广东,JP");
  stored = Stored(id);
  EXPECT_EQ(stored.Priority, 0);
  EXPECT_EQ(stored.Description, "");
  EXPECT_EQ(stored.Pattern, "CN:广东,JP");

  // No creation checks on update: an empty region pattern is stored as is.
  res = server_->Admin("PUT", path, {{"pattern", ""}, {"name", ""}});
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(Stored(id).Pattern, "");

  // A type switched to ip_block stays stored but is no longer listed.
  res = server_->Admin("PUT", path, {{"type", "ip_block"}, {"name", "hidden"}});
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(Stored(id).Type, "ip_block");
  // This rule is the only row in the table, so hiding it leaves an empty list.
  EXPECT_EQ(ListNames(""), std::vector<std::string>{});
}

// Creation order matters here: the expected lists run from the last rule created to the first
// among those left at priority 100.
TEST_F(RulesTest, ListFiltersAndOrder) {
  CreateID({{"name", "ua-a1"}, {"pattern", "*bot*"}, {"type", "ua_block"}, {"global", false}, {"client_id", "a1"}});
  CreateID({{"name", "geo-global"}, {"pattern", "RU"}, {"type", "geo_block"}});
  CreateID({{"name", "allow-a2"}, {"pattern", "22"}, {"type", "port_allow"}, {"global", false}, {"client_id", "a2"}});
  CreateID({{"name", "deny-p10"}, {"pattern", "23"}, {"type", "port_deny"}, {"priority", 10}});
  CreateID({{"name", "rate"}, {"pattern", "x"}, {"type", "rate_limit"}});
  CreateID({{"name", "odd-type"}, {"pattern", "x"}, {"type", "custom"}});
  {
    // Rows of the hidden types can only come from elsewhere (older data).
    auto conn = Conn();
    for (const char* type : {"ip_block", "auto_block"}) {
      models::Rule r;
      r.Name = type;
      r.Type = type;
      r.Pattern = "1.2.3.4";
      // CreateRule refuses both types, so the rows are inserted directly; without them the queries
      // for hidden types would find nothing in any case.
      ASSERT_TRUE(testdb::Insert(conn, r));
    }
  }

  // Equal priorities: newest first; priority 10 before every 100.
  const std::vector<std::string> all = {"deny-p10", "odd-type", "rate", "allow-a2", "geo-global", "ua-a1"};
  // An unknown module, including "UA" in capitals, is ignored rather than matching nothing, while
  // known filters are combined, so geo with ua_block gives none. The port module also takes in
  // rate_limit, and "custom" belongs to no module tried here. A client_id keeps global rules plus
  // that agent's own: a1 gets five of the six, without allow-a2.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", all},
      {"?module=other", all},
      {"?module=UA", all},
      {"?module=ua", {"ua-a1"}},
      {"?module=geo", {"geo-global"}},
      {"?module=port", {"deny-p10", "rate", "allow-a2"}},
      {"?module=geo&type=ua_block", {}},
      {"?type=ip_block", {}},
      {"?type=auto_block&module=zzz", {}},
      {"?type=port_allow", {"allow-a2"}},
      {"?client_id=a1", {"deny-p10", "odd-type", "rate", "geo-global", "ua-a1"}},
      {"?client_id=a2&module=port", {"deny-p10", "rate", "allow-a2"}},
      {"?client_id=nobody&module=ua", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ListNames(c.query), c.names) << c.query;
}

TEST_F(RulesTest, Delete) {
  uint64_t id = CreateID({{"name", "gone"}, {"pattern", "x"}});
  uint64_t kept = CreateID({{"name", "kept"}, {"pattern", "x"}});
  // The first id comes twice on purpose: the second call finds the row gone and must answer just
  // like the first, as must an id never used and one that isn't a number.
  for (std::string p : {std::to_string(id), std::to_string(id), std::string("999999"), std::string("abc")}) {
    Json res = server_->Admin("DELETE", "/api/admin/rules/" + p);
    EXPECT_EQ(res["code"], 0) << p;
    EXPECT_EQ(res["message"], "删除成功") << p;
    EXPECT_FALSE(res.contains("data")) << p;
  }
  auto conn = (*db_)->Acquire();
  // IsNotFound tells a missing row from a query that failed; an empty result alone would not prove
  // the deletion.
  EXPECT_TRUE(db::IsNotFound(testdb::FindByID<models::Rule>(conn, id)));
  // The second rule shares the same pattern and must survive, which shows that deletion goes by
  // id.
  EXPECT_TRUE(testdb::FindByID<models::Rule>(conn, kept));
}

}  // namespace
}  // namespace qor
