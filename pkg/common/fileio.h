#pragma once

// Small file helpers shared by the server and the host tool for their
// configuration files.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

namespace qor::common {

// The whole content of a file, or the errno of the open or read that
// failed. extraFlags are added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, say).
inline std::expected<std::string, int> ReadFileText(const std::string& path, int extraFlags = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// An exclusive flock on the folder of a configuration file, held from
// reading the file to writing it back. The server (saving its settings) and
// the host tool (changing the password) both take it, so neither writes over
// the other's change. Locking the folder, not the file, survives the file
// being replaced by a rename. Best effort: a folder that cannot be opened
// leaves the writer unlocked.
class FolderLock {
 public:
  explicit FolderLock(const std::string& filePath) {
    size_t slash = filePath.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : filePath.substr(0, slash);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qor::common
