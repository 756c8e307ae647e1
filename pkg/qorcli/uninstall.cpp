/*
 * Takes installed roles off the host and reports progress line by line. Uninstall resolves the
 * role, asks for confirmation, removes units, then firewall and nginx traces of the client, and
 * only afterwards the record, the command and the installation directory. That order matters: the
 * cleaning steps read client.yaml from the directory that a purge deletes. What the two roles
 * share goes only when neither is left. Deleting the directory passes its own checks first, since
 * its path comes from the environment record.
 */
#include "pkg/qorcli/uninstall.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>

#include "pkg/common/chain.h"
#include "pkg/qorcli/config.h"
#include "pkg/qorcli/process.h"
#include "pkg/qorcli/service.h"
#include "pkg/qorcli/terminal.h"
#include "pkg/qorcli/text.h"

namespace qor::cli {

namespace {

namespace fs = std::filesystem;

// Only the exact value "1" counts; "true" or an empty value still leads to the question.
bool nonInteractive() {
  const char* v = std::getenv("QOR_NONINTERACTIVE");
  return v && std::string_view(v) == "1";
}

// Folders of the system itself, never an installation folder to delete.
constexpr std::string_view kSystemFolders[] = {
    "/",          "/bin",       "/boot",      "/dev",         "/etc",        "/home",      "/lib",
    "/lib32",     "/lib64",     "/libx32",    "/lost+found",  "/media",      "/mnt",       "/opt",
    "/proc",      "/root",      "/run",       "/sbin",        "/snap",       "/srv",       "/sys",
    "/tmp",       "/usr",       "/var",       "/usr/bin",     "/usr/sbin",   "/usr/lib",   "/usr/lib64",
    "/usr/local", "/usr/share", "/usr/src",   "/usr/include", "/usr/libexec", "/usr/local/bin",
    "/usr/local/sbin", "/usr/local/lib", "/var/lib", "/var/log", "/var/cache", "/var/tmp", "/var/spool",
    "/var/www",   "/var/opt",   "/var/mail",  "/var/backups", "/var/run",    "/var/lock",  "/etc/systemd",
    "/etc/nginx", "/etc/systemd/system",
};

// The files by which a folder is recognised as a QOR installation.
constexpr std::string_view kInstalledFiles[] = {"qor-server", "qor-client", "server.yaml", "client.yaml"};

// The reason a folder must not be deleted as the installation folder, or
// "" when it may be.
std::string systemFolderReason(const fs::path& dir) {
  // The comparison is exact, so the path must arrive normalised and without a trailing slash.
  // "/opt" is refused while "/opt/qor" passes.
  const std::string d = dir.string();
  for (std::string_view f : kSystemFolders)
    if (d == f) return "是系统目录";
  // Here everything below the folder is refused as well, unlike the list above, where only the
  // folder itself is.
  for (std::string_view f : {"/proc/", "/sys/", "/dev/", "/boot/", "/bin/", "/sbin/", "/lib/", "/lib64/"})
    if (d.starts_with(f)) return "位于系统目录中";
  // Home directories can be anywhere, so they are taken from the user database. Only the home
  // itself is refused: "/home/a" is, "/home/a/qor" is not.
  setpwent();
  std::string home;
  while (passwd* pw = getpwent()) {
    if (pw->pw_dir && d == fs::path(pw->pw_dir).lexically_normal().string()) {
      home = std::string("是用户 ") + pw->pw_name + " 的主目录";
      break;
    }
  }
  endpwent();
  return home;
}

// Deletes the installation folder with everything in it, provided it is one:
// an absolute path that holds this system's files and is none of the
// system's own folders (a damaged or edited record must not wipe the host).
Status removeInstallDir(const std::string& dir) {
  fs::path p(dir);
  if (!p.is_absolute()) return Fail("不是绝对路径");
  p = p.lexically_normal();
  // "/opt/x/../qor/" normalises to "/opt/qor/", whose file name is empty; the parent path drops
  // the slash so that the exact comparisons work. "/" has no relative part and stays as it is, to
  // be refused below.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  std::error_code ec;
  // Symbolic links are resolved so that an innocent-looking name leading to a system folder is
  // refused too; both spellings are checked.
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) real = p;
  for (const fs::path& candidate : {p, real}) {
    std::string reason = systemFolderReason(candidate);
    if (!reason.empty()) return Fail(reason);
  }
  struct stat st;
  if (::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("不是目录");
  bool ours = false;
  // One of the known files is enough, as a host may have just one role installed.
  for (std::string_view name : kInstalledFiles) ours = ours || ::lstat((real / name).c_str(), &st) == 0;
  if (!ours) return Fail("其中没有 QOR 的文件 (qor-server、qor-client、server.yaml、client.yaml)");
  fs::remove_all(p, ec);
  if (ec) return Fail("删除失败: " + ec.message());
  return {};
}

// client.yaml in home, as far as it can be read; "" otherwise.
std::string clientYAML(const std::string& home) {
  // A missing or unreadable file looks like an empty one, so callers carry on with their defaults.
  auto text = ReadConfigFile(joinPath(home, "client.yaml"));
  return text ? *text : std::string();
}

// A text setting of client.yaml (section.key), or fallback when it is absent
// or the file cannot be read as YAML.
std::string clientSetting(const std::string& text, const char* section, const char* key, std::string fallback) {
  // Empty text loads as a null node, which is no map, and so reaches the fallback just as a parse
  // error does. A blank value is treated as absent.
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsMap() && root[section].IsMap() && root[section][key].IsScalar()) {
      std::string v(TrimSpace(root[section][key].Scalar()));
      if (!v.empty()) return v;
    }
  } catch (const YAML::Exception&) {
  }
  return fallback;
}

