#include "pkg/qorcli/updater.h"

#include <fmt/core.h>

#include "pkg/qorcli/update.h"
#include "pkg/qorcli/version.h"

namespace qor::cli {

Status RunUpdate(const Env& env, const std::string& role, bool checkOnly) {
  (void)role;
  if (!env.HasServer && !env.HasClient) return Fail("未检测到 QOR 安装，无法更新");
  fmt::print("更新源: {}\n", UpdateBaseURL());
  if (IsUnembeddedVersion()) fmt::print("⚠️  警告: 当前二进制可能未通过编译注入版本号，更新检测可能不准确\n");
  auto check = CheckUpdate();
  if (!check) return std::unexpected(check.error());
  const bool available = check->available;
  fmt::print("本地: {} (build {})\n", Version, displayBuild(Build));
  fmt::print("远程: {} (build {})\n", check->manifest.Version, displayBuild(check->manifest.Build));
  if (checkOnly) {
    fmt::print("{}\n", available ? "有可用更新" : "已是最新版本");
    return {};
  }
  if (!available) {
    fmt::print("✅ 已是最新版本\n");
    return {};
  }
  // Installing the new programs is not part of this build yet.
  return Fail("此版本暂不支持自动安装新版本");
}

}  // namespace qor::cli
