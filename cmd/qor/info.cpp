/*
 * Prints the information screens and configuration paths, and changes the administrator password
 * in server.yaml. The commands take a fresh cli::Env from env(), test HasServer or HasClient, and
 * build file paths from e.Home. They return nothing: a refusal is a printed line, so callers
 * cannot tell it from success. cmdInfoAll reuses the two single-role screens, which detect the
 * installation again for themselves.
 */
#include <fmt/core.h>

#include "cmd/qor/commands.h"
#include "pkg/qorcli/config.h"
#include "pkg/qorcli/service.h"
#include "pkg/qorcli/terminal.h"

namespace qor::cmd {

namespace {
// As wide as the panel title on a terminal: 10 + 1 + 3 + 1 + 8 + 1 + 10 = 34, a Chinese character
// taking two columns. The client title has one character more, hence 36.
const std::string kRule34(34, '=');
const std::string kRule36(36, '=');
}  // namespace

void cmdServerInfo() {
  cli::Env e = env();
  if (!e.HasServer) return fmt::print("未检测到 QOR 服务端\n");
  std::string path = cli::joinPath(e.Home, "server.yaml");
  auto cfg = cli::LoadServerConfig(path);
  if (!cfg) return fmt::print("无法读取配置: {}\n", path);
  std::string ip = cli::GetLocalIP();
  // Port 0 counts as unset and is shown as 33022; 8443 is shown as it is.
  int port = cfg->Port == 0 ? 33022 : cfg->Port;
  fmt::print("========== QOR 面板信息 ==========\n");
  fmt::print("  管理地址: http://{}:{}/admin/\n", ip, port);
  fmt::print("  外网地址: http://<你的IP>:{}/admin/\n", port);
  fmt::print("  用户名:   {}\n", cfg->AdminUser);
  fmt::print("  配置文件: {}\n", path);
  fmt::print("  数据目录: {}\n", cli::joinPath(e.Home, "data"));
  fmt::print("  服务状态: {}\n", cli::ServiceStatus(e.ServerService()));
  fmt::print("{}\n", kRule34);
}

void cmdClientInfo() {
  cli::Env e = env();
  if (!e.HasClient) return fmt::print("未检测到 QOR 客户端\n");
  std::string path = cli::joinPath(e.Home, "client.yaml");
  auto cfg = cli::LoadClientConfig(path);
  if (!cfg) return fmt::print("无法读取配置: {}\n", path);
  fmt::print("========== QOR 客户端信息 ==========\n");
  fmt::print("  服务端地址: {}\n", cfg->ServerURL);
  fmt::print("  客户端 ID:  {}\n", cfg->ClientID);
  fmt::print("  客户端名称: {}\n", cfg->ClientName);
  fmt::print("  配置文件:   {}\n", path);
  fmt::print("  服务状态:   {}\n", cli::ServiceStatus(e.ClientService()));
  fmt::print("{}\n", kRule36);
}

void cmdInfoAll() {
  cli::Env e = env();
  if (!e.HasServer && !e.HasClient) return fmt::print("未检测到 QOR 安装\n");
  if (e.HasServer) cmdServerInfo();
  if (e.HasClient) {
    // The blank line separates two screens, so a client on its own starts without one.
    if (e.HasServer) fmt::print("\n");
    cmdClientInfo();
  }
}

void cmdConfig() {
  cli::Env e = env();
  fmt::print("========== QOR 配置文件 ==========\n");
  if (e.HasServer) fmt::print("  服务端: {}\n", cli::joinPath(e.Home, "server.yaml"));
  if (e.HasClient) fmt::print("  客户端: {}\n", cli::joinPath(e.Home, "client.yaml"));
  fmt::print("  安装目录: {}\n", e.Home);
  fmt::print("  安装记录: {}\n", cli::kInstallConfPath);
  fmt::print("  当前角色: {}\n", cli::RoleNameCN(e.Role));
  fmt::print("{}\n", kRule34);
}

void cmdRoleConfig(const std::string& role) {
  cli::Env e = env();
  fmt::print("========== QOR {}配置 ==========\n", roleLabel(role));
  // When the component is not installed, the title is followed directly by the closing rule.
  if (role == "server" && e.HasServer) fmt::print("  {}\n", cli::joinPath(e.Home, "server.yaml"));
  if (role == "client" && e.HasClient) fmt::print("  {}\n", cli::joinPath(e.Home, "client.yaml"));
  fmt::print("{}\n", kRule34);
}

void cmdPassword() {
  cli::Env e = env();
  if (!e.HasServer) return fmt::print("未检测到 QOR 服务端\n");
  std::string path = cli::joinPath(e.Home, "server.yaml");
  fmt::print("修改管理员密码 (配置文件)\n");
  std::string password = cli::ReadSecretLine("请输入新密码: ");
  // size() counts bytes, so two Chinese characters of three bytes each reach the minimum. Both
  // length checks come before the second prompt, so a refused password is not asked for again.
  if (password.size() < 6) return fmt::print("密码至少6位\n");
  // The server hashes with bcrypt, which reads no more than 72 bytes; it
  // refuses a longer password when it creates the administrator.
  if (password.size() > cli::kMaxPasswordBytes) return fmt::print("密码最长72字节（中文每字3字节）\n");
  std::string again = cli::ReadSecretLine("请再次输入: ");
  if (again != password) return fmt::print("两次密码不一致\n");
  // A failed save returns here with its reason; the success lines need a save that reported no
  // error.
  if (auto saved = cli::SaveServerPassword(path, password); !saved)
    return fmt::print("保存失败: {}\n", saved.error().message);
  fmt::print("✅ 密码已更新到配置文件\n");
  fmt::print("⚠️  如已初始化数据库，请同时在管理后台修改或删除数据库后重启\n");
}

}  // namespace qor::cmd
