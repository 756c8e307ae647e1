// `qor update` replacing programs: downloads from a fake update server,
// digest checks, the swap with its backup, rollback, the tool replacing its
// own running file, and a tool killed between the steps.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "pkg/qorcli/qortest/fake_http.h"
#include "pkg/qorcli/qortest/host.h"

namespace {

namespace fs = std::filesystem;
using qor::qortest::FakeHttpServer;
using qor::qortest::Sha256Hex;
using qor::qortest::TestHost;

// Part of the expected header, because the tool under test calls itself build dev.
const char* kUnembedded = "⚠️  警告: 当前二进制可能未通过编译注入版本号，更新检测可能不准确\n";

// A program that reports which one it is.
std::string program(const std::string& text) { return "#!/bin/sh\necho '" + text + "'\n"; }

// The url is written to the manifest as it stands, either a path on the update server or a full
// URL. The size is only for the expected output and is not part of the manifest.
struct Published {
  std::string url, sha256;
  size_t size = 0;
};

// The digest comes from the same body that is served, so the result is valid until a test changes
// its copy. Publishing a path again serves the new body from then on, which is how a later version
// is released.
Published publish(FakeHttpServer& http, const std::string& path, const std::string& body) {
  http.Route(path, 200, body);
  return {path, Sha256Hex(body), body.size()};
}

// Values are joined in without JSON escaping, so they must hold no quotes or backslashes.
std::string entry(const Published& p) {
  return R"({"url":")" + p.url + R"(","sha256":")" + p.sha256 + R"("})";
}

// All three entries are written in any case. A component passed as {} gets an entry with an empty
// url and an empty digest.
std::string manifest(const std::string& version, const std::string& build, const Published& server,
                     const Published& client, const Published& qor) {
  return R"({"version":")" + version + R"(","build":")" + build + R"(","server":)" + entry(server) +
         R"(,"client":)" + entry(client) + R"(,"qor":)" + entry(qor) + "}";
}

// Hidden files are listed too, so a forgotten temporary download shows up. The set makes the
// comparison independent of the order in which the folder is read.
std::set<std::string> listDir(const TestHost& host, const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(host.Path(dir))) out.insert(e.path().filename().string());
  return out;
}

// What a program of the scratch host prints when run, or "(failed)".
std::string runs(TestHost& host, const std::string& path) {
  // Running the file instead of reading it also shows that it is still executable after the swap.
  auto r = host.RunProgram(path, {});
  return r.status == 0 ? r.out : "(failed)";
}

// An empty build in the manifest is shown as dev, so callers pass "dev" here for such a manifest.
std::string header(const FakeHttpServer& http, const std::string& version, const std::string& build) {
  return "更新源: " + http.URL() + "\n" + kUnembedded + "本地: 1.0.0 (build dev)\n远程: " + version + " (build " +
         build + ")\n";
}

// The lines expected for one updated program. They join the server's URL and p.url, so this fits
// relative paths only. An empty service stands for the tool, which has nothing to stop or start
// and ends with a different last line.
std::string stepsFor(const FakeHttpServer& http, const std::string& name, const std::string& service,
                     const std::string& dest, const Published& p) {
  std::string out = "\n>>> 更新 " + name + "\n  下载: " + http.URL() + p.url + "\n  已下载 " +
                    std::to_string(p.size) + " 字节\n  校验 SHA256 ...\n  SHA256 校验通过\n";
  if (!service.empty()) out += "  停止服务 " + service + " ...\n";
  out += "  已备份: " + dest + ".bak\n";
  if (service.empty()) return out + "  ✅ " + name + " 已更新\n";
  return out + "  重启服务 " + service + " ...\n  ✅ " + name + " 已更新并运行\n";
}

// The members serve tests that need one host. Tests with a table of service states build a new
// host for each case and share only the update server.
class UpdateApply : public ::testing::Test {
 protected:
  // Each old program prints its own name and generation, so a test can tell by running it which
  // file is in place. The writes come after AddServer and AddClient because they replace the
  // programs these put there.
  void InstallOld(bool client) {
    host.AddServer();
    host.Write("/qor/qor-server", program("server 1"), 0755);
    if (client) {
      host.AddClient();
      host.Write("/qor/qor-client", program("client 1"), 0755);
    }
    host.Write("/qor/qor", program("qor 1"), 0755);
    host.Write("/usr/bin/qor", program("qor 1"), 0755);
  }
  qor::qortest::RunResult Update(const std::vector<std::string>& args = {"update"}) {
    // The variable points the tool at the fake server for this run.
    return host.Run(args, "", {"QOR_UPDATE_URL=" + http.URL()});
  }

  TestHost host;
  FakeHttpServer http;
};

