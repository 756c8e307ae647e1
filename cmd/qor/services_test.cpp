// Service control, status screens and logs against fake systemctl/journalctl.

#include <gtest/gtest.h>

#include "pkg/qorcli/qortest/fake_http.h"
#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::FakeHttpServer;
using qor::qortest::TestHost;
using Lines = std::vector<std::string>;

// Must stay as long as the closing line of the status screens, which are compared whole.
const std::string kRule34(34, '=');

// A healthy unit gets one line, while a failed one is followed by its journal lines, indented
// under the reason heading.
TEST(Status, BothRolesWithAndWithoutReasons) {
  TestHost host;
  host.AddServer();
  host.AddClient();
  host.SetState("qor-client.state", "failed\n");
  host.SetState("qor-client.journal", "boom 1\nboom 2\n");
  auto r = host.Run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "========== QOR 服务状态 ==========\n"
            "  版本: 1.0.0\n"
            "  ✅ [服务端] qor-server   active\n"
            "  ❌ [客户端] qor-client   failed\n"
            "  原因:\n"
            "    boom 1\n"
            "    boom 2\n" +
                kRule34 + "\n");
  // The journal is asked once, for the failed unit, and for its last 8 lines; the active server
  // causes no query.
  EXPECT_EQ(host.CallsStartingWith("journalctl"),
            Lines{"journalctl -u qor-client -n 8 --no-pager -o cat"});
  // The number 3 is another way to ask for the same screen.
  EXPECT_EQ(host.Run({"3"}).out, r.out);
}

// The reason is sought in the journal first, then in systemctl's status report, and is left out if
// neither command succeeds.
TEST(Status, ReasonFallsBackToStatusReportOrNothing) {
  TestHost host;
  host.AddServer();
  host.SetState("qor-server.state", "failed\n");
  // The failing exit code is what disqualifies the journal; the text it would print is there to
  // show that it is not used.
  host.SetState("qor-server.journal.exit", "1");
  host.SetState("qor-server.journal", "ignored because journalctl failed\n");
  // systemctl status exits non-zero for a unit that is not running: no reason.
  host.SetState("qor-server.status", "● qor-server.service\n");
  auto plain = host.Run({"server", "status"});
  EXPECT_EQ(plain.out, "========== QOR 服务端状态 ==========\n  ❌ [服务端] qor-server   failed\n" + kRule34 + "\n");

  // Nothing changes but the exit code, so the same report that was dropped above now becomes the
  // reason.
  host.SetState("qor-server.status.exit", "0");
  auto withStatus = host.Run({"server", "status"});
  EXPECT_EQ(withStatus.out, "========== QOR 服务端状态 ==========\n  ❌ [服务端] qor-server   failed\n"
                            "  原因:\n    ● qor-server.service\n" + kRule34 + "\n");
  // The calls of both runs are still recorded, hence the same command twice: the report is asked
  // for each time, even when it is then discarded.
  EXPECT_EQ(host.CallsStartingWith("systemctl status"),
            (Lines{"systemctl status qor-server --no-pager -l", "systemctl status qor-server --no-pager -l"}));
}

TEST(Status, NotFoundAndInactiveWhenSystemctlSaysNothing) {
  TestHost host;
  host.AddClient();
  host.ClearState("qor-client.state");  // is-active prints nothing and fails
  EXPECT_NE(host.Run({"client", "status"}).out.find("❌ [客户端] qor-client   inactive\n"), std::string::npos);
  // Without the unit file the state is not-found; with the file present and no answer from
  // systemctl it is inactive.
  host.Remove("/etc/systemd/system/qor-client.service");
  EXPECT_NE(host.Run({"client", "status"}).out.find("❌ [客户端] qor-client   not-found\n"), std::string::npos);
}

TEST(Status, NothingInstalledAsksNoUpdateServer) {
  TestHost host;
  FakeHttpServer updates;
  // The URL is set so that a request, if one were made, would be recorded by this server.
  auto r = host.Run({"status"}, "", {"QOR_UPDATE_URL=" + updates.URL()});
  EXPECT_EQ(r.out, "========== QOR 服务状态 ==========\n  版本: 1.0.0\n  未检测到 QOR 安装\n" + kRule34 + "\n");
  EXPECT_TRUE(updates.Paths().empty());
}

