/*
 * Turns the words of a qor command line into calls of the command functions and prints the help
 * and version screens. runCommand matches the first word, or its menu number, and hands words
 * after "server" or "client" to runRoleCommand, which checks that the role is installed before
 * choosing its service unit. Screen and service commands return 0 whatever they print, while
 * menus, update, reinstall and uninstall pass on their own status. Words that match nothing end in
 * handleLegacyShortcut.
 */
#include <fmt/core.h>

#include "cmd/qor/commands.h"
#include "pkg/qorcli/version.h"

namespace qor::cmd {

namespace {

constexpr const char* kHelp = R"(
QOR 防火墙管理命令

用法: qor [命令] [选项]

全局服务管理 (作用于所有已安装角色):
  status               查看所有服务状态
  start                启动所有服务
  stop                 停止所有服务
  restart              重启所有服务
  reload               重载 systemd 配置并重启所有服务

按角色管理:
  server status        查看服务端状态
  server start         启动服务端
  server stop          停止服务端
  server restart       重启服务端
  server info          查看面板地址和账号
  server password      修改管理员密码
  server log           查看服务端日志
  server log -f        实时跟踪服务端日志

  client status        查看客户端状态
  client start         启动客户端
  client stop          停止客户端
  client restart       重启客户端
  client info          查看客户端信息
  client log           查看客户端日志
  client log -f        实时跟踪客户端日志

信息查看:
  info / panel         查看已安装角色的信息
  client               查看客户端信息 (快捷方式)
  config               查看配置文件路径
  log                  查看最近日志
  log -f               实时跟踪日志

卸载:
  uninstall            交互式卸载
  uninstall server     仅卸载服务端
  uninstall client     仅卸载客户端
  uninstall --purge    卸载并删除所有数据
  uninstall server -y  静默卸载服务端 (不询问确认)

在线更新:
  update               更新所有已安装组件
  update server        仅更新服务端
  update client        仅更新客户端
  update --check       仅检查是否有新版本

覆盖安装 (保留配置，替换程序):
  reinstall            覆盖安装所有已安装组件
  reinstall server     仅覆盖安装服务端
  reinstall client     仅覆盖安装客户端
  install --overwrite  同上 (reinstall 的别名)

其他:
  version              查看版本信息
  menu                 打开交互菜单
  help                 显示本帮助

示例:
  qor status
  qor server restart
  qor client info
  qor uninstall client

)";

// Compares whole words by content and case, so "Status" does not match "status".
bool isAny(const std::string& word, std::initializer_list<const char*> options) {
  for (const char* o : options)
    if (word == o) return true;
  return false;
}

}  // namespace

// Runs detection anew on each call, so a caller sees an installation changed since the last one.
cli::Env env() { return cli::Detect(); }

// Any role other than "server" maps to the client unit, so callers must pass one of the two role
// words.
std::string serviceForRole(const std::string& role) {
  return role == "server" ? std::string(cli::kServerService) : std::string(cli::kClientService);
}

std::string roleLabel(const std::string& role) { return role == "server" ? "服务端" : "客户端"; }

// The text goes in as an argument, not as the format, so braces added to it would print literally.
void showHelp() { fmt::print("{}", kHelp); }

void showRoleHelp(const std::string& role) {
  fmt::print(
      "\nqor {} 子命令:\n\n  status    查看服务状态\n  start     启动服务\n  stop      停止服务\n"
      "  restart   重启服务\n  info      查看信息\n  log       查看日志\n  log -f    实时跟踪日志\n"
      "  config    配置文件路径\n",
      role);
  // Printed between the shared rows and the closing blank line, so the password row comes last and
  // only for the server.
  if (role == "server") fmt::print("  password  修改管理员密码\n");
  fmt::print("\n");
}

void showVersion() {
  fmt::print("QOR 防火墙管理工具\n");
  fmt::print("  版本: {}\n", cli::Version);
  fmt::print("  Build: {}\n", cli::Build);
  if (cli::IsUnembeddedVersion())
    fmt::print("  ⚠️  警告: 未检测到编译注入的版本信息，请使用构建脚本重新编译以写入版本号\n");
}

// Last stop of runCommand: "0" ends silently, and any other word is reported on standard output.
// Both return 0, so a script cannot detect a mistyped command by its exit status.
int handleLegacyShortcut(const std::string& word) {
  if (word == "0") return 0;
  fmt::print("未知命令: {}\n运行 qor help 查看帮助\n", word);
  return 0;
}

