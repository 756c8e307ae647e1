/*
 * Draws the interactive menus and turns an answer into a command. showMenu detects the
 * installation once, prints the header and picks a menu by role; that menu reads a single answer
 * and hands it to its handler, which tries commonChoice before its own numbers. showRoleMenu works
 * differently: it translates the answer into words for runRoleCommand and repeats after an invalid
 * one. The returned integers become the exit status when the program starts in showMenu.
 */
#include <fmt/core.h>

#include "cmd/qor/commands.h"
#include "pkg/qorcli/service.h"
#include "pkg/qorcli/terminal.h"
#include "pkg/qorcli/version.h"

namespace qor::cmd {

namespace {

const std::string kRule47(47, '=');
constexpr const char* kPrompt = "请输入命令编号: ";

// Returns 0, so a wrong answer ends a main menu without a failing exit status.
int invalidChoice() {
  fmt::print("无效选项\n");
  return 0;
}

// Prints the rule that closes the menu and then prompts. End of input is not told apart from an
// empty line; both end up as an invalid choice.
std::string readChoice() {
  fmt::print("{}\n", kRule47);
  return cli::ReadLine(kPrompt);
}

// Entries every main menu shares; -1 when the answer is not one of them.
int commonChoice(const std::string& a) {
  // Commands without a result are joined to 0 by the comma operator, meaning "handled". cmdUpdate
  // and cmdUninstall pass on their own status; a negative one would look like "not a shared entry"
  // to the callers, which test r >= 0.
  if (a == "0") return 0;
  if (a == "2") return cmdStartAll(), 0;
  if (a == "3") return cmdStatusAll(), 0;
  if (a == "6") return cmdUpdate({});
  if (a == "8") return cmdStopAll(), 0;
  if (a == "9") return cmdRestartAll(), 0;
  if (a == "10") return cmdLogAll(50), 0;
  if (a == "12") return cmdUninstall({});
  return -1;
}

}  // namespace

int showMenu() {
  cli::Env e = env();
  fmt::print("{}\n", kRule47);
  fmt::print("           QOR 防火墙管理工具 {}\n", cli::VersionString());
  fmt::print("{}\n", kRule47);
  fmt::print("安装目录: {}  |  角色: {}\n", e.Home, cli::RoleNameCN(e.Role));
  printInstallSummary(e);
  fmt::print("{}\n", std::string(47, '-'));
  // Roles other than "both" and "client" get the server menu, and that includes a host with
  // nothing installed.
  if (e.Role == "both") return showDualMenu(e);
  if (e.Role == "client") return showClientMenu();
  return showServerMenu();
}

// Prints one line such as "服务端: active  |  客户端: inactive". The separator appears only after a
// server part, and with neither role no line is printed.
void printInstallSummary(const cli::Env& e) {
  std::string line;
  if (e.HasServer) line = "服务端: " + cli::ServiceStatus(e.ServerService());
  if (e.HasClient) line += (line.empty() ? "" : "  |  ") + ("客户端: " + cli::ServiceStatus(e.ClientService()));
  if (!line.empty()) fmt::print("{}\n", line);
}

int showServerMenu() {
  fmt::print(
      "  1  查看面板信息      8  停止服务\n"
      "  2  启动服务          9  重启服务\n"
      "  3  查看服务状态     10  查看日志\n"
      "  4  修改管理密码     11  配置文件路径\n"
      "  5  查看客户端信息   12  卸载 QOR\n"
      "  6  在线更新\n"
      "  0  退出\n");
  return handleServerMenuChoice(readChoice());
}

int showClientMenu() {
  fmt::print(
      "  1  查看客户端信息    8  停止服务\n"
      "  2  启动服务          9  重启服务\n"
      "  3  查看服务状态     10  查看日志\n"
      "  4  配置文件路径     12  卸载 QOR\n"
      "  6  在线更新\n"
      "  0  退出\n");
  return handleClientMenuChoice(readChoice());
}

int showDualMenu(const cli::Env& e) {
  fmt::print(
      "【全部】\n"
      "  2  启动全部          3  查看全部状态\n"
      "  8  停止全部          9  重启全部\n"
      "  10 查看全部日志      11 配置文件路径\n"
      "  6  在线更新\n"
      "  12 卸载 QOR\n"
      "【服务端】\n"
      "  21 查看面板信息      24 修改管理密码\n"
      "  22 启动服务端        23 服务端状态\n"
      "  28 停止服务端        29 重启服务端\n"
      "  210 服务端日志\n"
      "【客户端】\n"
      "  31 查看客户端信息    33 客户端状态\n"
      "  32 启动客户端        38 停止客户端\n"
      "  39 重启客户端        310 客户端日志\n"
      "  0  退出\n");
  return handleDualMenuChoice(readChoice(), e);
}

// The shared numbers are tried first, so a number handled by commonChoice would never be reached
// if it were repeated below.
int handleServerMenuChoice(const std::string& a) {
  if (int r = commonChoice(a); r >= 0) return r;
  if (a == "1") return cmdInfoAll(), 0;
  if (a == "4") return cmdPassword(), 0;
  if (a == "5") return cmdClientInfo(), 0;
  if (a == "11") return cmdConfig(), 0;
  return invalidChoice();
}

int handleClientMenuChoice(const std::string& a) {
  if (int r = commonChoice(a); r >= 0) return r;
  if (a == "1") return cmdClientInfo(), 0;
  // The client menu has no password entry, so 4 shows the configuration paths here and 11 is
  // invalid.
  if (a == "4") return cmdConfig(), 0;
  return invalidChoice();
}

// Role-specific numbers are the usual ones with a prefix, 2 for the server and 3 for the client:
// log is 10, so 210 and 310. Plain 1, 4 and 5 are therefore invalid in this menu.
int handleDualMenuChoice(const std::string& a, const cli::Env& e) {
  if (int r = commonChoice(a); r >= 0) return r;
  const std::string server = e.ServerService(), client = e.ClientService();
  if (a == "11") return cmdConfig(), 0;
  if (a == "21") return cmdServerInfo(), 0;
  if (a == "22") return cmdServiceStart(server), 0;
  if (a == "23") return cmdServiceStatus(server, "服务端"), 0;
  if (a == "24") return cmdPassword(), 0;
  if (a == "28") return cmdServiceStop(server), 0;
  if (a == "29") return cmdServiceRestart(server), 0;
  if (a == "210") return cmdServiceLog(server, 50), 0;
  if (a == "31") return cmdClientInfo(), 0;
  if (a == "32") return cmdServiceStart(client), 0;
  if (a == "33") return cmdServiceStatus(client, "客户端"), 0;
  if (a == "38") return cmdServiceStop(client), 0;
  if (a == "39") return cmdServiceRestart(client), 0;
  if (a == "310") return cmdServiceLog(client, 50), 0;
  return invalidChoice();
}

// Translates a number into the command word for runRoleCommand, with one table for both roles. An
// empty result means the answer was invalid and the message has already been printed, so the
// caller must not print it again.
Words menuChoiceToArgs([[maybe_unused]] const std::string& role, const std::string& answer) {
  static const std::pair<const char*, const char*> kEntries[] = {
      {"1", "info"}, {"2", "start"}, {"3", "status"}, {"4", "password"},
      {"8", "stop"}, {"9", "restart"}, {"10", "log"},
  };
  for (const auto& [number, word] : kEntries)
    if (answer == number) return {word};
  fmt::print("无效选项\n");
  return {};
}

// Shown again after an invalid answer, detecting afresh each time; ends at
// `0`, after a valid entry, or when no further answer can be read.
int showRoleMenu(const std::string& role) {
  for (;;) {
    fmt::print("========== QOR {}管理 ==========\n", roleLabel(role));
    fmt::print(
        "  1  查看信息\n  2  启动服务\n  3  查看状态\n  8  停止服务\n  9  重启服务\n"
        "  10 查看日志\n  4  修改管理密码\n  0  返回\n");
    fmt::print("{}\n", std::string(32, '='));
    bool ended = false;
    // ended is set when input runs out, possibly together with a last answer that lacks a line
    // break. The answer is therefore handled first and ended checked afterwards.
    std::string answer = cli::ReadLine(kPrompt, &ended);
    if (answer == "0") return 0;
    Words words = menuChoiceToArgs(role, answer);
    // A valid entry leaves the loop with the command's own status.
    if (!words.empty()) return runRoleCommand(role, words);
    // Without this check the loop would go on forever at end of input, reading empty answers.
    if (ended) return 0;
    // Detecting again ends the menu if the component has been removed while it was open.
    cli::Env e = env();
    if (role == "server" && !e.HasServer) return fmt::print("未检测到 QOR 服务端安装\n"), 0;
    if (role == "client" && !e.HasClient) return fmt::print("未检测到 QOR 客户端安装\n"), 0;
  }
}

}  // namespace qor::cmd
