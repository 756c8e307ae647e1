/*
 * Runs a program with posix_spawnp, collects its captured output to the end and then waits for it.
 * RunProcess prepares the child's descriptors 0, 1 and 2 as spawn file actions, merges the
 * environment, spawns, gives up its own write ends of the pipes, lets drain read until end of file
 * and turns the wait status into a ProcessResult. RunChecked turns an unsuccessful result into an
 * error. Nothing is kept between calls.
 */
#include "pkg/qorcli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace qor::cli {

namespace {

struct Pipe {
  // An end closed by hand must be set back to -1, or the destructor closes that number a second
  // time, when it may already belong to another file.
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // With PATH=/bin inherited and PATH=/x in extra, the inherited entry is dropped and PATH=/x is
    // appended below, so the child sees one PATH.
    for (const std::string& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Reads both descriptors (either may be -1) until both reach end of file.
void drain(int outFd, std::string& out, int errFd, std::string& err) {
  pollfd fds[2];
  std::string* bufs[2] = {&out, &err};
  int n = 0;
  int idx[2];
  // idx maps a poll slot to its buffer: with just errFd given, slot 0 holds it and idx[0] is 1, so
  // its bytes go to err.
  if (outFd >= 0) { fds[n] = {outFd, POLLIN, 0}; idx[n++] = 0; }
  if (errFd >= 0) { fds[n] = {errFd, POLLIN, 0}; idx[n++] = 1; }
  int open = n;
  char chunk[8192];
  while (open > 0) {
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips negative descriptors and reports no events for them, so a finished slot can
        // stay in the array.
        fds[i].fd = -1;
        --open;
        continue;
      }
      bufs[idx[i]]->append(chunk, static_cast<size_t>(got));
    }
  }
}

}  // namespace

std::string ProcessResult::FailureText() const {
  // A signal also sets exitCode to -1, so it is tested first; otherwise signal 9 would read as
  // exit status -1.
  if (signal != 0) return "signal " + std::to_string(signal);
  if (exitCode != 0) return "exit status " + std::to_string(exitCode);
  return {};
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& args, const ProcessOptions& opts) {
  if (args.empty()) return Fail("没有要运行的命令");
  std::fflush(stdout);
  std::fflush(stderr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    ~Cleanup() { posix_spawn_file_actions_destroy(fa); }
  } cleanup{&fa};

  if (opts.inFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opts.inFd, 0);
  } else if (opts.in != Stream::Inherit) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }

  Pipe outPipe, errPipe;
  auto makePipe = [](Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return true;
  };
  const bool capOut = opts.out == Stream::Capture;
  const bool capErr = opts.err == Stream::Capture;
  const bool combined = opts.combine && capOut && capErr;
  if ((capOut && !makePipe(outPipe)) || (capErr && !combined && !makePipe(errPipe)))
    return Fail(std::string("无法创建管道: ") + std::strerror(errno));

  if (capOut) posix_spawn_file_actions_adddup2(&fa, outPipe.w, 1);
  else if (opts.out == Stream::Discard) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (combined) posix_spawn_file_actions_adddup2(&fa, outPipe.w, 2);
  else if (capErr) posix_spawn_file_actions_adddup2(&fa, errPipe.w, 2);
  else if (opts.err == Stream::Discard) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> envStrings = mergedEnv(opts.env);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  if (rc != 0) return Fail("无法运行 " + args[0] + ": " + std::strerror(rc));

  // While this process holds a write end, the pipe cannot reach end of file and drain would not
  // return.
  if (outPipe.w >= 0) { ::close(outPipe.w); outPipe.w = -1; }
  if (errPipe.w >= 0) { ::close(errPipe.w); errPipe.w = -1; }

  ProcessResult result;
  // Reading comes before waiting because a child blocked on a full pipe would never exit. End of
  // file also needs descendants that inherited the write end to close it.
  if (capOut || capErr) drain(outPipe.r, result.output, errPipe.r, result.errors);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("等待 ") + args[0] + " 失败: " + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<ProcessResult> RunChecked(const std::vector<std::string>& args, const ProcessOptions& opts) {
  auto r = RunProcess(args, opts);
  if (!r) return r;
  if (!r->ok()) return Fail(r->FailureText());
  return r;
}

}  // namespace qor::cli
