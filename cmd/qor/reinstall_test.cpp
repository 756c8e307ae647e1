// `qor reinstall` / `qor install`: the install script fetched from a fake
// update server and run by the real bash on a scratch host.

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/qorcli/qortest/fake_http.h"
#include "pkg/qorcli/qortest/host.h"

namespace {

namespace fs = std::filesystem;
using qor::qortest::FakeHttpServer;
using qor::qortest::FakeRoute;
using qor::qortest::TestHost;

// Records its argument and the settings it was given.
const char* kRecordingScript =
    "echo \"arg=$1 ni=$QOR_NONINTERACTIVE ow=$QOR_OVERWRITE url=$QOR_UPDATE_URL keep=$KEEP_ME\" > /qor/reinstall.log\n"
    "echo 'script ran'\n";

// bash of the real system, logged like the other fakes.
void addRealTools(TestHost& host) { host.AddProgram("bash", "exec /bin/bash \"$@\"\n"); }

// The expected opening of a run that got past the option and installation checks. The address has
// a single slash before install.sh, however the update URL was written.
std::string header(const FakeHttpServer& http) {
  return "=== QOR 覆盖安装 ===\n模式: 保留配置，替换程序\n来源: " + http.URL() + "/install.sh\n\n";
}

// Both spellings of the command end in one word for the script: "reinstall" for everything, or the
// same with the role appended. In the last case, `all` after `server` widens the run to
// everything.
TEST(Reinstall, RunsTheScriptWithTheRoleWord) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const Case cases[] = {
      {{"reinstall"}, "reinstall"},
      {{"install", "--overwrite", "server"}, "reinstall-server"},
      {{"reinstall", "-o", "client"}, "reinstall-client"},
      {{"reinstall", "server", "all"}, "reinstall"},
  };
  // One fake server serves all cases, while each case gets a new host, so a reinstall.log cannot
  // come from an earlier run.
  FakeHttpServer http;
  http.Route("/install.sh", 200, kRecordingScript);
  for (const Case& c : cases) {
    TestHost host;
    addRealTools(host);
    host.AddServer();
    host.AddClient();
    // The URL ends in two slashes, and the script must receive it without them. KEEP_ME stands for
    // the caller's environment, which has to reach the script as well.
    auto r = host.Run(c.args, "", {"QOR_UPDATE_URL=" + http.URL() + "//", "KEEP_ME=kept"});
    EXPECT_EQ(r.status, 0) << c.word << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, header(http) + "script ran\n") << c.word;
    // ni=1 and ow=1 are not set by the test, so they show that the tool adds these two settings
    // itself.
    EXPECT_EQ(host.Read("/qor/reinstall.log"),
              "arg=" + c.word + " ni=1 ow=1 url=" + http.URL() + " keep=kept\n") << c.word;
    // `bash -s` reads the script from standard input and takes the word as $1. Comparing the whole
    // list proves that bash was the only logged program and ran once.
    EXPECT_EQ(host.Calls(), (std::vector<std::string>{"bash -s " + c.word}));
  }
}

