// Block page settings and the region catalogue, against the real server over
// loopback.

#include <string>

#include <gtest/gtest.h>

#include "server/api/testdb.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using testutil::ServerProcess;

// Every test runs on a fixture object of its own and so starts its own server; settings changed in
// one test do not reach another.
class BlockPageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.Stderr(); }

  Json Get() { return server_.Admin("GET", "/api/admin/block-page"); }
  Json Put(const Json& body) { return server_.Admin("PUT", "/api/admin/block-page", body); }
  // Removes the settings row through a direct database connection, not through the API. A failed
  // ASSERT here marks the test failed but returns only from this helper, so the calling test still
  // runs on.
  void DeleteRow() {
    auto db = testdb::DB::Open(server_, 1);
    ASSERT_TRUE(db);
    auto conn = db->Acquire();
    ASSERT_TRUE(testdb::Exec(conn, "DELETE FROM block_page_configs"));
  }
  static void ExpectDefaults(const Json& d) {
    EXPECT_EQ(d["id"], 1);
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["mode"], "html");
    EXPECT_EQ(d["url"], "");
    EXPECT_EQ(d["html"], std::string(models::kDefaultBlockPageHTML));
    EXPECT_EQ(d["listen_port"], 19999);
    EXPECT_EQ(d["web_ports"], "80");
  }

  ServerProcess server_;
};

TEST_F(BlockPageTest, DefaultsAndRecreation) {
  Json res = Get();
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(res["message"], "ok");
  ExpectDefaults(res["data"]);

  // All three values differ from the defaults, so the check after the deletion fails if the server
  // still answers with the old settings.
  ASSERT_EQ(Put({{"enabled", false}, {"mode", "redirect"}, {"url", "https://x"}})["code"], 0);
  DeleteRow();
  ExpectDefaults(Get()["data"]);
}

TEST_F(BlockPageTest, UpdateTakesOver) {
  // The steps share one row and depend on their order: "<p>no</p>" and 8080 come from the first
  // step and are still expected in the last, which sends neither. Fields left out are not all
  // kept, though: without enabled, mode and url the last step expects false, "html" and "".
  struct Step {
    const char* name;
    Json body;
    bool enabled;
    std::string mode, url, html;
    int64_t port;
    std::string web_ports;
  } steps[] = {
      {"all six",
       {{"enabled", true}, {"mode", "redirect"}, {"url", "https://example.com/b"}, {"html", "<p>no</p>"},
        {"listen_port", 8080}, {"web_ports", "80,443"}},
       true, "redirect", "https://example.com/b", "<p>no</p>", 8080, "80,443"},
      {"empty html, zero port and empty mode keep or default",
       {{"enabled", true}, {"mode", ""}, {"url", "u"}, {"html", ""}, {"listen_port", 0}, {"web_ports", ""}}, true,
       "html", "u", "<p>no</p>", 8080, "80,443"},
      {"negative port keeps, any mode text stored",
       {{"enabled", true}, {"mode", "weird"}, {"listen_port", -1}, {"id", 9}}, true, "weird", "", "<p>no</p>", 8080,
       "80,443"},
      {"only web_ports", {{"web_ports", "80,8080"}}, false, "html", "", "<p>no</p>", 8080, "80,8080"},
  };
  for (const auto& s : steps) {
    Json res = Put(s.body);
    ASSERT_EQ(res["code"], 0) << s.name;
    // Checks the answer to the PUT and then a new GET, so what the update reports must also be
    // what later reads return.
    for (const Json& d : {res["data"], Get()["data"]}) {
      // The third step sends id 9, which must not move the row.
      EXPECT_EQ(d["id"], 1) << s.name;
      EXPECT_EQ(d["enabled"], s.enabled) << s.name;
      EXPECT_EQ(d["mode"], s.mode) << s.name;
      EXPECT_EQ(d["url"], s.url) << s.name;
      EXPECT_EQ(d["html"], s.html) << s.name;
      EXPECT_EQ(d["listen_port"], s.port) << s.name;
      EXPECT_EQ(d["web_ports"], s.web_ports) << s.name;
    }
  }

  // These bodies go out as raw text with hand-made headers, since Put takes a Json value and could
  // not carry broken JSON such as "{".
  const std::vector<std::string> headers = {"Authorization: Bearer " + server_.Login(),
                                            "Content-Type: application/json"};
  // Covers text that does not parse, valid JSON that is not an object, and members of the wrong
  // type.
  for (const char* body : {"", "{", "[1]", R"({"listen_port":"80"})", R"({"enabled":"yes"})"}) {
    Json res = server_.Send("PUT", "/api/admin/block-page", body, headers).JSON();
    EXPECT_EQ(res["code"], 400) << body;
    EXPECT_EQ(res["message"], "参数错误") << body;
  }
  EXPECT_EQ(Get()["data"]["web_ports"], "80,8080") << "refusals write nothing";
}

TEST_F(BlockPageTest, ChinaRegions) {
  Json res = server_.Admin("GET", "/api/admin/geo/regions");
  ASSERT_EQ(res["code"], 0);
  EXPECT_EQ(res["message"], "ok");
  const Json& tree = res["data"];
  ASSERT_EQ(tree.size(), 34u);
  EXPECT_EQ(tree.front()["name"], "北京");
  EXPECT_EQ(tree.back()["name"], "台湾");
  // A region without subdivisions has no children member at all, rather than an empty list.
  EXPECT_FALSE(tree.back().contains("children"));
  EXPECT_EQ(tree.front()["children"][0]["name"], "北京");
}

}  // namespace
}  // namespace qor
