/*
 * Turns the words typed after update, reinstall and uninstall into calls to the cli functions, and
 * their results into exit statuses. Words are read to the end before anything is changed, so an
 * unknown word given to update or reinstall prints the usage and leaves the host alone. Uninstall
 * without words asks on a choice screen instead. The handlers share no state; each takes a new
 * description of the host from env().
 */
#include <fmt/core.h>

#include <cstdlib>
#include <string_view>

#include "cmd/qor/commands.h"
#include "pkg/qorcli/reinstall.h"
#include "pkg/qorcli/terminal.h"
#include "pkg/qorcli/uninstall.h"
#include "pkg/qorcli/updater.h"

namespace qor::cmd {

int cmdUpdate(const Words& words) {
  bool checkOnly = false;
  // Stays empty unless a role is named, which asks for everything installed, the tool included.
  std::string role;
  for (const std::string& w : words) {
    if (w == "--check" || w == "-c") {
      checkOnly = true;
    } else if (w == "server" || w == "client") {
      role = w;
    } else {
      fmt::print("未知选项: {}\n", w);
      fmt::print("用法: qor update [server|client] [--check]\n");
      return 0;
    }
  }
  if (auto r = cli::RunUpdate(env(), role, checkOnly); !r) {
    fmt::print("更新失败: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

int cmdReinstall(const Words& words) {
  std::string role = "all";
  for (const std::string& w : words) {
    // Accepted and dropped, because the install --overwrite form means this same operation.
    if (w == "--overwrite" || w == "-o") continue;
    if (w == "all" || w == "server" || w == "client") {
      role = w;
      continue;
    }
    fmt::print("未知选项: {}\n", w);
    fmt::print("用法: qor reinstall [server|client|all]\n");
    fmt::print("      qor install --overwrite [server|client|all]\n");
    return 0;
  }
  if (auto r = cli::RunReinstall(env(), role); !r) {
    fmt::print("覆盖安装失败: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

int cmdUninstall(const Words& words) {
  const char* ni = std::getenv("QOR_NONINTERACTIVE");
  bool assumeYes = ni && std::string_view(ni) == "1";
  bool purge = false;
  std::string role = "auto";
  for (const std::string& w : words) {
    // The last role given wins. Unknown words are ignored here.
    if (w == "server" || w == "client" || w == "all") role = w;
    else if (w == "--purge" || w == "-p") purge = true;
    else if (w == "-y" || w == "--yes") assumeYes = true;
  }
  const cli::Env e = env();
  if (words.empty()) {
    cli::ShowUninstallPreview(e);
    fmt::print("\n卸载选项:\n");
    fmt::print("  1  卸载全部（保留数据）\n");
    fmt::print("  2  卸载全部并删除数据 (--purge)\n");
    if (e.HasServer) fmt::print("  3  仅卸载服务端\n");
    if (e.HasClient) fmt::print("  4  仅卸载客户端\n");
    fmt::print("  0  取消\n");
    const std::string answer = cli::ReadLine("请选择: ");
    if (answer == "1") {
      role = "auto";
    } else if (answer == "2") {
      purge = true;
      role = "auto";
    } else if (answer == "3") {
      // The entry is hidden without this role, but 3 can still be typed.
      if (!e.HasServer) {
        fmt::print("未安装服务端\n");
        return 1;
      }
      role = "server";
    } else if (answer == "4") {
      if (!e.HasClient) {
        fmt::print("未安装客户端\n");
        return 1;
      }
      role = "client";
    } else if (answer.empty() || answer == "0") {
      fmt::print("已取消\n");
      return 1;
    } else {
      fmt::print("无效选项\n");
      return 1;
    }
  }
  // A refused confirmation also ends here with status 1; no message is added.
  if (auto r = cli::Uninstall(e, role, purge, true, assumeYes); !r) return 1;
  return 0;
}

}  // namespace qor::cmd
