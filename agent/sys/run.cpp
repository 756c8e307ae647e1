/*
 * Starts a program with pipes on its three standard streams and serves them all from one poll
 * loop, so neither side can block the other. The loop ends when both output pipes close or the
 * time is up; then the child is reaped and its status becomes either the captured output or an
 * error. The remaining functions look a program up on PATH and split a command line into the words
 * Run takes.
 */
#include "agent/sys/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace qor::agent::sys {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Lines of error output carried in a failure message, and their bytes.
constexpr int kErrorLines = 3;
constexpr size_t kErrorBytes = 600;

// Closes its descriptor at scope end, so early returns in Run leak no pipe ends. Close may be
// called repeatedly because it resets fd to -1. A copy would close the same descriptor twice, so
// it is passed by reference.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Close-on-exec keeps these ends out of the child, apart from the copies made by dup2. If the
// child held its own inW, it would never see the end of its input.
bool makePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.fd = fds[0];
  w.fd = fds[1];
  return true;
}

// Inherited entries whose name occurs in extra are left out, so a name isn't passed twice: PATH=/a
// with an extra PATH=/b gives just PATH=/b.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra)
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The first lines of a program's error output, joined by " / ".
std::string firstLines(std::string_view text) {
  std::string out;
  int lines = 0;
  while (!text.empty() && lines < kErrorLines) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Blank lines don't use up the limit: "one\ntwo\n\nthree\nfour" becomes "one / two / three".
    if (line.empty()) continue;
    if (!out.empty()) out += " / ";
    out += line;
    ++lines;
  }
  if (out.size() > kErrorBytes) out = out.substr(0, kErrorBytes) + "…";
  return out;
}

std::string failure(const std::string& program, const std::string& what, const std::string& err) {
  std::string detail = firstLines(err);
  if (detail.empty()) return fmt::format("{} {}", program, what);
  return fmt::format("{} {}: {}", program, what, detail);
}

}  // namespace

Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail("没有要运行的程序");
  const std::string& program = argv[0];

  Fd inR, inW, outR, outW, errR, errW;
  if (!makePipe(inR, inW) || !makePipe(outR, outW) || !makePipe(errR, errW))
    return Fail(fmt::format("无法运行 {}: 无法创建管道: {}", program, std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  // The child starts with default signal handling, whatever the agent set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask would otherwise carry over through exec, so both are
  // reset.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> envStrings = mergedEnv(options.env);
  // These arrays only point into argv and envStrings, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawnp searches the PATH of the agent, not that of `options.env`.
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) return Fail(fmt::format("无法运行 {}: {}", program, std::strerror(rc)));
  // The child's ends must be closed here too. While this process held outW or errW, reading would
  // never reach end of file and each run would last until its deadline.
  inR.Close();
  outW.Close();
  errW.Close();

  // Without input the child sees end of file at once. Otherwise writing must not block: the child
  // could be stuck on a full output pipe while this side waited for it to read.
  if (options.input.empty()) inW.Close();
  else ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  // A program that exits before reading all its input must not take the
  // agent down with SIGPIPE: the signal is held for this thread while
  // writing, and one it raised is taken back before the mask returns.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  bool brokenPipe = false;

  RunOutput output;
  size_t written = 0;
  bool timedOut = false;
  const auto deadline = SteadyClock::now() + options.timeout;
  char chunk[16384];
  // Only the two outputs keep the loop going; input the program never reads doesn't.
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    Fd* owners[3];
    // Leaves closed descriptors out of the poll; owners maps each slot back to its Fd.
    auto watch = [&](Fd& f, short events) {
      if (f.fd < 0) return;
      fds[n] = {f.fd, events, 0};
      owners[n++] = &f;
    };
    watch(inW, POLLOUT);
    watch(outR, POLLIN);
    watch(errR, POLLIN);
    // Worked out anew each round, so the limit covers the whole run and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) break;
    // After an interrupted poll ready is -1, so no slot is looked at and the loop starts over.
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& f = *owners[i];
      if (&f == &inW) {
        ssize_t put = ::write(f.fd, options.input.data() + written, options.input.size() - written);
        if (put > 0) written += static_cast<size_t>(put);
        if (put < 0 && errno == EPIPE) brokenPipe = true;
        // Closing tells the child its input is complete. A full pipe or an interruption keeps it
        // open for the next round.
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) f.Close();
        continue;
      }
      ssize_t got = ::read(f.fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        f.Close();
        continue;
      }
      (&f == &outR ? output.out : output.err).append(chunk, static_cast<size_t>(got));
    }
  }
  inW.Close();
  // If the caller already had SIGPIPE blocked, a pending one may be its own and is left alone. The
  // zero time limit means this never waits.
  if (brokenPipe && !sigismember(&oldMask, SIGPIPE)) {
    timespec zero{};
    ::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  if (timedOut) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("等待 {} 结束失败: {}", program, std::strerror(errno)));
  }
  // Tested before the status, because the kill above would otherwise be reported as death by
  // signal.
  if (timedOut)
    return Fail(failure(program, fmt::format("超时 ({} 毫秒) 未结束", options.timeout.count()), output.err));
  if (WIFSIGNALED(status))
    return Fail(failure(program, fmt::format("被信号 {} 终止", WTERMSIG(status)), output.err));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Fail(failure(program, fmt::format("失败 (退出码 {})", WEXITSTATUS(status)), output.err));
  return output;
}

std::string FindProgram(std::string_view name) {
  if (name.empty()) return {};
  // Directories usually carry execute bits as well, so the regular-file test is needed.
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return executable(path) ? path : std::string{};
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element stands for the current directory: "/bin::/usr/bin" tries "./name"
    // second.
    std::string path = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (executable(path)) return path;
    if (colon == std::string_view::npos) return {};
    dirs = dirs.substr(colon + 1);
  }
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space leaves start at the end of the text, which must not add an empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace qor::agent::sys
