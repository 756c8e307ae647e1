/*
 * Carries out an update: RunUpdate asks CheckUpdate whether one is offered, lists the installed
 * components the role selects and passes them one by one to applyUpdate. That downloads beside the
 * destination, verifies the digest, stops the service, swaps the file and starts the service
 * again, going back to the .bak file when the service does not come up. The order matters: the
 * running service is left alone until the download has been verified. A temporary file belongs to
 * a TempFile guard in the step that holds it, so early returns remove it.
 */
#include "pkg/qorcli/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>

#include "pkg/qorcli/http.h"
#include "pkg/qorcli/service.h"
#include "pkg/qorcli/text.h"
#include "pkg/qorcli/version.h"

namespace qor::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDownloadLimit{300};
// No program of this system comes near this size; a larger answer is refused
// before it fills the disk.
constexpr size_t kMaxDownloadBytes = size_t{256} << 20;

// The default argument is evaluated at each call, so it picks up errno as the failed call left it.
std::string errnoText(int e = errno) { return std::strerror(e); }

std::string parentDir(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Status makeDirs(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return Fail("创建目录 " + dir + " 失败: " + ec.message());
  ::chmod(dir.c_str(), 0755);
  return {};
}

Status writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than offered, so the loop advances by n until nothing is left; a
    // signal interruption is retried.
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoText());
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Makes a rename in dir durable; failures only weaken durability.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A new private file "<dir>/<prefix>XXXXXX", open for writing.
Result<std::pair<int, std::string>> makeTemp(const std::string& dir, const std::string& prefix) {
  std::string tmpl = (fs::path(dir) / (prefix + "XXXXXX")).string();
  // mkostemp creates the file with mode 0600 and replaces the X's inside tmpl, which then holds
  // the real name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail("创建临时文件失败: " + errnoText());
  return std::pair{fd, tmpl};
}

// Removes a temporary file when the step that made it ends; a step that
// hands the file on clears path.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Writes source's content to a new file beside dest with mode, syncs it and
// renames it over dest. dest is the old file or the complete new one at
// every moment.
Status writeCopy(const std::string& source, const std::string& dest, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("打开 " + source + " 失败: " + errnoText());
  // The temporary file sits in dest's own folder because rename cannot cross file systems. For
  // dest /opt/qor its name begins with /opt/.qor.new-.
  auto tmp = makeTemp(parentDir(dest), "." + fs::path(dest).filename().string() + ".new-");
  if (!tmp) {
    ::close(in);
    return std::unexpected(tmp.error());
  }
  auto [out, tmpPath] = *tmp;
  TempFile guard{tmpPath};
  Status st;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail("读取 " + source + " 失败: " + errnoText());
      break;
    }
    if (n == 0) break;
    if (auto w = writeAll(out, buf, static_cast<size_t>(n)); !w) {
      st = Fail("写入 " + tmpPath + " 失败: " + w.error().message);
      break;
    }
  }
  ::close(in);
  if (st && ::fchmod(out, mode) != 0) st = Fail("设置 " + tmpPath + " 权限失败: " + errnoText());
  // Content must reach the disk before the rename, otherwise a crash could leave dest naming an
  // incomplete file.
  if (st && ::fsync(out) != 0) st = Fail("写入 " + tmpPath + " 失败: " + errnoText());
  if (::close(out) != 0 && st) st = Fail("写入 " + tmpPath + " 失败: " + errnoText());
  if (!st) return st;
  if (::rename(tmpPath.c_str(), dest.c_str()) != 0) return Fail("替换 " + dest + " 失败: " + errnoText());
  guard.path.clear();
  syncDir(parentDir(dest));
  return {};
}

// dest.bak becomes a second name of dest's file (a copy where the file
// system refuses hard links); an older backup is replaced.
Status keepBackup(const std::string& dest, const std::string& backup) {
  // link never overwrites, so an existing backup shows up as EEXIST and has to be unlinked first.
  // The hard link keeps the old content reachable once a rename gives dest a new file.
  if (::link(dest.c_str(), backup.c_str()) == 0) return {};
  if (errno == EEXIST) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return Fail("删除旧备份失败: " + errnoText());
    if (::link(dest.c_str(), backup.c_str()) == 0) return {};
  }
  // Any other link failure, or a second one, ends in a copy carrying dest's permission bits, or
  // 0755 if they cannot be read.
  struct stat st;
  mode_t mode = ::stat(dest.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  return writeCopy(dest, backup, mode);
}

}  // namespace