TEST(Reinstall, Refusals) {
  FakeHttpServer http;
  const std::string script = http.URL() + "/install.sh";
  // The prefix appears twice in failures after the header, and once in refusals that come before
  // it.
  const std::string failed = "覆盖安装失败: 覆盖安装失败: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool server, client;
    FakeRoute script;  // status 0: no route
    std::string out;   // "" for the header only; the start of the last line follows
    // Rows that leave out the last fields get false and an empty string, which means the script
    // must not run and the fake server's own URL is used.
    bool ran;
    std::string updateURL;  // default: the fake server
  };
  // Most scripts here create /qor/ran, so even a partly executed download leaves a trace. The
  // oversized one has 5 << 20 = 5242880 bytes, above the limit of 4 MiB = 4194304, and consists of
  // a shell comment; for it, the count of bash calls is the telling check.
  const Case cases[] = {
      {"nothing installed", {"reinstall"}, false, false, {}, "覆盖安装失败: 未检测到已安装的 QOR 组件\n"},
      {"no server", {"install", "--overwrite", "server"}, false, true, {}, "覆盖安装失败: 未检测到 QOR 服务端安装\n"},
      {"no agent", {"reinstall", "client"}, true, false, {}, "覆盖安装失败: 未检测到 QOR 客户端安装\n"},
      {"not published", {"reinstall"}, true, false, {0, ""}, header(http) + failed + "下载安装脚本失败 (HTTP 404)\n"},
      {"truncated", {"reinstall"}, true, false, {200, "touch /qor/ran\n", {}, 400},
       header(http) + failed + "下载安装脚本失败: GET " + script + ": "},
      {"empty", {"reinstall"}, true, false, {200, ""}, header(http) + failed + "下载的安装脚本为空\n"},
      {"script fails", {"reinstall"}, true, false, {200, "touch /qor/ran\nexit 3\n"},
       header(http) + failed + "安装脚本失败 (exit status 3)\n", true},
      // What runs as root comes over HTTPS, or from this machine.
      {"plain HTTP elsewhere", {"reinstall"}, true, false, {200, "touch /qor/ran\n"},
       "=== QOR 覆盖安装 ===\n模式: 保留配置，替换程序\n来源: http://198.18.0.1:8080/install.sh\n\n" + failed +
           "下载安装脚本失败: 拒绝不安全的地址 http://198.18.0.1:8080/install.sh (只允许 HTTPS，或指向本机的 HTTP)\n",
       false, "http://198.18.0.1:8080"},
      {"redirect to plain HTTP", {"reinstall"}, true, false,
       {302, "", {"Location: http://198.18.0.1/install.sh"}},
       header(http) + failed + "下载安装脚本失败: GET " + script +
           ": 拒绝重定向: 拒绝不安全的地址 http://198.18.0.1/install.sh (只允许 HTTPS，或指向本机的 HTTP)\n"},
      {"too large", {"reinstall"}, true, false, {200, std::string(5 << 20, '#')},
       header(http) + failed + "安装脚本超过 4 MiB\n"},
      {"unknown option", {"reinstall", "--force"}, true, false, {},
       "未知选项: --force\n用法: qor reinstall [server|client|all]\n      qor install --overwrite [server|client|all]\n"},
  };
  for (const Case& c : cases) {
    TestHost host;
    addRealTools(host);
    if (c.server) host.AddServer();
    if (c.client) host.AddClient();
    // The fake server outlives the cases, so the route must be set anew each time; status 0
    // becomes a 404 answer.
    http.Route("/install.sh", c.script.status == 0 ? FakeRoute{404, "not found"} : c.script);
    auto r = host.Run(c.args, "", {"QOR_UPDATE_URL=" + (c.updateURL.empty() ? http.URL() : c.updateURL)});
    // An unknown option prints the usage and ends with 0. The other refusals end with 1, even when
    // the script itself exits with 3.
    EXPECT_EQ(r.status, c.name == "unknown option" ? 0 : 1) << c.name;
    // Compares only the beginning, because the truncated case leaves the end of its error text
    // open; the line break shows the message was finished.
    EXPECT_TRUE(r.out.starts_with(c.out) && r.out.ends_with("\n")) << c.name << "\n" << r.out;
    // The two checks differ: the first says whether bash was started, the second whether the
    // script's commands took effect.
    EXPECT_EQ(host.CallsStartingWith("bash").size(), c.ran ? 1u : 0u) << c.name;
    EXPECT_EQ(host.Exists("/qor/ran"), c.ran) << c.name;
  }
}

TEST(Reinstall, RefusedForOtherUsers) {
  TestHost host;
  addRealTools(host);
  // With a server installed, the refusal can only come from the user check and not from a missing
  // component.
  host.AddServer();
  fs::copy_file(qor::qortest::ToolPath(), host.Path("/usr/bin/qor"));
  // Has to come before RunProgram, which then starts the copied tool as this unprivileged user.
  host.RunAsUser(65534, 65534);
  auto r = host.RunProgram("/usr/bin/qor", {"reinstall"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "覆盖安装失败: 覆盖安装需要 root 权限\n");
  // No logged program ran, so the refusal comes before bash is started.
  EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
