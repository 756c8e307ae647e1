#include "pkg/qorcli/uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <sstream>

#include "pkg/qorcli/service.h"
#include "pkg/qorcli/terminal.h"
#include "pkg/qorcli/text.h"

namespace qor::cli {

namespace {

namespace fs = std::filesystem;

bool nonInteractive() {
  const char* v = std::getenv("QOR_NONINTERACTIVE");
  return v && std::string_view(v) == "1";
}

// Deletes dir with everything in it. The file system root is refused: a
// damaged record naming "/" as the installation directory must not wipe the
// host.
Status removeTree(const std::string& dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) canonical = dir;
  if (canonical == canonical.root_path()) return Fail("拒绝删除 " + dir);
  fs::remove_all(dir, ec);
  if (ec) return Fail(ec.message());
  return {};
}

}  // namespace

Error ErrUninstallCancelled() { return Error{"uninstall cancelled", ErrorKind::Cancelled}; }

std::string chainName(std::string_view clientYAML) {
  std::string chain = "QOR";
  constexpr std::string_view key = "chain_name:";
  for (const std::string& raw : Split(clientYAML, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with(key)) continue;
    std::string_view value = TrimSpace(line.substr(key.size()));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (!value.empty()) chain = std::string(value);
  }
  return chain;
}

void uninstallService(const std::string& unit) {
  fmt::print("⏹ 停止服务 {} ...\n", unit);
  (void)RunSystemctl({"stop", unit});
  (void)RunSystemctl({"disable", unit});
  const std::string path = unitFilePath(unit);
  if (::unlink(path.c_str()) == 0) fmt::print("✅ 已删除 {}\n", path);
  else fmt::print("ℹ️  服务文件不存在: {}\n", path);
}

void cleanIPTables(const std::string& home) {
  std::string text;
  if (std::ifstream in{joinPath(home, "client.yaml"), std::ios::binary}) {
    std::stringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  const std::string chain = chainName(text);
  const std::string nat = chain + "_NAT";
  fmt::print("🧹 清理 iptables 规则 (链: {}) ...\n", chain);
  RunQuiet({"iptables", "-D", "INPUT", "-j", chain});
  RunQuiet({"iptables", "-F", chain});
  RunQuiet({"iptables", "-X", chain});
  RunQuiet({"iptables", "-t", "nat", "-D", "PREROUTING", "-j", nat});
  RunQuiet({"iptables", "-t", "nat", "-F", nat});
  RunQuiet({"iptables", "-t", "nat", "-X", nat});
  fmt::print("✅ iptables 规则已清理\n");
}

void updateInstallConf(const Env& env, bool keepServer, bool keepClient) {
  if (!keepServer && !keepClient) {
    ::unlink(std::string(kInstallConfPath).c_str());
    fmt::print("✅ 已删除安装记录\n");
    return;
  }
  const std::string role = keepServer && keepClient ? "both" : keepServer ? "server" : "client";
  if (auto st = SaveInstallConf(env.Home, role); !st) fmt::print("⚠️  更新安装记录失败: {}\n", st.error().message);
  else fmt::print("ℹ️  已更新安装记录，当前角色: {}\n", RoleNameCN(role));
}

void ShowUninstallPreview(const Env& env) {
  fmt::print("========== 卸载预览 ==========\n");
  fmt::print("安装目录: {}\n", env.Home);
  fmt::print("当前角色: {}\n", RoleNameCN(env.Role));
  if (env.HasServer) fmt::print("  [服务端] qor-server  ({})\n", ServiceStatus(env.ServerService()));
  if (env.HasClient) fmt::print("  [客户端] qor-client  ({})\n", ServiceStatus(env.ClientService()));
  if (fileExists(std::string(kCommandPath))) fmt::print("  [命令]   {}\n", kCommandPath);
  if (fileExists(std::string(kInstallConfPath))) fmt::print("  [配置]   {}\n", kInstallConfPath);
  fmt::print("{}\n", std::string(30, '='));
}

Status Uninstall(const Env& env, const std::string& rawRole, bool purge, bool removeCommand, bool assumeYes) {
  std::string role = rawRole;
  if (role.empty() || role == "auto") role = env.Role == "unknown" ? "all" : env.Role;
  if (role == "both") role = "all";

  fmt::print("========== QOR 卸载 ==========\n");
  fmt::print("安装目录: {}\n", env.Home);
  fmt::print("卸载范围: {}\n", RoleNameCN(role));
  if (purge) fmt::print("⚠️  将删除安装目录及所有数据\n");
  fmt::print("{}\n", std::string(30, '-'));

  if (!assumeYes && nonInteractive()) assumeYes = true;
  if (!assumeYes) {
    std::string answer = ReadLine(purge ? "确认卸载并删除所有数据? 输入 yes: " : "确认卸载? 输入 yes: ");
    if (answer != "yes") {
      fmt::print("已取消\n");
      return std::unexpected(ErrUninstallCancelled());
    }
  }

  const bool removeServer = role == "server" || role == "all";
  const bool removeClient = role == "client" || role == "all";
  if (removeServer) uninstallService(env.ServerService());
  if (removeClient) {
    uninstallService(env.ClientService());
    cleanIPTables(env.Home);
  }

  const bool keepServer = env.HasServer && !removeServer;
  const bool keepClient = env.HasClient && !removeClient;
  updateInstallConf(env, keepServer, keepClient);
  const bool roleLeft = keepServer || keepClient;

  if (removeCommand) {
    if (!roleLeft) {
      if (::unlink(std::string(kCommandPath).c_str()) == 0) fmt::print("✅ 已删除 {}\n", kCommandPath);
      const std::string own = joinPath(env.Home, "qor");
      if (::unlink(own.c_str()) == 0) fmt::print("✅ 已删除 {}\n", own);
    } else {
      fmt::print("ℹ️  保留 qor 管理命令（另一角色仍在使用）\n");
    }
  }

  if (purge) {
    if (!roleLeft) {
      if (auto st = removeTree(env.Home); !st) fmt::print("⚠️  删除目录失败: {}\n", st.error().message);
      else fmt::print("✅ 已删除安装目录: {}\n", env.Home);
      std::error_code ec;
      fs::remove_all(std::string(kInstallConfDir), ec);
      fmt::print("✅ 已删除 {}\n", kInstallConfDir);
    } else {
      fmt::print("⚠️  另一角色仍在使用，跳过删除安装目录\n");
    }
  } else {
    fmt::print("ℹ️  安装目录保留: {}\n", env.Home);
    fmt::print("   彻底删除请执行: qor uninstall --purge\n");
  }

  (void)RunSystemctl({"daemon-reload"});
  fmt::print("{}\n", std::string(30, '='));
  fmt::print("✅ 卸载完成\n");
  return {};
}

}  // namespace qor::cli