std::string resolveURL(const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  // Joined as they stand: /qor-server after a base ending in /updates gives /updates/qor-server,
  // so a relative url needs its own leading slash.
  return UpdateBaseURL() + url;
}

Result<std::string> downloadFile(const std::string& url, const std::string& dir) {
  if (auto d = makeDirs(dir); !d) return std::unexpected(d.error());
  auto tmp = makeTemp(dir, "qor-update-");
  if (!tmp) return std::unexpected(tmp.error());
  auto [fd, path] = *tmp;
  TempFile guard{path};
  size_t written = 0;
  std::string writeError;
  bool tooLarge = false;
  auto status = HttpGet(url, kDownloadLimit, [&](std::string_view piece) {
    // Tested before writing, so the file never grows past 256 MiB. tooLarge and writeError record
    // the callback's own reason for stopping, which is reported ahead of HttpGet's result.
    if (written + piece.size() > kMaxDownloadBytes) {
      tooLarge = true;
      return false;
    }
    if (auto w = writeAll(fd, piece.data(), piece.size()); !w) {
      writeError = w.error().message;
      return false;
    }
    written += piece.size();
    return true;
  });
  Status st;
  if (tooLarge) st = Fail(fmt::format("文件超过 {} MiB 上限", kMaxDownloadBytes >> 20));
  else if (!writeError.empty()) st = Fail("写入 " + path + " 失败: " + writeError);
  else if (!status) st = std::unexpected(status.error());
  else if (*status != 200) st = Fail("HTTP " + std::to_string(*status));
  else if (::fsync(fd) != 0) st = Fail("写入 " + path + " 失败: " + errnoText());
  // close comes first in the condition so that it runs even after a failure; its own error counts
  // only when nothing failed earlier.
  if (::close(fd) != 0 && st) st = Fail("写入 " + path + " 失败: " + errnoText());
  if (!st) return std::unexpected(st.error());
  fmt::print("  已下载 {} 字节\n", written);
  guard.path.clear();
  return path;
}

Status verifySHA256(const std::string& path, const std::string& expected) {
  auto got = fileSHA256(path);
  if (!got) return std::unexpected(got.error());
  if (expected.empty() || !EqualFoldASCII(*got, expected))
    return Fail("SHA256 不匹配 (期望 " + expected + ", 得到 " + *got + ")");
  fmt::print("  SHA256 校验通过\n");
  return {};
}

Status replaceBinary(const std::string& source, const std::string& dest) {
  if (fileExists(dest)) {
    const std::string backup = dest + ".bak";
    if (auto b = keepBackup(dest, backup); !b) return std::unexpected(Wrap("备份失败: ", b.error()));
    fmt::print("  已备份: {}\n", backup);
  }
  Status st;
  // The download arrives with mode 0600, so the mode is set before the rename and dest never
  // appears with the private one.
  if (::chmod(source.c_str(), 0755) != 0) {
    st = Fail("设置 " + source + " 权限失败: " + errnoText());
  } else if (::rename(source.c_str(), dest.c_str()) == 0) {
    syncDir(parentDir(dest));
  } else if (errno == EXDEV) {
    st = copyBinary(source, dest);
  } else {
    st = Fail("替换 " + dest + " 失败: " + errnoText());
  }
  if (!st) (void)rollbackBinary(dest);
  return st;
}

Status copyBinary(const std::string& source, const std::string& dest) {
  if (auto d = makeDirs(parentDir(dest)); !d) return d;
  return writeCopy(source, dest, 0755);
}

Status rollbackBinary(const std::string& path) {
  const std::string backup = path + ".bak";
  if (!fileExists(backup)) return Fail("无备份可回滚");
  if (::rename(backup.c_str(), path.c_str()) != 0) return Fail("回滚 " + path + " 失败: " + errnoText());
  // When the backup is a second name of the file still in place (the swap
  // never happened), rename leaves both names; the kept generation stays.
  syncDir(parentDir(path));
  fmt::print("  已回滚: {}\n", path);
  return {};
}

