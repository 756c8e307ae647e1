// The interactive menus, answered through standard input.

#include <gtest/gtest.h>

#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::TestHost;

const std::string kRule47(47, '=');
// Holds the version text, so these tests need a change here when the tool's version changes.
const std::string kHeaderTop = kRule47 + "\n           QOR 防火墙管理工具 1.0.0\n" + kRule47 + "\n";

// The last rule is not part of the menu text in the tool: readChoice prints it just before the
// prompt.
const std::string kServerMenu =
    "  1  查看面板信息      8  停止服务\n"
    "  2  启动服务          9  重启服务\n"
    "  3  查看服务状态     10  查看日志\n"
    "  4  修改管理密码     11  配置文件路径\n"
    "  5  查看客户端信息   12  卸载 QOR\n"
    "  6  在线更新\n"
    "  0  退出\n" + kRule47 + "\n";

// Carries the server's label, so it fits runs of `server` only. Its closing rule is 32 characters
// wide, unlike the 47 of the main menus.
const std::string kRoleMenu =
    "========== QOR 服务端管理 ==========\n"
    "  1  查看信息\n  2  启动服务\n  3  查看状态\n  8  停止服务\n  9  重启服务\n  10 查看日志\n"
    "  4  修改管理密码\n  0  返回\n" + std::string(32, '=') + "\n";

// With no role, the server menu is shown under the directory /qor, and the summary line between
// header and dashes is left out. `menu` and `1` as command words open the same screen as no words
// at all.
TEST(Menu, NothingInstalled) {
  TestHost host;
  auto r = host.Run({}, "1\n");
  EXPECT_EQ(r.out, kHeaderTop + "安装目录: /qor  |  角色: 未安装\n" + std::string(47, '-') + "\n" + kServerMenu +
                       "未检测到 QOR 安装\n");
  // The prompt goes to standard error, so standard output can be compared without it.
  EXPECT_EQ(r.err, "请输入命令编号: ");
  EXPECT_EQ(host.Run({"menu"}, "1\n").out, r.out);
  EXPECT_EQ(host.Run({"1"}, "1\n").out, r.out);
}

// End of input, an empty line and the unassigned 7 all count as invalid choices, and the main menu
// does not repeat. " 0 " is trimmed and leaves without a message.
TEST(Menu, EndOfInputEmptyAndZero) {
  TestHost host;
  host.AddServer();
  const std::string screen = kHeaderTop + "安装目录: /qor  |  角色: 服务端\n服务端: active\n" + std::string(47, '-') + "\n" +
                             kServerMenu;
  EXPECT_EQ(host.Run({}, "").out, screen + "无效选项\n");
  EXPECT_EQ(host.Run({}, "\n").out, screen + "无效选项\n");
  EXPECT_EQ(host.Run({}, " 0 \n").out, screen);
  EXPECT_EQ(host.Run({}, "7\n").out, screen + "无效选项\n");
}

TEST(Menu, DualMenuSummaryAndEntries) {
  TestHost host;
  host.AddServer();
  host.AddClient();
  // Giving the two services different states shows that each part of the summary line asks about
  // its own service.
  host.SetState("qor-client.state", "inactive\n");
  auto r = host.Run({}, "1\n");
  EXPECT_TRUE(r.out.starts_with(kHeaderTop + "安装目录: /qor  |  角色: 服务端+客户端\n服务端: active  |  客户端: inactive\n" +
                                std::string(47, '-') + "\n【全部】\n"))
      << r.out;
  // Answer 1 belongs to the single-role menus; here it is refused.
  EXPECT_TRUE(r.out.ends_with("  39 重启客户端        310 客户端日志\n  0  退出\n" + kRule47 + "\n无效选项\n")) << r.out;
}

