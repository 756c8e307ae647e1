// Command words, help and version screens, and detection of the installation,
// run through the real program on a scratch host.

#include <gtest/gtest.h>

#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::TestHost;

// Full text of showRoleHelp("server"), compared byte for byte; a change to the wording or row
// order there must be repeated here.
const char* kServerRoleHelp =
    "\nqor server 子命令:\n\n  status    查看服务状态\n  start     启动服务\n  stop      停止服务\n"
    "  restart   重启服务\n  info      查看信息\n  log       查看日志\n  log -f    实时跟踪日志\n"
    "  config    配置文件路径\n  password  修改管理员密码\n\n";

// Expects the default version values, so it passes only for a program built without an embedded
// version.
TEST(Dispatch, VersionScreenOfUnembeddedBuild) {
  TestHost host;
  for (const char* word : {"version", "-v"}) {
    auto r = host.Run({word});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "QOR 防火墙管理工具\n  版本: 1.0.0\n  Build: dev\n"
              "  ⚠️  警告: 未检测到编译注入的版本信息，请使用构建脚本重新编译以写入版本号\n");
  }
}

TEST(Dispatch, HelpAliasesPrintTheSameScreen) {
  TestHost host;
  auto help = host.Run({"help"});
  // The leading newline comes from the raw string, whose text starts on the line after its opening
  // parenthesis.
  EXPECT_TRUE(help.out.starts_with("\nQOR 防火墙管理命令\n\n用法: qor [命令] [选项]\n")) << help.out;
  EXPECT_TRUE(help.out.ends_with("qor uninstall client\n\n")) << help.out;
  // Each heading is searched with a newline on both sides, so it must fill a whole line rather
  // than occur inside another one.
  for (const char* heading : {"全局服务管理 (作用于所有已安装角色):", "按角色管理:", "信息查看:", "卸载:", "在线更新:",
                              "覆盖安装 (保留配置，替换程序):", "其他:", "示例:"})
    EXPECT_NE(help.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  for (const char* word : {"-h", "--help", "?"}) EXPECT_EQ(host.Run({word}).out, help.out) << word;
}

// Unknown input is reported on standard output with status 0. The server is added so that the
// "server" cases get past the role check and reach the sub-word matching.
TEST(Dispatch, UnknownWordsAndZero) {
  TestHost host;
  host.AddServer();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases probe the edges of matching: wrong case, a number past the highest shortcut 12, and
  // 6, which means update at the top level but nothing under a role. In {"server", "-f", "log"}
  // the flag is itself taken as the sub-word, because only position counts.
  const Case cases[] = {
      {{"0"}, ""},
      {{"Status"}, "未知命令: Status\n运行 qor help 查看帮助\n"},
      {{"13", "x"}, "未知命令: 13\n运行 qor help 查看帮助\n"},
      {{"server", "6"}, std::string("未知命令: qor server 6\n") + kServerRoleHelp},
      {{"server", "-f", "log"}, std::string("未知命令: qor server -f\n") + kServerRoleHelp},
      {{"server", "0"}, std::string("未知命令: qor server 0\n") + kServerRoleHelp},
      {{"server", "help"}, kServerRoleHelp},
      {{"server", "--help"}, kServerRoleHelp},
  };
  for (const Case& c : cases) {
    auto r = host.Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want) << c.args[0];
  }
  // All cases share one host, so this covers every run above: none of them may have called an
  // outside command.
  EXPECT_TRUE(host.Calls().empty());
}

// The same words are tried before and after the role appears. Without it even help is refused;
// with the client present, password reaches its own refusal and the help lacks the password row.
TEST(Dispatch, RoleCommandsNeedTheRole) {
  TestHost host;
  EXPECT_EQ(host.Run({"server", "help"}).out, "未检测到 QOR 服务端安装\n");
  EXPECT_EQ(host.Run({"server"}).out, "未检测到 QOR 服务端安装\n");
  EXPECT_EQ(host.Run({"client", "password"}).out, "未检测到 QOR 客户端安装\n");
  host.AddClient();
  EXPECT_EQ(host.Run({"client", "password"}).out, "仅服务端支持修改管理密码\n");
  auto help = host.Run({"client", "-h"}).out;
  EXPECT_TRUE(help.starts_with("\nqor client 子命令:\n")) << help;
  EXPECT_EQ(help.find("password"), std::string::npos);
  EXPECT_TRUE(help.ends_with("  config    配置文件路径\n\n"));
}

// Bare "client" is answered directly by runCommand, while "info" and "4" pass through
// runRoleCommand; the output must be the same either way.
TEST(Dispatch, ClientAloneShowsAgentInformation) {
  TestHost host;
  host.AddClient();
  auto r = host.Run({"client"});
  EXPECT_TRUE(r.out.starts_with("========== QOR 客户端信息 ==========\n")) << r.out;
  EXPECT_EQ(host.Run({"client", "info"}).out, r.out);
  EXPECT_EQ(host.Run({"client", "4"}).out, r.out);
}