// Tests run from top to bottom and the first match wins. The form "return f(), 0" runs a void
// command and then yields 0.
int runCommand(const std::string& word, const Words& rest) {
  if (isAny(word, {"menu", "1"})) return showMenu();
  if (isAny(word, {"help", "-h", "--help", "?"})) return showHelp(), 0;
  if (isAny(word, {"version", "-v"})) return showVersion(), 0;
  if (isAny(word, {"status", "3"})) return cmdStatusAll(), 0;
  if (isAny(word, {"start", "2"})) return cmdStartAll(), 0;
  if (isAny(word, {"stop", "8"})) return cmdStopAll(), 0;
  if (isAny(word, {"restart", "9"})) return cmdRestartAll(), 0;
  if (word == "reload") return cmdReload(), 0;
  if (isAny(word, {"log", "logs", "10"})) {
    // Only the word right after log counts: "log -f" follows, while "log x -f" prints the last 50
    // lines.
    if (!rest.empty() && rest[0] == "-f") cmdLogFollow("");
    else cmdLogAll(50);
    return 0;
  }
  if (isAny(word, {"info", "panel", "4"})) return cmdInfoAll(), 0;
  if (isAny(word, {"config", "11"})) return cmdConfig(), 0;
  if (isAny(word, {"password", "5"})) return cmdPassword(), 0;
  if (word == "client") {
    // Bare "client" prints its information without the role check, whereas bare "server" goes on
    // to the role menu.
    if (rest.empty()) return cmdClientInfo(), 0;
    return runRoleCommand("client", rest);
  }
  if (word == "server") return runRoleCommand("server", rest);
  if (word == "update" || word == "7") return cmdUpdate(rest);
  if (word == "6") return cmdUpdate({});
  // "install" is the same command as "reinstall"; a following --overwrite stays in rest and
  // reaches cmdReinstall.
  if (isAny(word, {"reinstall", "install"})) return cmdReinstall(rest);
  if (isAny(word, {"uninstall", "12"})) return cmdUninstall(rest);
  return handleLegacyShortcut(word);
}

// The role check comes first, so even "qor server help" answers only that the server is absent
// when it is not installed.
int runRoleCommand(const std::string& role, const Words& rest) {
  cli::Env e = env();
  if (role == "server" && !e.HasServer) return fmt::print("未检测到 QOR 服务端安装\n"), 0;
  if (role == "client" && !e.HasClient) return fmt::print("未检测到 QOR 客户端安装\n"), 0;
  if (rest.empty()) return showRoleMenu(role);

  const std::string unit = serviceForRole(role);
  // Valid only after the empty check above; the reference points into rest, which outlives this
  // call.
  const std::string& sub = rest[0];
  if (isAny(sub, {"status", "3"})) {
    cmdServiceStatus(unit, roleLabel(role));
  } else if (isAny(sub, {"start", "2"})) {
    cmdServiceStart(unit);
  } else if (isAny(sub, {"stop", "8"})) {
    cmdServiceStop(unit);
  } else if (isAny(sub, {"restart", "9"})) {
    cmdServiceRestart(unit);
  } else if (isAny(sub, {"info", "panel", "4"})) {
    if (role == "server") cmdServerInfo();
    else cmdClientInfo();
  } else if (isAny(sub, {"log", "logs", "10"})) {
    // Here rest[0] is the log word itself, so the flag sits at index 1: "qor server log -f"
    // arrives as {"log", "-f"}.
    if (rest.size() > 1 && rest[1] == "-f") cmdLogFollow(unit);
    else cmdServiceLog(unit, 50);
  } else if (isAny(sub, {"config", "11"})) {
    cmdRoleConfig(role);
  } else if (isAny(sub, {"password", "5"})) {
    if (role == "server") cmdPassword();
    else fmt::print("仅服务端支持修改管理密码\n");
  } else if (isAny(sub, {"help", "-h", "--help"})) {
    showRoleHelp(role);
  } else {
    // Top-level numbers without a role meaning, such as 6 or 12, land here too. The role help
    // follows the message and the status is still 0.
    fmt::print("未知命令: qor {} {}\n", role, sub);
    showRoleHelp(role);
  }
  return 0;
}

}  // namespace qor::cmd
