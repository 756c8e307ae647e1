/*
 * Works out what is installed on this host and writes the record of it. Detect reads the record
 * for the installation directory, looks there and among the systemd units for signs of each role,
 * and lets resolveRole combine the findings with the recorded roles. SaveInstallConf goes the
 * other way and turns a directory and a role word into the record's text. The small role list
 * functions take and return lists by value and keep no state.
 */
#include "pkg/qorcli/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/qorcli/config.h"
#include "pkg/qorcli/service.h"
#include "pkg/qorcli/text.h"

namespace qor::cli {

std::vector<std::string> Env::Services() const {
  std::vector<std::string> out;
  if (HasServer) out.push_back(ServerService());
  if (HasClient) out.push_back(ClientService());
  return out;
}

// "/qor" and "/qor/" joined to "x" both give "/qor/x"; an empty dir gives just the name, a
// relative path.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Splits each trimmed line at its first "=", so "A=b=c" gives key A with value "b=c". Lines
// without "=" or with nothing before it are skipped, and a repeated key takes its last value.
// There is no comment syntax: "# x=y" becomes a key.
InstallConf parseInstallConf(std::string_view text) {
  InstallConf out;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

InstallConf ReadInstallConf() {
  auto text = ReadConfigFile(std::string(kInstallConfPath));
  return text ? parseInstallConf(*text) : InstallConf{};
}

// Gives an empty list for "unknown" or any other word, which SaveInstallConf then writes as an
// empty QOR_ROLES value.
std::vector<std::string> rolesFromRole(const std::string& role) {
  if (role == "both") return {"server", "client"};
  if (role == "server" || role == "client") return {role};
  return {};
}

Status SaveInstallConf(const std::string& dir, const std::string& role) {
  const std::string confDir(kInstallConfDir);
  // An existing directory is fine. Only the last level is created, so /etc itself must be there.
  if (::mkdir(confDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("创建 " + confDir + " 失败: " + std::strerror(errno));
  std::string list;
  for (const std::string& r : rolesFromRole(role)) list += (list.empty() ? "" : ",") + r;
  const std::string content = "QOR_DIR=" + dir + "\nQOR_ROLE=" + role + "\nQOR_ROLES=" + list + "\n";
  const std::string path(kInstallConfPath);
  // O_NOFOLLOW makes the open fail if the record's path is a symbolic link. The mode counts only
  // when the file is created; an existing record keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail("写入 " + path + " 失败: " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the data, so done advances until all of it is out. An interrupted
  // call is simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      return Fail("写入 " + path + " 失败: " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail("写入 " + path + " 失败: " + std::strerror(errno));
  return {};
}

// Words must match exactly after trimming: "client, server" gives both in that order, "Server" is
// dropped. Repeated words are kept.
std::vector<std::string> parseRoles(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const std::string& piece : Split(text, ',')) {
    std::string_view word = TrimSpace(piece);
    if (word == "server" || word == "client") out.emplace_back(word);
  }
  return out;
}

std::vector<std::string> addRole(std::vector<std::string> roles, const std::string& role) {
  if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
  return roles;
}

std::vector<std::string> removeRole(std::vector<std::string> roles, const std::string& role) {
  std::erase(roles, role);
  return roles;
}

// Detection outranks the record. For a recorded "client" with only the server found, server is
// appended and client removed, leaving "server". When neither is found the list ends up empty, and
// only then does QOR_ROLE decide, provided it is one of the three known words.
std::string resolveRole(const InstallConf& record, bool hasServer, bool hasClient) {
  auto get = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
  };
  std::vector<std::string> roles = parseRoles(get("QOR_ROLES"));
  roles = hasServer ? addRole(std::move(roles), "server") : removeRole(std::move(roles), "server");
  roles = hasClient ? addRole(std::move(roles), "client") : removeRole(std::move(roles), "client");
  if (!roles.empty()) return roles.size() == 2 ? "both" : roles.front();
  std::string role = get("QOR_ROLE");
  if (role == "both" || role == "client" || role == "server") return role;
  return "unknown";
}

// stat follows symbolic links, so a dangling link counts as absent. Directories count as present,
// and any stat error reads as absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One sign is enough: the binary, the configuration file or the unit. A server.yaml on its own
// therefore counts as an installed server.
bool detectServer(const std::string& home) {
  return fileExists(joinPath(home, "qor-server")) || fileExists(joinPath(home, "server.yaml")) ||
         systemdUnitExists("qor-server");
}

bool detectClient(const std::string& home) {
  return fileExists(joinPath(home, "qor-client")) || fileExists(joinPath(home, "client.yaml")) ||
         systemdUnitExists("qor-client");
}

Env Detect() {
  Env env;
  InstallConf record = ReadInstallConf();
  // Home must be settled before the detection below, which searches in it. A missing or empty
  // QOR_DIR leaves the default.
  if (auto it = record.find("QOR_DIR"); it != record.end() && !it->second.empty()) env.Home = it->second;
  env.HasServer = detectServer(env.Home);
  env.HasClient = detectClient(env.Home);
  env.Role = resolveRole(record, env.HasServer, env.HasClient);
  return env;
}

std::string RoleNameCN(const std::string& role) {
  if (role == "both") return "服务端+客户端";
  if (role == "client") return "客户端";
  if (role == "server") return "服务端";
  if (role == "unknown") return "未安装";
  return role;
}

}  // namespace qor::cli