// The iptables programs whose tables hold the agent's chains: the agent may
// use either backend (nft or legacy), so each one installed is asked; where
// neither backend's own programs exist, plain `iptables`. Looking changes
// nothing (iptables-legacy-save lists only tables that exist).
std::vector<std::string> iptablesHolding(const std::string& chain) {
  std::vector<std::string> out;
  bool asked = false;
  for (const std::string backend : {"iptables-nft", "iptables-legacy"}) {
    auto saved = RunProcess({backend + "-save"}, {.out = Stream::Capture, .err = Stream::Discard});
    if (!saved) continue;
    asked = true;
    const std::string& text = saved->output;
    // iptables-save declares a chain as ":QOR - [0:0]" at the start of a line. The leading newline
    // and colon skip rules that merely mention the chain, and the trailing space keeps "QOR" from
    // matching "QOR2".
    if (text.find("\n:" + chain + " ") != std::string::npos || text.find("\n:" + chain + "_NAT ") != std::string::npos)
      out.push_back(backend);
  }
  // Plain iptables is a guess for when no backend could be run. If one ran and showed no such
  // chain, the list stays as it is, possibly empty, and the caller then runs no iptables command.
  if (!asked) out.push_back("iptables");
  return out;
}

}  // namespace

Error ErrUninstallCancelled() { return Error{"uninstall cancelled", ErrorKind::Cancelled}; }

// Scans lines instead of parsing YAML, so a file that is broken elsewhere still gives its name.
// Indentation and section are ignored, and the last non-empty value wins: `  chain_name: "EDGE"`
// gives EDGE, while a line starting with # does not match.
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

// The results of stop and disable are ignored so that a unit already stopped or gone does not hold
// up the rest. Both run while the unit file still exists; Uninstall makes systemd reload its units
// once at the end.
void uninstallService(const std::string& unit) {
  fmt::print("⏹ 停止服务 {} ...\n", unit);
  (void)RunSystemctl({"stop", unit});
  (void)RunSystemctl({"disable", unit});
  const std::string path = unitFilePath(unit);
  if (::unlink(path.c_str()) == 0) fmt::print("✅ 已删除 {}\n", path);
  else fmt::print("ℹ️  服务文件不存在: {}\n", path);
}

void cleanIPTables(const std::string& home) {
  const std::string chain = chainName(clientYAML(home));
  // The name goes into flush and delete commands, so a built-in one such as INPUT would empty the
  // host's own rules.
  if (!common::ValidChainName(chain)) {
    fmt::print("❌ client.yaml 中的 chain_name 无效: {} (只允许字母、数字、_ 和 -，最多 {} 个字符，且不能是内置链)，"
               "未清理 iptables 规则\n",
               chain, common::kMaxChainName);
    return;
  }
  const std::string nat = chain + "_NAT";
  fmt::print("🧹 清理 iptables 规则 (链: {}) ...\n", chain);
  for (const std::string& iptables : iptablesHolding(chain)) {
    // iptables refuses to delete a chain that is still referenced or still has rules, hence jump
    // first, then flush, then delete.
    RunQuiet({iptables, "-D", "INPUT", "-j", chain});
    RunQuiet({iptables, "-F", chain});
    RunQuiet({iptables, "-X", chain});
    // The nat table needs the same order; its jump sits in PREROUTING.
    RunQuiet({iptables, "-t", "nat", "-D", "PREROUTING", "-j", nat});
    RunQuiet({iptables, "-t", "nat", "-F", nat});
    RunQuiet({iptables, "-t", "nat", "-X", nat});
  }
  // The sets can go only once no rule refers to them.
  for (const char* suffix : {"_block", "_allow", "_block_new", "_allow_new"})
    RunQuiet({"ipset", "destroy", chain + suffix});
  fmt::print("✅ iptables 规则已清理\n");
}

