// `qor uninstall` on scratch hosts: units, iptables chains, the record, the
// command, --purge, the choice screen and the confirmation.

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::TestHost;

// The record with both roles present. Removing one role must shrink both role lines, so that after
// the agent goes they each read server while QOR_DIR stays as it is.
const char* kBothRecord = "QOR_DIR=/qor\nQOR_ROLE=both\nQOR_ROLES=server,client\n";

// Puts the tool in two places, the installation folder and /usr/bin, because uninstalling treats
// them as separate files: the purge reports each one on a line of its own.
void installBoth(TestHost& host) {
  host.AddServer();
  host.AddClient();
  host.Write("/qor/qor", "#!/bin/sh\n", 0755);
  host.Write("/usr/bin/qor", "#!/bin/sh\n", 0755);
  host.WriteRecord(kBothRecord);
}

// The firewall calls expected for one chain, in order. The jump goes first, then the rules, then
// the chain, because iptables refuses to delete a chain that is still referenced or not empty. The
// sets come last, as ipset refuses to destroy one that a rule still uses. For MYFW the names are
// MYFW_NAT, MYFW_block, MYFW_allow and the two _new sets: six iptables calls and four ipset calls.
std::vector<std::string> iptablesCalls(const std::string& chain) {
  const std::string nat = chain + "_NAT";
  return {"iptables -D INPUT -j " + chain,          "iptables -F " + chain,
          "iptables -X " + chain,                   "iptables -t nat -D PREROUTING -j " + nat,
          "iptables -t nat -F " + nat,              "iptables -t nat -X " + nat,
          "ipset destroy " + chain + "_block",      "ipset destroy " + chain + "_allow",
          "ipset destroy " + chain + "_block_new",  "ipset destroy " + chain + "_allow_new"};
}

// Names /qor, so it fits only hosts whose record or default points there. Tests with another
// folder search the output for single lines instead.
const std::string kHeaderLine = "========== QOR 卸载 ==========\n安装目录: /qor\n";
const std::string kRule = std::string(30, '-') + "\n";
const std::string kEnd = std::string(30, '=') + "\n✅ 卸载完成\n";
// Expected only without --purge; a purge either deletes the folder or prints why it was kept.
const std::string kKeepDir = "ℹ️  安装目录保留: /qor\n   彻底删除请执行: qor uninstall --purge\n";

