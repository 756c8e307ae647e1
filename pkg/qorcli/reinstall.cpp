#include "pkg/qorcli/reinstall.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/core.h>

#include "pkg/qorcli/http.h"
#include "pkg/qorcli/process.h"
#include "pkg/qorcli/update.h"

namespace qor::cli {

namespace {

constexpr std::chrono::seconds kScriptLimit{300};
// An install script is a few kilobytes.
constexpr size_t kMaxScriptBytes = size_t{4} << 20;

// The script in an anonymous in-memory file, positioned at its start, to be
// bash's standard input: nothing else can read or change it.
Result<int> scriptFile(const std::string& script) {
  int fd = ::memfd_create("qor-install.sh", MFD_CLOEXEC);
  if (fd < 0) return Fail(std::string("无法保存安装脚本: ") + std::strerror(errno));
  size_t done = 0;
  while (done < script.size()) {
    ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(std::string("无法保存安装脚本: ") + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

std::string reinstallArgument(const std::string& role) {
  if (role == "server") return "reinstall-server";
  if (role == "client") return "reinstall-client";
  return "reinstall";
}

Status RunReinstall(const Env& env, const std::string& rawRole) {
  const std::string role = rawRole.empty() ? "all" : rawRole;
  if (::geteuid() != 0) return Fail("覆盖安装需要 root 权限");
  if (role == "all" && !env.HasServer && !env.HasClient) return Fail("未检测到已安装的 QOR 组件");
  if (role == "client" && !env.HasClient) return Fail("未检测到 QOR 客户端安装");
  if (role == "server" && !env.HasServer) return Fail("未检测到 QOR 服务端安装");

  const std::string base = UpdateBaseURL();
  const std::string url = base + "/install.sh";
  fmt::print("=== QOR 覆盖安装 ===\n");
  fmt::print("模式: 保留配置，替换程序\n");
  fmt::print("来源: {}\n", url);
  fmt::print("\n");

  // The script is read whole into memory, through the same checks as every
  // download of the tool (HTTPS, redirects that stay on it, a size bound).
  std::string script;
  bool tooLarge = false;
  auto fetched = HttpGet(url, kScriptLimit, [&](std::string_view piece) {
    if (script.size() + piece.size() > kMaxScriptBytes) {
      tooLarge = true;
      return false;
    }
    script.append(piece);
    return true;
  });
  if (tooLarge) return Fail(fmt::format("覆盖安装失败: 安装脚本超过 {} MiB", kMaxScriptBytes >> 20));
  if (!fetched) return std::unexpected(Wrap("覆盖安装失败: 下载安装脚本失败: ", fetched.error()));
  if (*fetched != 200) return Fail("覆盖安装失败: 下载安装脚本失败 (HTTP " + std::to_string(*fetched) + ")");
  if (script.empty()) return Fail("覆盖安装失败: 下载的安装脚本为空");

  auto fd = scriptFile(script);
  if (!fd) return std::unexpected(Wrap("覆盖安装失败: ", fd.error()));
  // The script fetches the programs from where it came from.
  auto run = RunProcess({"bash", "-s", reinstallArgument(role)},
                        {.out = Stream::Inherit,
                         .err = Stream::Inherit,
                         .inFd = *fd,
                         .env = {"QOR_NONINTERACTIVE=1", "QOR_OVERWRITE=1", "QOR_UPDATE_URL=" + base}});
  ::close(*fd);
  if (!run) return std::unexpected(Wrap("覆盖安装失败: ", run.error()));
  if (!run->ok()) return Fail("覆盖安装失败: 安装脚本失败 (" + run->FailureText() + ")");
  return {};
}

}  // namespace qor::cli