TEST_F(UpdateApply, ReplacesEveryInstalledProgramKeepingOneBackup) {
  InstallOld(true);
  auto server = publish(http, "/files/qor-server", program("server 2"));
  auto client = publish(http, "/files/qor-client", program("client 2"));
  auto tool = publish(http, "/files/qor", program("qor 2"));
  http.Route("/version.json", 200, manifest("2.0.0", "202701010000", server, client, tool));

  auto r = Update();
  EXPECT_EQ(r.status, 0) << r.err;
  // The components follow one another completely: the client's download starts only after the
  // server is running again.
  EXPECT_EQ(r.out, header(http, "2.0.0", "202701010000") +
                       stepsFor(http, "服务端", "qor-server", "/qor/qor-server", server) +
                       stepsFor(http, "客户端", "qor-client", "/qor/qor-client", client) +
                       stepsFor(http, "管理命令", "", "/qor/qor", tool) +
                       "✅ 更新完成\n新版本: 2.0.0 (build 202701010000)\n");
  // For each service a stop, a start and one look at the state. The tool adds no calls.
  EXPECT_EQ(host.CallsStartingWith("systemctl"),
            (std::vector<std::string>{"systemctl stop qor-server", "systemctl start qor-server",
                                      "systemctl is-active qor-server", "systemctl stop qor-client",
                                      "systemctl start qor-client", "systemctl is-active qor-client"}));
  EXPECT_EQ(runs(host, "/qor/qor-server"), "server 2\n");
  EXPECT_EQ(runs(host, "/qor/qor-server.bak"), "server 1\n");
  EXPECT_EQ(runs(host, "/qor/qor-client"), "client 2\n");
  EXPECT_EQ(runs(host, "/qor/qor"), "qor 2\n");
  // The copy in /usr/bin is replaced along with the one in the folder, although the output names
  // only /qor/qor. Its backup is kept in the folder alone.
  EXPECT_EQ(runs(host, "/usr/bin/qor"), "qor 2\n");
  EXPECT_FALSE(host.Exists("/usr/bin/qor.bak"));

  // The next update replaces the backup: one previous generation stays, and
  // no downloaded file is left behind.
  auto server3 = publish(http, "/files/qor-server", program("server 3"));
  auto client3 = publish(http, "/files/qor-client", program("client 3"));
  auto tool3 = publish(http, "/files/qor", program("qor 3"));
  // Served from the same paths as before, with new digests.
  http.Route("/version.json", 200, manifest("3.0.0", "", server3, client3, tool3));
  auto again = Update({"update", "server"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(runs(host, "/qor/qor-server"), "server 3\n");
  // The backup now holds version 2; version 1 is gone.
  EXPECT_EQ(runs(host, "/qor/qor-server.bak"), "server 2\n");
  EXPECT_EQ(runs(host, "/qor/qor-client"), "client 2\n");  // not asked for
  // The backups of the client and the tool are left from the first update, since this one was
  // limited to the server.
  EXPECT_EQ(listDir(host, "/qor"), (std::set<std::string>{"qor-server", "qor-server.bak", "qor-client",
                                                          "qor-client.bak", "qor", "qor.bak", "server.yaml",
                                                          "client.yaml"}));
}

TEST_F(UpdateApply, AbsoluteURLsAndComponentsOfTheRole) {
  InstallOld(false);
  auto server = publish(http, "/s", program("server 2"));
  // A full URL must be used as it is, not appended to the server's address.
  server.url = http.URL() + "/s";
  http.Route("/version.json", 200, manifest("2.0.0", "", server, {}, {}));
  // The client is not installed here. The header comes before the error, so the manifest is
  // fetched and shown first.
  auto none = Update({"update", "client"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, header(http, "2.0.0", "dev") + "更新失败: 没有可更新的组件（角色: client）\n");

  auto r = Update({"update", "server"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  下载: " + http.URL() + "/s\n"), std::string::npos) << r.out;
  EXPECT_EQ(runs(host, "/qor/qor-server"), "server 2\n");
  EXPECT_EQ(runs(host, "/qor/qor"), "qor 1\n");  // the tool only with everything
}

// Each failure ends the update before the service is touched, with the old
// program in place and no file left over.
TEST_F(UpdateApply, BadDownloadsStopBeforeTheService) {
  InstallOld(false);
  const std::string good = program("server 2");
  struct Case {
    std::string name;
    Published server;
    std::string error;  // the last line, up to its end or a prefix of it
  };
  // An empty digest counts as a mismatch and does not switch the check off. For the unreachable
  // address only the start of the message is compared, because the rest depends on the system.
  const Case cases[] = {
      {"mismatch", {"/s", Sha256Hex("other")},
       "更新失败: 服务端: SHA256 不匹配 (期望 " + Sha256Hex("other") + ", 得到 " + Sha256Hex(good) + ")\n"},
      {"empty digest", {"/s", ""}, "更新失败: 服务端: SHA256 不匹配 (期望 , 得到 " + Sha256Hex(good) + ")\n"},
      {"not found", {"/missing", Sha256Hex(good)}, "更新失败: 服务端 下载失败: HTTP 404\n"},
      {"no url", {"", Sha256Hex(good)}, "更新失败: 服务端: 版本清单缺少下载地址\n"},
      {"unreachable", {"http://127.0.0.1:1/s", Sha256Hex(good)}, "更新失败: 服务端 下载失败: GET http://127.0.0.1:1/s: "},
  };
  http.Route("/s", 200, good);
  for (const Case& c : cases) {
    // One host serves all cases, which works because each failure must leave it as it was. Only
    // the call record has to be emptied.
    host.ClearCalls();
    http.Route("/version.json", 200, manifest("2.0.0", "", c.server, {}, {}));
    auto r = Update({"update", "server"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("停止服务"), std::string::npos) << c.name;
    // No call at all, not even a query of the state: download and digest check come before the
    // first systemctl call.
    EXPECT_TRUE(host.Calls().empty()) << c.name;
    EXPECT_EQ(runs(host, "/qor/qor-server"), "server 1\n") << c.name;
    // No .bak file and no partial download; the backup is made only after the digest check.
    EXPECT_EQ(listDir(host, "/qor"), (std::set<std::string>{"qor-server", "server.yaml", "qor"})) << c.name;
  }
}

TEST_F(UpdateApply, EarlierComponentsKeepTheirNewVersion) {
  InstallOld(true);
  auto server = publish(http, "/s", program("server 2"));
  auto client = publish(http, "/c", program("client 2"));
  // Cleared after publishing, so the download succeeds and the digest check fails.
  client.sha256 = "";
  http.Route("/version.json", 200, manifest("2.0.0", "", server, client, {}));
  auto r = Update();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("更新失败: 客户端: SHA256 不匹配 (期望 , 得到 " + Sha256Hex(program("client 2")) + ")\n"))
      << r.out;
  // A failure does not undo the components before it, so server and client may be left on
  // different versions.
  EXPECT_EQ(runs(host, "/qor/qor-server"), "server 2\n");
  EXPECT_EQ(runs(host, "/qor/qor-client"), "client 1\n");
  EXPECT_TRUE(host.CallsStartingWith("systemctl stop qor-client").empty());
}

TEST_F(UpdateApply, RollsBackWhenTheServiceDoesNotComeUp) {
  struct Case {
    std::string name;
    // Name and content of the file that steers the fake systemctl: a start.exit file sets the exit
    // status of a start, and an after-start file the state reported afterwards.
    std::string stateFile, stateText;
    bool oldProgram;
    // Only the verbs; the loop below adds systemctl and the unit name.
    std::vector<std::string> calls;
    std::string tail;
    std::string runsAfter;
  };
  const std::string rolledBack = "  已回滚: /qor/qor-server\n";
  // When the start itself fails, the state is not queried and there is no second stop: the old
  // program is put back and started. When the start works but the state is failed, the service is
  // stopped before the swap back and then started again. With no old program, the new file stays
  // and the calls end with that stop.
  const Case cases[] = {
      {"start fails", "qor-server.start.exit", "1", true,
       {"stop", "start", "start"},
       rolledBack + "更新失败: 启动 qor-server 失败，已尝试回滚: exit status 1\n", "server 1\n"},
      {"not active", "qor-server.after-start", "failed\n", true,
       {"stop", "start", "is-active", "stop", "start"},
       "  警告: 服务状态 failed，正在回滚 ...\n" + rolledBack + "更新失败: qor-server 启动后状态异常: failed\n",
       "server 1\n"},
      // Nothing to go back to: the service stays stopped.
      {"no previous program", "qor-server.after-start", "failed\n", false,
       {"stop", "start", "is-active", "stop"},
       "  警告: 服务状态 failed，正在回滚 ...\n更新失败: qor-server 启动后状态异常: failed\n", "server 2\n"},
  };
  for (const Case& c : cases) {
    TestHost h;
    h.AddServer();
    // AddServer puts a program there, so the case without one has to remove it.
    if (c.oldProgram) h.Write("/qor/qor-server", program("server 1"), 0755);
    else h.Remove("/qor/qor-server");
    h.SetState(c.stateFile, c.stateText);
    auto server = publish(http, "/s", program("server 2"));
    http.Route("/version.json", 200, manifest("2.0.0", "", server, {}, {}));
    auto r = h.Run({"update", "server"}, "", {"QOR_UPDATE_URL=" + http.URL()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << c.name << "\n" << r.out;
    std::vector<std::string> calls;
    for (const std::string& v : c.calls) calls.push_back("systemctl " + v + " qor-server");
    EXPECT_EQ(h.CallsStartingWith("systemctl"), calls) << c.name;
    EXPECT_EQ(runs(h, "/qor/qor-server"), c.runsAfter) << c.name;
    // A rollback uses up the backup, and without an old program none is made.
    EXPECT_FALSE(h.Exists("/qor/qor-server.bak")) << c.name;
  }
}

// The tool killed at each step that runs systemctl: the program file is
// always a complete program, the old one or the new one.
TEST_F(UpdateApply, KilledBetweenStepsLeavesAWorkingProgram) {
  struct Case {
    // With "" the first call is killed; with "1" one call passes and the second is killed. The
    // failed state forces a rollback, whose calls are stop, start, is-active, stop, start. The
    // second stop therefore comes before the swap back and finds server 2 in place, and the second
    // start comes after it and finds server 1.
    std::string kill, killText;  // UNIT.VERB.kill and how many calls pass first
    std::string afterStart;      // state after a start ("" for active)
    std::string runsAfter;
  };
  const Case cases[] = {
      {"stop", "", "", "server 1\n"},           // before the swap
      {"start", "", "", "server 2\n"},          // after the swap
      {"is-active", "", "", "server 2\n"},      // settle check
      {"stop", "1", "failed\n", "server 2\n"},  // stopping for the rollback
      {"start", "1", "failed\n", "server 1\n"}, // starting the old program again
  };
  auto server = publish(http, "/s", program("server 2"));
  http.Route("/version.json", 200, manifest("2.0.0", "", server, {}, {}));
  for (const Case& c : cases) {
    TestHost h;
    h.AddServer();
    h.Write("/qor/qor-server", program("server 1"), 0755);
    h.SetState("qor-server." + c.kill + ".kill", c.killText);
    if (!c.afterStart.empty()) h.SetState("qor-server.after-start", c.afterStart);
    auto r = h.Run({"update", "server"}, "", {"QOR_UPDATE_URL=" + http.URL()});
    // The status -1 shows that the tool really was killed. Without this check, a case whose kill
    // never happened could pass on the file alone.
    EXPECT_EQ(r.status, -1) << c.kill << c.killText << "\n" << r.out;
    EXPECT_EQ(runs(h, "/qor/qor-server"), c.runsAfter) << c.kill << c.killText;
  }
}

// The tool replaces the file it runs from, both as /usr/bin/qor and as the
// copy in the installation directory; the next run is the new version.
TEST_F(UpdateApply, ReplacesTheRunningTool) {
  // Also serves as a printf format in the script below, so it must hold no percent sign or single
  // quote.
  const std::string newVersion = "QOR 防火墙管理工具\n  版本: 2.0.0\n  Build: 202701010000\n";
  auto server = publish(http, "/s", program("server 2"));
  // The script ignores its arguments, so calling it with version prints this text.
  auto tool = publish(http, "/qor", "#!/bin/sh\nprintf '" + newVersion + "'\n");
  http.Route("/version.json", 200, manifest("2.0.0", "202701010000", server, {}, tool));
  // The real tool, read byte for byte. It has to be the true program here, because it must replace
  // the file it is running from.
  const std::string oldTool = [] {
    std::ifstream in(qor::qortest::ToolPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const char* running : {"/usr/bin/qor", "/qor/qor"}) {
    // A new host for each round, since the first one replaces both copies.
    TestHost h;
    h.AddServer();
    h.Write("/usr/bin/qor", oldTool, 0755);
    h.Write("/qor/qor", oldTool, 0755);
    // Started by its path, because the test depends on which of the two copies is running. Linux
    // does not let a running program be opened for writing, so the swap has to put a new file
    // under the old name.
    auto r = h.RunProgram(running, {"update"}, "", {"QOR_UPDATE_URL=" + http.URL()});
    EXPECT_EQ(r.status, 0) << running << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("  ✅ 管理命令 已更新\n✅ 更新完成\n新版本: 2.0.0 (build 202701010000)\n")) << r.out;
    EXPECT_EQ(r.out.find("警告: 无法更新"), std::string::npos) << r.out;
    // Both copies must be new, whichever of them ran the update.
    for (const char* path : {"/usr/bin/qor", "/qor/qor"}) {
      auto v = h.RunProgram(path, {"version"});
      EXPECT_EQ(v.out, newVersion) << running << " then " << path;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary.
    EXPECT_TRUE(h.Read("/qor/qor.bak") == oldTool) << running;
  }
}

}  // namespace