TEST(Dispatch, LogFollowOnlyWithDashFRightAfterLog) {
  TestHost host;
  host.AddServer();
  // Gives the host's journal one known line, which the tail screens below must show under their
  // heading.
  host.SetState("qor-server.journal", "line one\n");

  auto follow = host.Run({"log", "-f"});
  EXPECT_EQ(follow.out, "跟踪 qor-server 日志 (Ctrl+C 退出)\nfollowing qor-server\n");
  EXPECT_EQ(host.CallsStartingWith("journalctl"), std::vector<std::string>{"journalctl -u qor-server -f"});

  // Emptied so that the exact comparison below sees only the calls of the next run.
  host.ClearCalls();
  // The flag is second after log, so it is ignored and the 50-line tail is shown instead of
  // following.
  auto tail = host.Run({"log", "x", "-f"});
  EXPECT_EQ(tail.out, "\n----- qor-server 最近 50 行 -----\nline one\n");
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"journalctl -u qor-server -n 50 --no-pager"});

  host.ClearCalls();
  // With only the server installed, the role form and the global form must print identical text;
  // "10" and "logs" are checked as aliases of log.
  EXPECT_EQ(host.Run({"server", "log", "-f"}).out, follow.out);
  EXPECT_EQ(host.Run({"server", "10"}).out, tail.out);
  EXPECT_EQ(host.Run({"logs"}).out, tail.out);
}

// Detection as `qor config` shows it: installation directory and role.
TEST(Detection, DirectoryAndRoleFromRecordAndDisk) {
  struct Case {
    const char* name;
    std::string record;  // empty: no record
    std::vector<std::string> files;
    std::string want;  // the lines between the frame's title and its end
  };
  // What is found on disk outweighs the recorded roles: a record of both with only client.yaml
  // present gives the client alone. The recorded role counts when nothing is found, but then no
  // configuration path is listed. A record line splits at its first =, so " QOR_DIR=/srv/a=b "
  // yields /srv/a=b with the outer blanks removed, and the line without a key changes nothing.
  const Case cases[] = {
      {"nothing at all", "", {}, "  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n  当前角色: 未安装\n"},
      {"record lists both, only client.yaml on disk",
       "QOR_DIR=/qor\nQOR_ROLE=both\nQOR_ROLES=server,client\n",
       {"/qor/client.yaml"},
       "  客户端: /qor/client.yaml\n  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n  当前角色: 客户端\n"},
      {"record role without anything on disk", "QOR_ROLE=server\n", {},
       "  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n  当前角色: 服务端\n"},
      {"record directory decides where to look", "QOR_DIR=/opt/x\n", {"/qor/qor-server", "/qor/client.yaml"},
       "  安装目录: /opt/x\n  安装记录: /etc/qor/install.conf\n  当前角色: 未安装\n"},
      {"directory with = and blanks", " QOR_DIR=/srv/a=b \n=x\n", {"/srv/a=b/qor-server"},
       "  服务端: /srv/a=b/server.yaml\n  安装目录: /srv/a=b\n  安装记录: /etc/qor/install.conf\n  当前角色: 服务端\n"},
      {"empty directory keeps the default", "QOR_DIR=\n", {"/qor/server.yaml"},
       "  服务端: /qor/server.yaml\n  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n  当前角色: 服务端\n"},
      {"unit files alone", "", {"/etc/systemd/system/qor-server.service", "/etc/systemd/system/qor-client.service"},
       "  服务端: /qor/server.yaml\n  客户端: /qor/client.yaml\n  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n"
       "  当前角色: 服务端+客户端\n"},
      {"a directory named like the program counts", "", {"/qor/qor-client/"},
       "  客户端: /qor/client.yaml\n  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n  当前角色: 客户端\n"},
  };
  for (const Case& c : cases) {
    // A new host for each case, so records and files of one cannot affect the detection in the
    // next.
    TestHost host;
    if (!c.record.empty()) host.WriteRecord(c.record);
    for (const std::string& f : c.files) {
      // A trailing slash in the table asks for a directory instead of a file. Other files get the
      // content "x", so these cases rest on a path existing, not on what it holds.
      if (f.ends_with("/")) host.MakeDir(f);
      else host.Write(f, "x");
    }
    auto r = host.Run({"config"});
    // Compares the whole screen, title and closing rule of 34 signs included, so an extra or
    // missing line fails the case.
    EXPECT_EQ(r.out, "========== QOR 配置文件 ==========\n" + c.want + std::string(34, '=') + "\n") << c.name;
  }
}

}  // namespace