Status applyUpdate(const std::string& name, const std::string& service, const std::string& dest,
                   const std::string& rawURL, const std::string& digest, const std::string& extra) {
  if (rawURL.empty()) return Fail(name + ": 版本清单缺少下载地址");
  const std::string url = resolveURL(rawURL);
  fmt::print("\n>>> 更新 {}\n", name);
  fmt::print("  下载: {}\n", url);
  auto downloaded = downloadFile(url, parentDir(dest));
  if (!downloaded) return std::unexpected(Wrap(name + " 下载失败: ", downloaded.error()));
  // Takes over the file downloadFile released; from here every return removes it if it still has
  // this name.
  TempFile temp{*downloaded};

  fmt::print("  校验 SHA256 ...\n");
  // Done before the service is stopped, so a bad download causes no downtime.
  if (auto v = verifySHA256(temp.path, digest); !v) return std::unexpected(Wrap(name + ": ", v.error()));

  if (!service.empty()) {
    fmt::print("  停止服务 {} ...\n", service);
    if (auto s = RunSystemctl({"stop", service}); !s)
      return std::unexpected(Wrap("停止 " + service + " 失败: ", s.error()));
  }

  if (auto r = replaceBinary(temp.path, dest); !r) {
    if (!service.empty()) (void)RunSystemctl({"start", service});
    return std::unexpected(Wrap(name + " 替换失败: ", r.error()));
  }
  // temp's name is gone once renamed into place; the guard removes what is
  // left after a copy.

  if (!extra.empty()) {
    // Copied from dest because temp's file may have been renamed away. The main program is already
    // in place, so a failure only warns; no backup of extra is made.
    if (auto c = copyBinary(dest, extra); !c) fmt::print("  警告: 无法更新 {}: {}\n", extra, c.error().message);
  }

  if (service.empty()) {
    fmt::print("  ✅ {} 已更新\n", name);
    return {};
  }
  fmt::print("  重启服务 {} ...\n", service);
  if (auto s = RunSystemctl({"start", service}); !s) {
    // The old program is started only once it is back in place; the caller still gets the original
    // start error.
    if (rollbackBinary(dest)) (void)RunSystemctl({"start", service});
    return std::unexpected(Wrap("启动 " + service + " 失败，已尝试回滚: ", s.error()));
  }
  // A successful start does not prove the program kept running, so the state is asked as well;
  // anything but "active", such as "failed", takes the rollback path.
  const std::string state = ServiceStatus(service);
  if (state != "active") {
    fmt::print("  警告: 服务状态 {}，正在回滚 ...\n", state);
    (void)RunSystemctl({"stop", service});
    if (rollbackBinary(dest)) (void)RunSystemctl({"start", service});
    return Fail(service + " 启动后状态异常: " + state);
  }
  fmt::print("  ✅ {} 已更新并运行\n", name);
  return {};
}

Status RunUpdate(const Env& env, const std::string& role, bool checkOnly) {
  if (!env.HasServer && !env.HasClient) return Fail("未检测到 QOR 安装，无法更新");
  fmt::print("更新源: {}\n", UpdateBaseURL());
  if (IsUnembeddedVersion()) fmt::print("⚠️  警告: 当前二进制可能未通过编译注入版本号，更新检测可能不准确\n");
  auto check = CheckUpdate();
  if (!check) return std::unexpected(check.error());
  const UpdateManifest& m = check->manifest;
  fmt::print("本地: {} (build {})\n", Version, displayBuild(Build));
  fmt::print("远程: {} (build {})\n", m.Version, displayBuild(m.Build));
  if (checkOnly) {
    fmt::print("{}\n", check->available ? "有可用更新" : "已是最新版本");
    return {};
  }
  // The answer rests on this tool's own version, build and digest; the installed server and client
  // are not inspected.
  if (!check->available) {
    fmt::print("✅ 已是最新版本\n");
    return {};
  }

  const std::string want = role.empty() ? "all" : role;
  std::vector<updateTask> tasks;
  if ((want == "all" || want == "server") && env.HasServer)
    tasks.push_back({"服务端", env.ServerService(), joinPath(env.Home, "qor-server"), m.Server, ""});
  if ((want == "all" || want == "client") && env.HasClient)
    tasks.push_back({"客户端", env.ClientService(), joinPath(env.Home, "qor-client"), m.Client, ""});
  // The tool goes last: if an earlier component fails, the tool stays old and the next run still
  // finds the update available.
  if (want == "all") tasks.push_back({"管理命令", "", joinPath(env.Home, "qor"), m.Qor, std::string(kCommandPath)});
  // Reached for an unknown role and for a role not installed here.
  if (tasks.empty()) return Fail("没有可更新的组件（角色: " + want + "）");

  for (const updateTask& t : tasks) {
    // The first failure ends the run; components already replaced keep the new program.
    if (auto r = applyUpdate(t.name, t.service, t.dest, t.bin.URL, t.bin.SHA256, t.extra); !r) return r;
  }
  fmt::print("✅ 更新完成\n");
  fmt::print("新版本: {} (build {})\n", m.Version, m.Build);
  return {};
}

}  // namespace qor::cli