TEST(Status, UpdateHintFromManifest) {
  // body and status are what the server answers for the manifest, and hint says whether the
  // new-version line must appear.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool hint;
  };
  // The older version carries a real build number and still gives no hint, so a build does not
  // outweigh a lower version. The last two show that a failed check leaves the screen as it is
  // without one.
  const Case cases[] = {
      {"newer version", 200, R"({"version":"1.0.11","build":"202609010004","qor":{"url":"/qor","sha256":"ab"}})", true},
      {"same version, dev builds", 200, R"({"version":"1.0.0","build":"dev"})", false},
      {"older version", 200, R"({"version":"0.9.9","build":"202609010004"})", false},
      {"server error", 500, R"({"version":"9.0.0"})", false},
      {"not JSON", 200, "<html>", false},
  };
  for (const Case& c : cases) {
    TestHost host;
    host.AddServer();
    FakeHttpServer updates;
    updates.Route("/version.json", c.status, c.body);
    // The two slashes added to the URL must be dropped before the file name is appended, since the
    // recorded path below has a single one.
    auto r = host.Run({"status"}, "", {"QOR_UPDATE_URL=" + updates.URL() + "//"});
    std::string want = "========== QOR 服务状态 ==========\n  版本: 1.0.0\n  ✅ [服务端] qor-server   active\n";
    if (c.hint) want += "  📦 有新版本可用: 1.0.11 (build 202609010004)，运行 qor update 更新\n";
    EXPECT_EQ(r.out, want + kRule34 + "\n") << c.name;
    // Exactly one request is expected, so a server error or an unreadable body is not retried.
    EXPECT_EQ(updates.Paths(), Lines{"/version.json"}) << c.name;
  }
}

TEST(Status, UpdateHintFollowsRedirects) {
  TestHost host;
  host.AddServer();
  FakeHttpServer updates;
  // The Location has no host, so it must be resolved against the server that sent it.
  updates.Route("/version.json", {302, "", {"Location: /v2/version.json"}});
  updates.Route("/v2/version.json", 200, R"({"version":"2.0.0","build":"1"})");
  auto r = host.Run({"status"}, "", {"QOR_UPDATE_URL=" + updates.URL()});
  EXPECT_NE(r.out.find("  📦 有新版本可用: 2.0.0 (build 1)，运行 qor update 更新\n"), std::string::npos) << r.out;
}

TEST(Status, UpdateHintThroughTheEnvironmentsProxy) {
  TestHost host;
  host.AddServer();
  // A client that goes through a proxy puts the whole URL in its request line, so the fake is
  // given a full URL as its route and records it as the path.
  FakeHttpServer proxy;
  // Plain HTTP is for this machine only; the proxy is asked all the same.
  proxy.Route("http://127.0.0.2:9/version.json", 200, R"({"version":"3.0.0","build":"9"})");
  auto r = host.Run({"status"}, "", {"QOR_UPDATE_URL=http://127.0.0.2:9", "http_proxy=" + proxy.URL()});
  EXPECT_NE(r.out.find("  📦 有新版本可用: 3.0.0 (build 9)，运行 qor update 更新\n"), std::string::npos) << r.out;
  EXPECT_EQ(proxy.Paths(), Lines{"http://127.0.0.2:9/version.json"});
}