// Compares the whole output and the whole call list, so an extra line, a missing call or a changed
// order fails the test.
TEST(Uninstall, AgentFromBothRoles) {
  struct Case {
    // Empty means that the test writes no client.yaml of its own, and the chain is then QOR.
    std::string clientYAML;
    std::string chain;
  };
  // The second case has an indented key and single quotes. In the third, A is replaced by B and
  // the empty third value is skipped, which leaves B.
  const Case cases[] = {
      {"", "QOR"},
      {"server:\n  url: http://x\nfirewall:\n    chain_name: 'MYFW'\n", "MYFW"},
      {"chain_name: \"A\"\nchain_name: B\nchain_name: ''\n", "B"},  // the last non-empty value
  };
  for (const Case& c : cases) {
    TestHost host;
    installBoth(host);
    if (!c.clientYAML.empty()) host.Write("/qor/client.yaml", c.clientYAML);
    auto r = host.Run({"uninstall", "client", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeaderLine + "卸载范围: 客户端\n" + kRule +
                         "⏹ 停止服务 qor-client ...\n✅ 已删除 /etc/systemd/system/qor-client.service\n"
                         "🧹 清理 iptables 规则 (链: " + c.chain + ") ...\n✅ iptables 规则已清理\n"
                         "ℹ️  已更新安装记录，当前角色: 服务端\nℹ️  保留 qor 管理命令（另一角色仍在使用）\n" +
                         kKeepDir + kEnd);
    // The service is stopped and disabled before its firewall rules go, so a running agent cannot
    // put them back. The daemon-reload comes last, once the unit file is deleted, since systemd
    // keeps the old unit loaded until then.
    std::vector<std::string> calls{"systemctl stop qor-client", "systemctl disable qor-client"};
    for (auto& i : iptablesCalls(c.chain)) calls.push_back(i);
    calls.push_back("systemctl daemon-reload");
    EXPECT_EQ(host.Calls(), calls);
    // The remaining role is written back to the record; a later uninstall of the server relies on
    // it.
    EXPECT_EQ(host.Read("/etc/qor/install.conf"), "QOR_DIR=/qor\nQOR_ROLE=server\nQOR_ROLES=server\n");
    EXPECT_TRUE(host.Exists("/usr/bin/qor"));
    EXPECT_TRUE(host.Exists("/qor/qor-server"));
    EXPECT_TRUE(host.Exists("/etc/systemd/system/qor-server.service"));
    EXPECT_FALSE(host.Exists("/etc/systemd/system/qor-client.service"));
  }
}

TEST(Uninstall, PurgeEverything) {
  TestHost host;
  installBoth(host);
  // Stands for user data, which goes only because the whole folder is purged.
  host.Write("/qor/data/qor.db", "db");
  auto r = host.Run({"uninstall", "--purge", "-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The order matters to the reader of the output: both services, the firewall, the record, the
  // two copies of the tool, and only then the folders that held them.
  EXPECT_EQ(r.out, kHeaderLine + "卸载范围: all\n⚠️  将删除安装目录及所有数据\n" + kRule +
                       "⏹ 停止服务 qor-server ...\n✅ 已删除 /etc/systemd/system/qor-server.service\n"
                       "⏹ 停止服务 qor-client ...\n✅ 已删除 /etc/systemd/system/qor-client.service\n"
                       "🧹 清理 iptables 规则 (链: QOR) ...\n✅ iptables 规则已清理\n"
                       "✅ 已删除安装记录\n✅ 已删除 /usr/bin/qor\n✅ 已删除 /qor/qor\n"
                       "✅ 已删除安装目录: /qor\n✅ 已删除 /etc/qor\n" +
                       kEnd);
  for (const char* gone : {"/qor", "/etc/qor", "/usr/bin/qor", "/etc/systemd/system/qor-server.service"})
    EXPECT_FALSE(host.Exists(gone)) << gone;
  // Three calls for the filter table and three for the nat table. The ipset calls do not start
  // with iptables and are not counted here.
  EXPECT_EQ(host.CallsStartingWith("iptables").size(), 6u);

  // Nothing left: the next uninstall still runs through, reporting the
  // missing unit files.
  auto again = host.Run({"uninstall", "server", "-y"});
  // A missing unit file is reported but is no failure, so an uninstall can be repeated after one
  // that was only partly done.
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("ℹ️  服务文件不存在: /etc/systemd/system/qor-server.service\n"), std::string::npos)
      << again.out;
}

// With --purge the shared folder must still survive, because the agent runs from it. The header
// announces the deletion, and a later line says that it was skipped.
TEST(Uninstall, ServerWhileTheAgentStays) {
  TestHost host;
  installBoth(host);
  host.SetState("iptables.exit", "1");
  auto r = host.Run({"uninstall", "server", "--purge", "-y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeaderLine + "卸载范围: 服务端\n⚠️  将删除安装目录及所有数据\n" + kRule +
                       "⏹ 停止服务 qor-server ...\n✅ 已删除 /etc/systemd/system/qor-server.service\n"
                       "ℹ️  已更新安装记录，当前角色: 客户端\nℹ️  保留 qor 管理命令（另一角色仍在使用）\n"
                       "⚠️  另一角色仍在使用，跳过删除安装目录\n" +
                       kEnd);
  // The chains belong to the agent, so removing the server must not run iptables at all, whatever
  // exit status it would give.
  EXPECT_TRUE(host.CallsStartingWith("iptables").empty());
  // Even the server's own configuration stays, since the folder is kept as a whole and not sorted
  // by role.
  EXPECT_TRUE(host.Exists("/qor/server.yaml"));
  EXPECT_EQ(host.Read("/etc/qor/install.conf"), "QOR_DIR=/qor\nQOR_ROLE=client\nQOR_ROLES=client\n");
}

TEST(Uninstall, PurgeDeletesOnlyAnInstallationFolder) {
  TestHost host;
  host.AddServer("/srv/q");
  // A record without role lines is enough for a purge. The folder is accepted because AddServer
  // put the server's files in it.
  host.WriteRecord("QOR_DIR=/srv/q\n");
  auto r = host.Run({"uninstall", "-p", "--yes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("✅ 已删除安装目录: /srv/q\n"), std::string::npos) << r.out;
  EXPECT_FALSE(host.Exists("/srv/q"));

  // A damaged or edited record must not wipe the host: the system's own
  // folders, relative paths and folders without this system's files stay.
  struct Case {
    // Written to QOR_DIR as it stands. The refusal repeats the same text, so /srv/ keeps its
    // trailing slash in the message.
    std::string dir;
    std::string reason;
    std::string kept;  // a file that must survive
  };
  // The system folders other than the root also hold a qor-server here, which shows that finding
  // such a file does not outweigh the check for system folders. /srv/data is the reverse: an
  // ordinary folder, refused only because none of the four files is in it.
  const Case cases[] = {
      {"/", "是系统目录", "/etc/systemd/system"},
      {"/opt", "是系统目录", "/opt/qor-server"},
      {"/srv/", "是系统目录", "/srv/qor-server"},
      {"/etc", "是系统目录", "/etc/qor-server"},
      {"/root", "是系统目录", "/root/qor-server"},
      {"qor", "不是绝对路径", ""},
      {"/srv/data", "其中没有 QOR 的文件 (qor-server、qor-client、server.yaml、client.yaml)", "/srv/data/orders.db"},
      {"/srv/link", "是系统目录", "/etc/qor-server"},  // a link to /etc
  };
  for (const Case& c : cases) {
    TestHost foreign;
    foreign.WriteRecord("QOR_DIR=" + c.dir + "\nQOR_ROLE=server\n");
    if (c.dir == "/srv/data") foreign.Write("/srv/data/orders.db", "orders");
    else if (c.dir == "/srv/link") {
      // The server's files lie in /etc, so through the link the folder looks like an installation.
      // Only following the link to its target shows that it is a system folder.
      foreign.AddServer("/etc");
      // The parent has to exist first, because create_symlink does not create it.
      foreign.MakeDir("/srv");
      // Only the link's own place is mapped into the scratch host by Path; the target is stored as
      // the plain /etc.
      std::filesystem::create_symlink("/etc", foreign.Path("/srv/link"));
    } else if (c.dir.starts_with("/") && c.dir != "/") {
      foreign.AddServer(c.dir);
    }
    auto out = foreign.Run({"uninstall", "--purge", "-y"});
    // Refusing the folder does not fail the command; the rest of the uninstall has been done.
    EXPECT_EQ(out.status, 0) << c.dir;
    EXPECT_NE(out.out.find("⚠️  拒绝删除安装目录 " + c.dir + ": " + c.reason + "\n"), std::string::npos)
        << c.dir << "\n" << out.out;
    EXPECT_EQ(out.out.find("✅ 已删除安装目录"), std::string::npos) << c.dir;
    // The relative path has no file to look for, so its case checks only the message.
    if (!c.kept.empty()) {
      EXPECT_TRUE(foreign.Exists(c.kept)) << c.dir;
    }
  }
}

// The chain name comes from a file: only an agent's chain name reaches
// iptables, never a built-in chain or words of another shape.
TEST(Uninstall, ChainNameFromTheFileIsChecked) {
  // The longest name allowed. The longest suffix, _block_new or _allow_new, adds 10 characters,
  // and 21 + 10 = 31 is the longest set name that ipset accepts. Adding the R below makes 22 and
  // must be refused.
  const std::string longest(21, 'Q');
  struct Case {
    std::string chain;
    bool valid;
  };
  // Besides built-in chains, the refused names hold a space or a semicolon, which would turn one
  // name into further words or commands.
  const Case cases[] = {
      {"INPUT", false},   {"PREROUTING", false}, {"QOR -j ACCEPT", false}, {"QOR;x", false},
      {longest + "R", false}, {"fw_1-a", true},  {longest, true},
  };
  for (const Case& c : cases) {
    TestHost host;
    installBoth(host);
    host.Write("/qor/client.yaml", "server:\n  url: http://x\nchain_name: \"" + c.chain + "\"\n");
    auto r = host.Run({"uninstall", "client", "-y"});
    EXPECT_EQ(r.status, 0) << c.chain;
    // A bad chain name skips only the firewall step; the service is removed in both kinds of case.
    EXPECT_FALSE(host.Exists("/etc/systemd/system/qor-client.service")) << c.chain;
    if (c.valid) {
      EXPECT_EQ(host.CallsStartingWith("iptables").size(), 6u) << c.chain;
      // The underscore after the name limits the match to the sets of this chain: block, allow and
      // their _new forms.
      EXPECT_EQ(host.CallsStartingWith("ipset destroy " + c.chain + "_").size(), 4u) << c.chain;
      continue;
    }
    EXPECT_NE(r.out.find("❌ client.yaml 中的 chain_name 无效: " + c.chain +
                         " (只允许字母、数字、_ 和 -，最多 21 个字符，且不能是内置链)，未清理 iptables 规则\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(host.CallsStartingWith("iptables").empty()) << c.chain;
    // The set names are built from the chain name, so they must be held back together with the
    // iptables calls.
    EXPECT_TRUE(host.CallsStartingWith("ipset").empty()) << c.chain;
  }
}

// The agent's nginx files go, and a running nginx is checked and reloaded
// with the agent's own reload command.
TEST(Uninstall, AgentNginxFiles) {
  const std::string yaml =
      "server:\n  url: http://x\nnginx:\n    conf_dir: /srv/nginx/conf.d\n    snippet_dir: /srv/nginx/snippets\n"
      "    reload: \"nginx -s reload\"\n";
  struct Case {
    std::string name;
    int pidof, check;  // exit statuses of `pidof nginx` and `nginx -t`
    std::vector<std::string> nginxCalls;
    // Empty when nginx is not running: the line on the updated record must then follow the deleted
    // files directly.
    std::string line;
  };
  // A reload needs both a running nginx and a passed check. In the last case the check fails, as
  // it would while a server block still includes the deleted snippet, so the output names that
  // file and the reload command to run by hand.
  const Case cases[] = {
      {"running", 0, 0, {"nginx -t", "nginx -s reload"}, "🔄 已重载 nginx\n"},
      {"not running", 1, 0, {}, ""},
      {"still included", 0, 1, {"nginx -t"},
       "⚠️  nginx 配置检查未通过，未重载 nginx: 请删除 server 块中对 /srv/nginx/snippets/qor-server.conf 的 include 后执行 "
       "nginx -s reload\n"},
  };
  for (const Case& c : cases) {
    TestHost host;
    installBoth(host);
    host.Write("/qor/client.yaml", yaml);
    host.Write("/srv/nginx/conf.d/qor.conf", "map $http_user_agent $qor_rule {}\n");
    // A site of the user in the same folder, which must survive: only the agent's own file names
    // are deleted.
    host.Write("/srv/nginx/conf.d/site.conf", "server {}\n");
    host.Write("/srv/nginx/snippets/qor-server.conf", "if ($qor_rule) { return 403; }\n");
    host.AddProgram("pidof", "exit " + std::to_string(c.pidof) + "\n");
    // Only the call with -t takes the status of the case; the reload itself succeeds.
    host.AddProgram("nginx", "[ \"$1\" = -t ] && exit " + std::to_string(c.check) + "\nexit 0\n");
    auto r = host.Run({"uninstall", "client", "-y"});
    EXPECT_EQ(r.status, 0) << c.name;
    // One joined string also fixes the order: firewall, nginx files, reload line, then the record.
    EXPECT_NE(r.out.find("✅ iptables 规则已清理\n✅ 已删除 /srv/nginx/conf.d/qor.conf\n"
                         "✅ 已删除 /srv/nginx/snippets/qor-server.conf\n" +
                         c.line + "ℹ️  已更新安装记录"),
              std::string::npos)
        << c.name << "\n" << r.out;
    EXPECT_FALSE(host.Exists("/srv/nginx/conf.d/qor.conf")) << c.name;
    EXPECT_FALSE(host.Exists("/srv/nginx/snippets/qor-server.conf")) << c.name;
    EXPECT_TRUE(host.Exists("/srv/nginx/conf.d/site.conf")) << c.name;
    EXPECT_EQ(host.CallsStartingWith("nginx"), c.nginxCalls) << c.name;
  }

  // Without client.yaml the agent's default folders are looked at.
  TestHost host;
  installBoth(host);
  host.Write("/etc/nginx/conf.d/qor.conf", "x");
  host.Write("/etc/nginx/snippets/qor-server.conf", "x");
  // With nginx reported as not running, this host needs no nginx program.
  host.AddProgram("pidof", "exit 1\n");
  auto r = host.Run({"uninstall", "client", "-y"});
  EXPECT_NE(r.out.find("✅ 已删除 /etc/nginx/conf.d/qor.conf\n✅ 已删除 /etc/nginx/snippets/qor-server.conf\n"),
            std::string::npos)
      << r.out;
}

// The choice screen, the confirmation and their exit statuses.
TEST(Uninstall, ChoicesAndConfirmation) {
  struct Case {
    std::string name;
    bool server, client;
    std::vector<std::string> args;
    // Standard input, one line for each prompt. An empty string is the end of input at the first
    // prompt and counts as a cancel.
    std::string input;
    std::vector<std::string> env;
    int status;
    std::string tail;    // the end of standard output
    // Prompts go to standard error and are compared whole, so a prompt too many, such as a
    // confirmation after a cancel, fails the case.
    std::string prompts;  // standard error
  };
  const std::string done = kEnd;
  // The word --force is unknown and ignored, but it still skips the choice screen, as any word
  // does. In "4\n yes \n" the first line picks the agent and the second confirms, with the spaces
  // around yes dropped. QOR_NONINTERACTIVE removes the confirmation but not the choice, and only
  // when its value is exactly 1.
  const Case cases[] = {
      {"cancel", true, true, {}, "0\n", {}, 1, "  0  取消\n已取消\n", "请选择: "},
      {"no answer", true, true, {}, "", {}, 1, "  0  取消\n已取消\n", "请选择: "},
      {"invalid", true, true, {}, "7\n", {}, 1, "无效选项\n", "请选择: "},
      {"server missing", false, true, {}, "3\n", {}, 1, "  4  仅卸载客户端\n  0  取消\n未安装服务端\n", "请选择: "},
      {"agent missing", true, false, {}, "4\n", {}, 1, "  3  仅卸载服务端\n  0  取消\n未安装客户端\n", "请选择: "},
      {"refused", true, true, {"--force"}, "no\n", {}, 1, kRule + "已取消\n", "确认卸载? 输入 yes: "},
      {"case matters", true, true, {"-p"}, "YES\n", {}, 1, kRule + "已取消\n", "确认卸载并删除所有数据? 输入 yes: "},
      {"chosen and confirmed", true, true, {}, "4\n yes \n", {}, 0, done, "请选择: 确认卸载? 输入 yes: "},
      {"non-interactive", true, true, {}, "1\n", {"QOR_NONINTERACTIVE=1"}, 0, done, "请选择: "},
      {"non-interactive, other value", true, true, {"all"}, "", {"QOR_NONINTERACTIVE=true"}, 1, "已取消\n",
       "确认卸载? 输入 yes: "},
  };
  for (const Case& c : cases) {
    TestHost host;
    if (c.server) host.AddServer();
    if (c.client) host.AddClient();
    std::vector<std::string> args{"uninstall"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = host.Run(args, c.input, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, c.prompts) << c.name;
    if (c.status != 0) {
      for (const std::string& call : host.Calls())  // the preview only reads states
        EXPECT_TRUE(call.starts_with("systemctl is-active")) << c.name << ": " << call;
      // After a cancel or a refusal each unit file must be there exactly if the case installed it.
      EXPECT_EQ(host.Exists("/etc/systemd/system/qor-server.service"), c.server) << c.name;
      EXPECT_EQ(host.Exists("/etc/systemd/system/qor-client.service"), c.client) << c.name;
    }
  }
}

TEST(Uninstall, PreviewScreen) {
  TestHost host;
  installBoth(host);
  // Sets what systemctl reports for the agent, so the preview must show the state of each service
  // separately.
  host.SetState("qor-client.state", "failed\n");
  // The command 12 opens the same screen as uninstall without further words. Answering 0 ends it
  // with status 1.
  auto r = host.Run({"12"}, "0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "========== 卸载预览 ==========\n安装目录: /qor\n当前角色: 服务端+客户端\n"
            "  [服务端] qor-server  (active)\n  [客户端] qor-client  (failed)\n"
            "  [命令]   /usr/bin/qor\n  [配置]   /etc/qor/install.conf\n" +
                std::string(30, '=') +
                "\n\n卸载选项:\n  1  卸载全部（保留数据）\n  2  卸载全部并删除数据 (--purge)\n"
                "  3  仅卸载服务端\n  4  仅卸载客户端\n  0  取消\n已取消\n");
}

}  // namespace