// Which command each answer runs, told by the first line it prints after the
// menu and by the systemctl or journalctl words it uses.
TEST(Menu, AnswersRunTheirCommands) {
  struct Case {
    const char* roles;  // "server", "client" or "both"
    const char* answer;
    std::string firstLine;
    std::string call;  // a call that must have happened ("" for none)
  };
  // For "both", the rows for 2 and 8 name one service in the first line and the other in the call,
  // so a single row proves that both were handled. They also fix the order: starting reports the
  // client first, stopping the server first.
  const Case cases[] = {
      {"server", "1", "========== QOR 面板信息 ==========", ""},
      {"server", "2", "✅ qor-server 已启动 (active)", "systemctl start qor-server"},
      {"server", "3", "========== QOR 服务状态 ==========", ""},
      {"server", "4", "修改管理员密码 (配置文件)", ""},
      {"server", "5", "未检测到 QOR 客户端", ""},
      {"server", "8", "⏹ qor-server 已停止 (inactive)", "systemctl stop qor-server"},
      {"server", "9", "🔄 qor-server 已重启 (active)", "systemctl restart qor-server"},
      {"server", "10", "----- qor-server 最近 50 行 -----", "journalctl -u qor-server -n 50 --no-pager"},
      {"server", "11", "========== QOR 配置文件 ==========", ""},
      {"server", "21", "无效选项", ""},
      {"client", "1", "========== QOR 客户端信息 ==========", ""},
      {"client", "2", "✅ qor-client 已启动 (active)", "systemctl start qor-client"},
      {"client", "4", "========== QOR 配置文件 ==========", ""},
      {"client", "5", "无效选项", ""},
      {"client", "11", "无效选项", ""},
      {"client", "10", "----- qor-client 最近 50 行 -----", "journalctl -u qor-client -n 50 --no-pager"},
      {"both", "1", "无效选项", ""},
      {"both", "4", "无效选项", ""},
      {"both", "2", "✅ qor-client 已启动 (active)", "systemctl start qor-server"},
      {"both", "11", "========== QOR 配置文件 ==========", ""},
      {"both", "21", "========== QOR 面板信息 ==========", ""},
      {"both", "22", "✅ qor-server 已启动 (active)", "systemctl start qor-server"},
      {"both", "23", "========== QOR 服务端状态 ==========", ""},
      {"both", "24", "修改管理员密码 (配置文件)", ""},
      {"both", "28", "⏹ qor-server 已停止 (inactive)", "systemctl stop qor-server"},
      {"both", "29", "🔄 qor-server 已重启 (active)", "systemctl restart qor-server"},
      {"both", "210", "----- qor-server 最近 50 行 -----", "journalctl -u qor-server -n 50 --no-pager"},
      {"both", "31", "========== QOR 客户端信息 ==========", ""},
      {"both", "32", "✅ qor-client 已启动 (active)", "systemctl start qor-client"},
      {"both", "33", "========== QOR 客户端状态 ==========", ""},
      {"both", "38", "⏹ qor-client 已停止 (inactive)", "systemctl stop qor-client"},
      {"both", "39", "🔄 qor-client 已重启 (active)", "systemctl restart qor-client"},
      {"both", "310", "----- qor-client 最近 50 行 -----", "journalctl -u qor-client -n 50 --no-pager"},
      {"both", "8", "⏹ qor-server 已停止 (inactive)", "systemctl stop qor-client"},
      {"both", "3", "========== QOR 服务状态 ==========", ""},
  };
  for (const Case& c : cases) {
    TestHost host;
    std::string roles = c.roles;
    // "both" passes this test and the next, so the two components are added.
    if (roles != "client") host.AddServer();
    if (roles != "server") host.AddClient();
    // Just one line of input is given, so the password entries meet end of input; their first line
    // is printed before that.
    auto r = host.Run({}, std::string(c.answer) + "\n");
    const std::string menuEnd = kRule47 + "\n";
    // The header contains the same rule twice, so the search runs from the end to find the one
    // below the menu.
    size_t at = r.out.rfind(menuEnd);
    ASSERT_NE(at, std::string::npos) << c.roles << " " << c.answer;
    std::string after = r.out.substr(at + menuEnd.size());
    // Log output begins with a blank line, which is dropped here so that firstLine can name the
    // heading after it. EntriesMapToSubcommands keeps it and expects an empty first line for 10.
    if (after.starts_with("\n")) after.erase(0, 1);
    EXPECT_EQ(after.substr(0, after.find('\n')), c.firstLine) << c.roles << " " << c.answer << "\n" << after;
    // Only the presence of the call is checked, since the commands also make other calls, such as
    // status queries.
    if (!c.call.empty()) {
      auto calls = host.Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end()) << c.roles << " " << c.answer;
    }
  }
}

TEST(RoleMenu, RepeatsUntilValidAnswerOrZero) {
  TestHost host;
  host.AddServer();
  // 7 and the empty line are each refused and bring the menu back; 3 is valid, runs and ends the
  // loop. That gives three menus and two refusals.
  auto r = host.Run({"server"}, "7\n\n3\n");
  EXPECT_EQ(r.out, kRoleMenu + "无效选项\n" + kRoleMenu + "无效选项\n" + kRoleMenu +
                       "========== QOR 服务端状态 ==========\n  ✅ [服务端] qor-server   active\n" +
                       std::string(34, '=') + "\n");
  EXPECT_EQ(host.Run({"server"}, "0\n").out, kRoleMenu);
}

TEST(RoleMenu, EndsAtEndOfInput) {
  TestHost host;
  host.AddServer();
  auto r = host.Run({"server"}, "7\n", {}, 5000);
  EXPECT_EQ(r.status, 0);
  // The menu comes twice: 7 is refused, then end of input reads as an empty answer, is refused as
  // well and stops the loop.
  EXPECT_EQ(r.out, kRoleMenu + "无效选项\n" + kRoleMenu + "无效选项\n");
  // Without a line break, the answer and the end of input arrive together, so x is refused once
  // and the menu is not shown again.
  EXPECT_EQ(host.Run({"server"}, "x").out, kRoleMenu + "无效选项\n");
}

// Runs the entries through the role menu to show that the words from menuChoiceToArgs reach the
// server's commands.
TEST(RoleMenu, EntriesMapToSubcommands) {
  struct Case {
    const char* answer;
    std::string firstLine;
  };
  const Case cases[] = {
      {"1", "========== QOR 面板信息 =========="},     {"2", "✅ qor-server 已启动 (active)"},
      {"3", "========== QOR 服务端状态 =========="},   {"4", "修改管理员密码 (配置文件)"},
      {"8", "⏹ qor-server 已停止 (inactive)"},        {"9", "🔄 qor-server 已重启 (active)"},
      {"10", ""},
  };
  for (const Case& c : cases) {
    TestHost host;
    host.AddServer();
    // Every case gets the same input. The two extra lines answer the password prompts of entry 4;
    // the other entries leave them unread.
    auto r = host.Run({"server"}, std::string(c.answer) + "\nabcdef\nabcdef\n");
    // Stops the test if the menu text differs, because the next line cuts off its length and would
    // compare the wrong text.
    ASSERT_TRUE(r.out.starts_with(kRoleMenu)) << r.out;
    std::string after = r.out.substr(kRoleMenu.size());
    EXPECT_EQ(after.substr(0, after.find('\n')), c.firstLine) << c.answer;
  }
}

}  // namespace
