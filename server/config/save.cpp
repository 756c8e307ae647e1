// Writing server.yaml back: the AI settings into the file as it is on disk,
// and the file replacement both writers share.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "pkg/common/fileio.h"
#include "pkg/common/yamledit.h"
#include "server/config/config.h"

namespace qor::config {

namespace {

std::unexpected<Error> saveError(std::string message) { return std::unexpected(Error{false, std::move(message)}); }

Result<void> writeAll(int fd, const std::string& text, const std::string& name) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return saveError(fmt::format("write {}: {}", name, std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Rewrites the existing file through its own inode: what a user that owns
// the file but not its folder can do. Not atomic, but the content is small
// and written with one call before the length is cut.
Result<void> writeInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return saveError(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    return saveError(fmt::format("{} {}: {}", what, path, std::strerror(err)));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (auto w = writeAll(fd, text, path); !w) {
    ::close(fd);
    return w;
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return fail("truncate");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return saveError(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

Result<void> WriteConfigFile(const std::string& path, const std::string& text) {
  // Written beside the target and renamed over it, so a reader never sees a
  // half-written file and the result carries 0600 whatever the old file had.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if ((err == EACCES || err == EPERM || err == EROFS) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return writeInPlace(path, text);
    return saveError(fmt::format("open {}: {}", tmp, std::strerror(err)));
  }
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return saveError(fmt::format("{} {}: {}", what, tmp, std::strerror(err)));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (auto w = writeAll(fd, text, tmp); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return saveError(fmt::format("close {}: {}", tmp, std::strerror(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return saveError(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  return {};
}

Result<void> SaveAI(const std::string& path, const Config& live) {
  const AIConfig& ai = live.AI;
  common::FolderLock lock(path);
  auto text = common::ReadFileText(path);
  const bool missing = !text && text.error() == ENOENT;
  if (missing) text = std::string();
  if (!text) return saveError(fmt::format("read {}: {}", path, std::strerror(text.error())));
  auto before = Decode(*text, path);
  if (!before) return std::unexpected(before.error());
  Config want = *before;
  want.AI = ai;
  if (missing) return Save(path, live);

  auto edited = common::SetYAMLKeys(*text, "ai",
                                    {{"enabled", ai.Enabled ? "true" : "false"},
                                     {"api_key", common::YAMLScalar(ai.APIKey)},
                                     {"base_url", common::YAMLScalar(ai.BaseURL)},
                                     {"model", common::YAMLScalar(ai.Model)}});
  if (edited) {
    auto back = Decode(*edited, path);
    if (back && *back == want) return WriteConfigFile(path, *edited);
  }
  // A layout the editor leaves alone: the whole file from its own values.
  return Save(path, want);
}

}  // namespace qor::config
