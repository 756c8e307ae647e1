/*
 * Asks a question on standard error and reads one line of answer, with echo switched off for
 * secrets. Both public functions go through readLine, which picks the input, changes the terminal
 * if needed, reads, and puts everything back. The saved settings and echoFd are process-wide
 * because the signal handler needs them, so only one secret question may be open at a time.
 */
#include "pkg/qorcli/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/qorcli/text.h"

namespace qor::cli {

namespace {

// The terminal whose echo is off and its settings before, for the signal
// handler; valid while echoFd >= 0.
volatile sig_atomic_t echoFd = -1;
termios savedTermios;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndReraise(int sig) {
  // The signal is blocked while its handler runs, so the raised one takes its default effect once
  // the handler returns.
  if (echoFd >= 0) ::tcsetattr(echoFd, TCSAFLUSH, &savedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads byte by byte so nothing after the line end is consumed: a second
// question that reads standard input gets the next line.
std::string readRawLine(int fd, bool* ended) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;
      return line;
    }
    line.push_back(c);
    if (c == '\n') return line;
  }
}

class InputSource {
 public:
  InputSource() {
    fd_ = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    owned_ = fd_ >= 0;
    // Without a controlling terminal the open fails; standard input is then borrowed and must not
    // be closed.
    if (!owned_) fd_ = STDIN_FILENO;
  }
  ~InputSource() {
    if (owned_) ::close(fd_);
  }
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

std::string readLine(std::string_view prompt, bool secret, bool* ended) {
  if (ended) *ended = false;
  // The prompt bypasses stdio, so buffered output has to go out first or it would appear after the
  // question.
  std::fflush(stdout);
  std::fflush(stderr);
  writeAll(STDERR_FILENO, prompt);
  InputSource src;

  bool echoOff = false;
  struct sigaction oldActions[std::size(kRestoreSignals)];
  termios tio;
  if (secret && ::isatty(src.fd()) && ::tcgetattr(src.fd(), &tio) == 0) {
    savedTermios = tio;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    // Handlers are in place before echo goes off, and echoFd is set after savedTermios is filled,
    // so a signal finds either nothing to restore or complete settings.
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &sa, &oldActions[i]);
    echoFd = src.fd();
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOff = ::tcsetattr(src.fd(), TCSAFLUSH, &tio) == 0;
  }

  std::string line = readRawLine(src.fd(), ended);

  if (echoFd >= 0) {
    if (echoOff) ::tcsetattr(src.fd(), TCSAFLUSH, &savedTermios);
    echoFd = -1;
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &oldActions[i], nullptr);
  }
  // The user's Enter was not echoed, so the cursor is still on the prompt's line.
  if (secret) writeAll(STDERR_FILENO, "\n");
  return std::string(TrimSpace(line));
}

}  // namespace

std::string ReadLine(std::string_view prompt, bool* ended) { return readLine(prompt, false, ended); }

std::string ReadSecretLine(std::string_view prompt) { return readLine(prompt, true, nullptr); }

}  // namespace qor::cli