TEST(Start, AgentBeforeServerAndStopRestartServerFirst) {
  TestHost host;
  host.AddServer();
  host.AddClient();
  auto start = host.Run({"start"});
  EXPECT_EQ(start.out, "✅ qor-client 已启动 (active)\n✅ qor-server 已启动 (active)\n");
  // Leaves out the is-active queries, whose number depends on polling. It reads the calls recorded
  // so far, so each step clears them first.
  auto verbs = [&] {
    Lines out;
    for (const std::string& c : host.CallsStartingWith("systemctl"))
      if (c.find("is-active") == std::string::npos) out.push_back(c);
    return out;
  };
  EXPECT_EQ(verbs(), (Lines{"systemctl start qor-client", "systemctl start qor-server"}));

  host.ClearCalls();
  EXPECT_EQ(host.Run({"stop"}).out, "⏹ qor-server 已停止 (inactive)\n⏹ qor-client 已停止 (inactive)\n");
  EXPECT_EQ(verbs(), (Lines{"systemctl stop qor-server", "systemctl stop qor-client"}));

  host.ClearCalls();
  EXPECT_EQ(host.Run({"restart"}).out, "🔄 qor-server 已重启 (active)\n🔄 qor-client 已重启 (active)\n");
  EXPECT_EQ(verbs(), (Lines{"systemctl restart qor-server", "systemctl restart qor-client"}));

  host.ClearCalls();
  EXPECT_EQ(host.Run({"reload"}).out, "🔄 qor-server 已重启 (active)\n🔄 qor-client 已重启 (active)\n");
  // One daemon-reload comes before both restarts. The printed text is the same as for restart, so
  // this list is what tells the two commands apart.
  EXPECT_EQ(verbs(), (Lines{"systemctl daemon-reload", "systemctl restart qor-server", "systemctl restart qor-client"}));
}

// start and log say that nothing is installed, while stop and restart walk through an empty list
// and print nothing.
TEST(Start, NothingInstalled) {
  TestHost host;
  EXPECT_EQ(host.Run({"start"}).out, "未检测到 QOR 安装\n");
  EXPECT_EQ(host.Run({"stop"}).out, "");
  EXPECT_EQ(host.Run({"restart"}).out, "");
  EXPECT_EQ(host.Run({"log"}).out, "未检测到 QOR 安装\n");
  EXPECT_EQ(host.Run({"log", "-f"}).out, "未检测到 QOR 安装\n");
  EXPECT_TRUE(host.CallsStartingWith("journalctl").empty());
}

TEST(Start, MissingUnitFileFailsWithoutRunningSystemctl) {
  TestHost host;
  host.AddServer();
  host.Remove("/etc/systemd/system/qor-server.service");
  // Dropping the calls made so far lets the last check show that the missing unit file is noticed
  // before systemctl is run.
  host.ClearCalls();
  auto r = host.Run({"server", "start"});
  EXPECT_EQ(r.out,
            "❌ 启动 qor-server 失败 (状态: not-found)\n"
            "systemd 单元不存在: /etc/systemd/system/qor-server.service\n");
  EXPECT_TRUE(host.Calls().empty());
}

// After a start the state is polled until it settles as active or failed, and the number of
// queries shows when the polling stopped.
TEST(Start, SettlePoll) {
  struct Case {
    const char* name;
    // Each line answers one query and the last line is repeated, so a single activating line never
    // settles.
    std::string afterStart;  // is-active answers after the start
    std::string want;
    size_t queries;
  };
  // The third query returns active, hence 3; failed ends the polling at the first. The last case
  // takes one query plus ten polls, 11 in all, and is then reported as a failure with the journal
  // as detail.
  const Case cases[] = {
      {"becomes active on the third poll", "activating\nactivating\nactive\n", "✅ qor-client 已启动 (active)\n", 3},
      {"fails at once", "failed\n", "❌ 启动 qor-client 失败 (状态: failed)\nj1\nj2\n", 1},
      {"still activating after ten polls", "activating\n", "❌ 启动 qor-client 失败 (状态: activating)\nj1\nj2\n", 11},
  };
  for (const Case& c : cases) {
    TestHost host;
    host.AddClient();
    host.SetState("qor-client.after-start", c.afterStart);
    host.SetState("qor-client.journal", "j1\nj2\n");
    host.ClearCalls();
    auto r = host.Run({"client", "start"});
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(host.CallsStartingWith("systemctl is-active qor-client").size(), c.queries) << c.name;
  }
}

