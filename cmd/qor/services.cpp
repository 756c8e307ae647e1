/*
 * Prints the service screens of the tool and carries out start, stop, restart and log requests
 * through the cli layer. The functions for all services ask env() which roles are installed and
 * pass each unit to a single-unit function, so wording and failure detail are kept in one place.
 * Outcomes are printed, not returned, so a caller cannot tell from here whether a request
 * succeeded.
 */
#include <fmt/core.h>

#include "cmd/qor/commands.h"
#include "pkg/qorcli/service.h"
#include "pkg/qorcli/text.h"
#include "pkg/qorcli/update.h"
#include "pkg/qorcli/version.h"

namespace qor::cmd {

namespace {

const std::string kRule34(34, '=');

// Skips an empty detail, so a failure without a known reason does not end in a blank line.
void printDetail(const std::string& detail) {
  if (!detail.empty()) fmt::print("{}\n", detail);
}

// The new-version line of the status screen; silent on any failure.
void printUpdateHint() {
  auto check = cli::CheckUpdate();
  // An empty result means the check failed, so it has to be tested before available is read.
  if (!check || !check->available) return;
  fmt::print("  📦 有新版本可用: {} (build {})，运行 qor update 更新\n", check->manifest.Version,
             check->manifest.Build);
}

}  // namespace

void printServiceStatus(const std::string& unit, const std::string& label) {
  std::string state = cli::ServiceStatus(unit);
  const char* icon = state == "active" ? "✅" : "❌";
  fmt::print("  {} [{}] {:<12} {}\n", icon, label, unit, state);
  // The reason is looked up for these two states only; an inactive unit gets the cross but no
  // explanation.
  if (state != "failed" && state != "not-found") return;
  std::string detail = cli::ServiceFailureDetail(unit);
  if (detail.empty()) return;
  fmt::print("  原因:\n");
  for (const std::string& line : cli::Split(detail, '\n')) fmt::print("    {}\n", line);
}

void cmdStatusAll() {
  cli::Env e = env();
  fmt::print("========== QOR 服务状态 ==========\n");
  fmt::print("  版本: {}\n", cli::VersionString());
  if (e.HasServer) printServiceStatus(e.ServerService(), "服务端");
  if (e.HasClient) printServiceStatus(e.ClientService(), "客户端");
  // With nothing installed the update server is not contacted at all.
  if (e.HasServer || e.HasClient) printUpdateHint();
  else fmt::print("  未检测到 QOR 安装\n");
  fmt::print("{}\n", kRule34);
}

void cmdServiceStatus(const std::string& unit, const std::string& label) {
  fmt::print("========== QOR {}状态 ==========\n", label);
  printServiceStatus(unit, label);
  fmt::print("{}\n", kRule34);
}

void cmdServiceStart(const std::string& unit) {
  cli::ServiceResult r = cli::StartService(unit);
  if (r.ok) return fmt::print("✅ {} 已启动 ({})\n", unit, r.state);
  fmt::print("❌ 启动 {} 失败 (状态: {})\n", unit, r.state);
  printDetail(r.detail);
}

void cmdServiceStop(const std::string& unit) {
  cli::ServiceResult r = cli::StopService(unit);
  if (r.ok) return fmt::print("⏹ {} 已停止 ({})\n", unit, r.state);
  fmt::print("停止 {} 失败 (状态: {})\n", unit, r.state);
  printDetail(r.detail);
}

void cmdServiceRestart(const std::string& unit) {
  cli::ServiceResult r = cli::RestartService(unit);
  if (r.ok) return fmt::print("🔄 {} 已重启 ({})\n", unit, r.state);
  fmt::print("❌ 重启 {} 失败 (状态: {})\n", unit, r.state);
  printDetail(r.detail);
}

void cmdStartAll() {
  cli::Env e = env();
  if (!e.HasServer && !e.HasClient) return fmt::print("未检测到 QOR 安装\n");
  // The agent starts before the server.
  if (e.HasClient) cmdServiceStart(e.ClientService());
  if (e.HasServer) cmdServiceStart(e.ServerService());
}

void cmdStopAll() {
  // With nothing installed the list is empty and nothing is printed, unlike cmdStartAll, which
  // says so. cmdRestartAll behaves the same way.
  for (const std::string& unit : env().Services()) cmdServiceStop(unit);
}

void cmdRestartAll() {
  for (const std::string& unit : env().Services()) cmdServiceRestart(unit);
}

// systemd must reread the unit files before the restarts, or the services would come up with the
// old definitions. The result is ignored, so the restarts go ahead even if it fails.
void cmdReload() {
  (void)cli::RunSystemctl({"daemon-reload"});
  cmdRestartAll();
}

void cmdServiceLog(const std::string& unit, int lines) {
  fmt::print("\n----- {} 最近 {} 行 -----\n", unit, lines);
  cli::TailLog(unit, lines);
}

void cmdLogAll(int lines) {
  std::vector<std::string> units = env().Services();
  if (units.empty()) return fmt::print("未检测到 QOR 安装\n");
  for (const std::string& unit : units) cmdServiceLog(unit, lines);
}

void cmdLogFollow(const std::string& unit) {
  // An empty unit means the user named none. The sole installed service is then followed, while
  // two are ambiguous and get a hint.
  std::string target = unit;
  if (target.empty()) {
    std::vector<std::string> units = env().Services();
    if (units.empty()) return fmt::print("未检测到 QOR 安装\n");
    if (units.size() > 1) return fmt::print("双角色安装请指定: qor server log -f  或  qor client log -f\n");
    target = units.front();
  }
  fmt::print("跟踪 {} 日志 (Ctrl+C 退出)\n", target);
  cli::FollowLog(target);
}

}  // namespace qor::cmd
