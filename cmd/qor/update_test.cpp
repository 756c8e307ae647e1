// The version check of `qor update` against a fake update server.

#include <gtest/gtest.h>

#include "pkg/qorcli/qortest/fake_http.h"
#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::FakeHttpServer;
using qor::qortest::TestHost;

const char* kUnembedded = "⚠️  警告: 当前二进制可能未通过编译注入版本号，更新检测可能不准确\n";

TEST(UpdateCheck, ReportsVersionsAndAvailability) {
  struct Case {
    std::vector<std::string> args;
    std::string manifest;
    std::string tail;  // after the source and warning lines
  };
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
    auto r = host.Run(c.args, "", {"QOR_UPDATE_URL=" + updates.URL() + "/"});
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, "更新源: " + updates.URL() + "\n" + kUnembedded + c.tail) << c.args[0];
    EXPECT_TRUE(host.Calls().empty());  // nothing stopped or started
  }
}

TEST(UpdateCheck, Failures) {
  TestHost host;
  FakeHttpServer updates;
  const std::string url = "QOR_UPDATE_URL=" + updates.URL();
  auto none = host.Run({"update", "--check"}, "", {url});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "更新失败: 未检测到 QOR 安装，无法更新\n");

  host.AddServer();
  auto missing = host.Run({"update", "-c"}, "", {url});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "更新源: " + updates.URL() + "\n" + kUnembedded + "更新失败: 获取版本信息失败: HTTP 404\n");

  updates.Route("/version.json", 200, "{\"version\": 1}");
  auto bad = host.Run({"update", "-c"}, "", {url});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("更新失败: 解析 version.json 失败: "), std::string::npos) << bad.out;

  auto refused = host.Run({"update", "-c"}, "", {"QOR_UPDATE_URL=http://127.0.0.1:1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("更新失败: 获取版本信息失败: "), std::string::npos) << refused.out;
}

TEST(UpdateCheck, UnknownOptions) {
  TestHost host;
  host.AddServer();
  for (const char* word : {"all", "--force"}) {
    auto r = host.Run({"update", "server", word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("未知选项: ") + word + "\n用法: qor update [server|client] [--check]\n");
  }
}

}  // namespace
