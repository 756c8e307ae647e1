// The version check of `qor update` against a fake update server.

#include <gtest/gtest.h>

#include "pkg/qorcli/qortest/fake_http.h"
#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::FakeHttpServer;
using qor::qortest::TestHost;

// Expected straight after the update-source line. Its newline is part of the string, so the
// expectations below join it to the next line without a separator.
const char* kUnembedded = "⚠️  警告: 当前二进制可能未通过编译注入版本号，更新检测可能不准确\n";

// Each case gets its own host, with server and client installed, and its own fake update server,
// so no case sees another's state. The output is compared whole, so an extra line fails the test.
TEST(UpdateCheck, ReportsVersionsAndAvailability) {
  struct Case {
    std::vector<std::string> args;
    std::string manifest;
    std::string tail;  // after the source and warning lines
  };
  // The remote version is newer, equal, older and equal again; only the newer one reports an
  // update. The second manifest has an empty build, which is expected to print as "dev".
  const Case cases[] = {
      {{"update", "--check"}, R"({"version":"1.0.11","build":"202609010004"})",
       "本地: 1.0.0 (build dev)\n远程: 1.0.11 (build 202609010004)\n有可用更新\n"},
      {{"update", "-c", "server"}, R"({"version":"1.0.0","build":""})",
       "本地: 1.0.0 (build dev)\n远程: 1.0.0 (build dev)\n已是最新版本\n"},
      {{"7", "client", "-c"}, R"({"version":"0.9.0","build":"7"})",
       "本地: 1.0.0 (build dev)\n远程: 0.9.0 (build 7)\n已是最新版本\n"},
      {{"6"}, R"({"version":"1.0.0","build":"dev"})", "本地: 1.0.0 (build dev)\n远程: 1.0.0 (build dev)\n✅ 已是最新版本\n"},
  };
  for (const Case& c : cases) {
    TestHost host;
    host.AddServer();
    host.AddClient();
    FakeHttpServer updates;
    updates.Route("/version.json", 200, c.manifest);
    // The slash added here must not show in the output: the expected source line ends with the
    // bare URL.
    auto r = host.Run(c.args, "", {"QOR_UPDATE_URL=" + updates.URL() + "/"});
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, "更新源: " + updates.URL() + "\n" + kUnembedded + c.tail) << c.args[0];
    EXPECT_TRUE(host.Calls().empty());  // nothing stopped or started
  }
}

// The steps share one host and one fake server and depend on their order: no installation yet,
// then a server but no manifest route, then a manifest that cannot be parsed.
TEST(UpdateCheck, Failures) {
  TestHost host;
  FakeHttpServer updates;
  const std::string url = "QOR_UPDATE_URL=" + updates.URL();
  auto none = host.Run({"update", "--check"}, "", {url});
  EXPECT_EQ(none.status, 1);
  // There is no source line in this output, so the installation is checked before the source is
  // announced.
  EXPECT_EQ(none.out, "更新失败: 未检测到 QOR 安装，无法更新\n");

  host.AddServer();
  auto missing = host.Run({"update", "-c"}, "", {url});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "更新源: " + updates.URL() + "\n" + kUnembedded + "更新失败: 获取版本信息失败: HTTP 404\n");

  // This is well-formed JSON, but the version is a number instead of a string. Only the message's
  // prefix is compared, which leaves the parser's own wording free to change.
  updates.Route("/version.json", 200, "{\"version\": 1}");
  auto bad = host.Run({"update", "-c"}, "", {url});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("更新失败: 解析 version.json 失败: "), std::string::npos) << bad.out;

  // Plain HTTP to loopback passes the address rule, so this case reaches the connection attempt
  // and fails there.
  auto refused = host.Run({"update", "-c"}, "", {"QOR_UPDATE_URL=http://127.0.0.1:1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("更新失败: 获取版本信息失败: "), std::string::npos) << refused.out;
}

// What the tool installs runs as root: it is fetched over HTTPS, or over
// plain HTTP from this machine only, and no redirect may leave that.
TEST(UpdateCheck, PlainHTTPOnlyToThisMachine) {
  TestHost host;
  host.AddServer();
  FakeHttpServer updates;
  const std::string rule = " (只允许 HTTPS，或指向本机的 HTTP)";
  struct Case {
    std::string base;
    std::string location;  // where /version.json redirects; "" for none
    std::string error;
  };
  // The second address only begins like loopback, and the third has it in the user part, before
  // the '@', so the real host is 198.18.0.1. The last two start at the permitted fake server and
  // must be refused at the redirect.
  const Case cases[] = {
      {"http://198.18.0.1:8080", "", "拒绝不安全的地址 http://198.18.0.1:8080/version.json" + rule},
      {"http://127.0.0.1.example.com", "", "拒绝不安全的地址 http://127.0.0.1.example.com/version.json" + rule},
      {"http://127.0.0.1@198.18.0.1", "", "拒绝不安全的地址 http://127.0.0.1@198.18.0.1/version.json" + rule},
      {"ftp://127.0.0.1", "", "拒绝不安全的地址 ftp://127.0.0.1/version.json" + rule},
      {updates.URL(), "http://198.18.0.1/version.json",
       "GET " + updates.URL() + "/version.json: 拒绝重定向: 拒绝不安全的地址 http://198.18.0.1/version.json" + rule},
      {updates.URL(), "ftp://127.0.0.1/version.json",
       "GET " + updates.URL() + "/version.json: 拒绝重定向: 拒绝不安全的地址 ftp://127.0.0.1/version.json" + rule},
  };
  for (const Case& c : cases) {
    // The second redirect case registers the same path again and expects its own target in the
    // error, so the later route has to win.
    if (!c.location.empty()) updates.Route("/version.json", {302, "", {"Location: " + c.location}});
    auto r = host.Run({"update", "-c"}, "", {"QOR_UPDATE_URL=" + c.base});
    EXPECT_EQ(r.status, 1) << c.base;
    EXPECT_TRUE(r.out.ends_with("更新失败: 获取版本信息失败: " + c.error + "\n")) << r.out;
  }

  // Redirects that stay on this machine are followed.
  updates.Route("/version.json", {301, "", {"Location: /v2.json"}});
  // The relative Location resolves against the same fake server. Version 1.0.0 equals the local
  // one, hence the ending expected below.
  updates.Route("/v2.json", 200, R"({"version":"1.0.0","build":""})");
  auto followed = host.Run({"update", "-c"}, "", {"QOR_UPDATE_URL=" + updates.URL()});
  EXPECT_EQ(followed.status, 0) << followed.out;
  EXPECT_TRUE(followed.out.ends_with("已是最新版本\n")) << followed.out;
}

TEST(UpdateCheck, UnknownOptions) {
  TestHost host;
  host.AddServer();
  // A bare word and a dashed one are treated alike, even after a valid target. The exit status
  // stays 0, so only the text tells of the mistake.
  for (const char* word : {"all", "--force"}) {
    auto r = host.Run({"update", "server", word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("未知选项: ") + word + "\n用法: qor update [server|client] [--check]\n");
  }
}

}  // namespace
