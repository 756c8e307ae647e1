#include <fmt/core.h>

#include "cmd/qor/commands.h"
#include "pkg/qorcli/updater.h"

namespace qor::cmd {

int cmdUpdate(const Words& words) {
  bool checkOnly = false;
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

int cmdReinstall(const Words&) {
  fmt::print("覆盖安装失败: 此版本暂不支持覆盖安装\n");
  return 1;
}

int cmdUninstall(const Words&) {
  fmt::print("此版本暂不支持卸载\n");
  return 1;
}

}  // namespace qor::cmd