// The exit status is the last resort for the detail: once the journal has text, that text is shown
// in its place.
TEST(Start, CommandFailureDetail) {
  TestHost host;
  host.AddServer();
  host.SetState("qor-server.restart.exit", "1");
  host.SetState("qor-server.restart.out", "Job failed.\n");
  host.SetState("qor-server.state", "failed\n");
  auto r = host.Run({"server", "restart"});
  // systemctl's own message reaches the terminal; no journal or status text,
  // so the detail is the command's exit status.
  EXPECT_EQ(r.err, "Job failed.\n");
  EXPECT_EQ(r.out, "❌ 重启 qor-server 失败 (状态: failed)\nexit status 1\n");

  host.SetState("qor-server.journal", "last words\n");
  // The number 9 after server stands for restart, as the message shows.
  EXPECT_EQ(host.Run({"server", "9"}).out, "❌ 重启 qor-server 失败 (状态: failed)\nlast words\n");
}

// A stop can fail in two ways. The command itself returns an error and its exit status becomes the
// detail, or it succeeds while the unit does not reach a stopped state.
TEST(Stop, Failures) {
  TestHost host;
  host.AddServer();
  host.SetState("qor-server.stop.exit", "5");
  EXPECT_EQ(host.Run({"server", "stop"}).out, "停止 qor-server 失败 (状态: active)\nexit status 5\n");
  host.ClearState("qor-server.stop.exit");
  host.SetState("qor-server.after-stop", "deactivating\n");
  // The command succeeded here and no journal text is set, so there is no detail and the output
  // ends after the first line.
  EXPECT_EQ(host.Run({"server", "8"}).out, "停止 qor-server 失败 (状态: deactivating)\n");
}

// With both programs gone each command still exits with 0 and puts the problem in its text.
TEST(Services, MissingSystemctlAndJournalctlNeverCrash) {
  TestHost host;
  host.AddServer();
  host.RemoveProgram("systemctl");
  host.RemoveProgram("journalctl");
  auto status = host.Run({"server", "status"});
  EXPECT_EQ(status.status, 0);
  // No answer can be had from systemctl, so the state falls back to inactive, and no reason is
  // shown for that state.
  EXPECT_EQ(status.out, "========== QOR 服务端状态 ==========\n  ❌ [服务端] qor-server   inactive\n" + kRule34 + "\n");
  auto start = host.Run({"server", "start"});
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.out, "❌ 启动 qor-server 失败 (状态: inactive)\n无法运行 systemctl: No such file or directory\n");
  auto log = host.Run({"server", "log"});
  EXPECT_EQ(log.status, 0);
  // The heading is printed before journalctl is tried, so it is the whole output when the program
  // cannot be run.
  EXPECT_EQ(log.out, "\n----- qor-server 最近 50 行 -----\n");
  // not-found is decided by the unit file alone, so it is reported even without systemctl.
  host.Remove("/etc/systemd/system/qor-server.service");
  EXPECT_NE(host.Run({"status"}).out.find("qor-server   not-found\n"), std::string::npos);
}

TEST(Logs, EveryServiceAndTheTwoRoleFollowHint) {
  TestHost host;
  host.AddServer();
  host.AddClient();
  host.SetState("qor-server.journal", "s\n");
  host.SetState("qor-client.journal", "c\n");
  // The server's log comes first, and the blank line between the two is part of the second
  // heading.
  EXPECT_EQ(host.Run({"log"}).out, "\n----- qor-server 最近 50 行 -----\ns\n\n----- qor-client 最近 50 行 -----\nc\n");
  host.ClearCalls();
  EXPECT_EQ(host.Run({"log", "-f"}).out, "双角色安装请指定: qor server log -f  或  qor client log -f\n");
  // The choice is refused before any program runs, so neither journal is opened.
  EXPECT_TRUE(host.Calls().empty());
  // Naming the role settles the ambiguity although both are installed.
  EXPECT_EQ(host.Run({"client", "log", "-f"}).out, "跟踪 qor-client 日志 (Ctrl+C 退出)\nfollowing qor-client\n");
}

}  // namespace
