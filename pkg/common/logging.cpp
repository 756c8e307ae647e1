#include "pkg/common/logging.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace qor::log {

namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Buffer for standard output, drained by one detached thread. The thread and
// the buffer live until the process ends (there is no orderly shutdown).
class StdoutSink {
 public:
  static StdoutSink& Get() {
    static StdoutSink* sink = new StdoutSink();
    return *sink;
  }

  void Append(std::string_view line) {
    std::unique_lock lock(mu_);
    buf_.append(line);
    buf_ += '\n';
    if (buf_.size() > kSoftLimit) cv_.notify_one();
  }

  void Flush() {
    std::lock_guard write_lock(write_mu_);
    std::string out;
    {
      std::lock_guard lock(mu_);
      out.swap(buf_);
    }
    WriteAll(STDOUT_FILENO, out);
  }

 private:
  static constexpr size_t kSoftLimit = 64 << 10;

  StdoutSink() {
    std::thread([this] {
      for (;;) {
        {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return buf_.size() > kSoftLimit; });
        }
        Flush();
      }
    }).detach();
  }

  std::mutex mu_;
  std::mutex write_mu_;  // keeps flushed chunks in order
  std::condition_variable cv_;
  std::string buf_;
};

}  // namespace

// Formatted at most once a second per thread: the request log asks for it
// on every request, and localtime_r takes a process-wide lock.
std::string Timestamp() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t t = std::time(nullptr);
  if (t != cached_second) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    cached = buf;
    cached_second = t;
  }
  return cached;
}

void Print(std::string_view line) {
  std::string out = Timestamp();
  out += ' ';
  out.append(line);
  if (out.back() != '\n') out += '\n';
  WriteAll(STDERR_FILENO, out);
}

void Fatal(std::string_view line) {
  FlushStdout();
  Print(line);
  std::_Exit(1);
}

void Stdout(std::string_view line) { StdoutSink::Get().Append(line); }

void FlushStdout() { StdoutSink::Get().Flush(); }

}  // namespace qor::log