void cleanNginx(const std::string& home) {
  const std::string text = clientYAML(home);
  const std::string files[] = {
      joinPath(clientSetting(text, "nginx", "conf_dir", "/etc/nginx/conf.d"), "qor.conf"),
      joinPath(clientSetting(text, "nginx", "snippet_dir", "/etc/nginx/snippets"), "qor-server.conf"),
  };
  bool removed = false;
  for (const std::string& path : files) {
    struct stat st;
    // A relative path would depend on the current directory, so it is skipped. lstat looks at a
    // symbolic link itself, which unlink then removes without touching its target.
    if (!path.starts_with("/") || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      fmt::print("✅ 已删除 {}\n", path);
      removed = true;
    } else {
      fmt::print("⚠️  删除 {} 失败: {}\n", path, std::strerror(errno));
    }
  }
  // With nothing removed the configuration is unchanged and needs no reload.
  if (!removed) return;
  // pidof exits non-zero when no such process exists, and a reload signal needs a running nginx.
  auto running = RunProcess({"pidof", "nginx"}, {.in = Stream::Discard, .out = Stream::Discard, .err = Stream::Discard});
  if (!running || !running->ok()) return;
  // The agent's own reload command, as words (never through a shell).
  std::vector<std::string> reload = Fields(clientSetting(text, "nginx", "reload", "nginx -s reload"));
  // Checked as the agent checks: its reload command with "-s reload" read
  // as "-t", so that the same nginx and configuration are checked.
  std::vector<std::string> check = {"nginx", "-t"};
  // Writing the bound as i + 1 keeps the look-ahead in range, also for a one-word command. Without
  // the pair, as in "systemctl reload nginx", the check stays plain "nginx -t".
  for (size_t i = 0; i + 1 < reload.size(); ++i) {
    if (reload[i] == "-s" && reload[i + 1] == "reload") {
      check = reload;
      // For "nginx -c /x.conf -s reload", i is 3: word 4 is erased and word 3 becomes "-t", giving
      // "nginx -c /x.conf -t".
      check.erase(check.begin() + static_cast<long>(i) + 1);
      check[i] = "-t";
      break;
    }
  }
  auto checked = RunProcess(check, {.in = Stream::Discard, .out = Stream::Discard, .err = Stream::Discard});
  // A server block may still include the removed snippet, which makes the check fail. Skipping the
  // reload leaves the running nginx on the configuration it already has.
  if (!checked || !checked->ok()) {
    fmt::print("⚠️  nginx 配置检查未通过，未重载 nginx: 请删除 server 块中对 {} 的 include 后执行 nginx -s reload\n",
               files[1]);
    return;
  }
  auto reloaded = RunProcess(reload, {.in = Stream::Discard, .out = Stream::Discard, .err = Stream::Discard});
  if (reloaded && reloaded->ok()) fmt::print("🔄 已重载 nginx\n");
  else fmt::print("⚠️  重载 nginx 失败\n");
}

void updateInstallConf(const Env& env, bool keepServer, bool keepClient) {
  if (!keepServer && !keepClient) {
    ::unlink(std::string(kInstallConfPath).c_str());
    fmt::print("✅ 已删除安装记录\n");
    return;
  }
  // At least one role is kept here, so the last branch means the client alone.
  const std::string role = keepServer && keepClient ? "both" : keepServer ? "server" : "client";
  if (auto st = SaveInstallConf(env.Home, role); !st) fmt::print("⚠️  更新安装记录失败: {}\n", st.error().message);
  else fmt::print("ℹ️  已更新安装记录，当前角色: {}\n", RoleNameCN(role));
}

// Only looks and prints; service states are asked from systemd at this moment.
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
  // An unknown installed role widens to "all", so that leftovers of either role are tried.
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
    // ReadLine has trimmed the answer, but it must still be exactly "yes". "y", "YES" and the
    // empty text from an ended input all cancel, before anything has been changed.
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
    cleanNginx(env.Home);
  }

  // A role is kept when it is installed and not selected. With both installed and role "client",
  // keepServer is true and keepClient false: the record becomes "server", and the command and
  // directory stay.
  const bool keepServer = env.HasServer && !removeServer;
  const bool keepClient = env.HasClient && !removeClient;
  updateInstallConf(env, keepServer, keepClient);
  const bool roleLeft = keepServer || keepClient;

  if (removeCommand) {
    if (!roleLeft) {
      if (::unlink(std::string(kCommandPath).c_str()) == 0) fmt::print("✅ 已删除 {}\n", kCommandPath);
      // The installation directory can hold the program as well; it goes here even without a
      // purge.
      const std::string own = joinPath(env.Home, "qor");
      if (::unlink(own.c_str()) == 0) fmt::print("✅ 已删除 {}\n", own);
    } else {
      fmt::print("ℹ️  保留 qor 管理命令（另一角色仍在使用）\n");
    }
  }

  if (purge) {
    if (!roleLeft) {
      // A refusal is printed and does not stop the steps after it.
      if (auto st = removeInstallDir(env.Home); !st)
        fmt::print("⚠️  拒绝删除安装目录 {}: {}\n", env.Home, st.error().message);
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
