/*
 * Builds a small network for tests: a host and a visitor namespace joined by a veth pair,
 * long-running processes, TCP and HTTP probes from chosen visitor addresses, and a private nginx.
 * Names carry the pid of the test process, which keeps parallel runs apart and lets a later run
 * find what a dead one left. Work that must happen in a namespace goes through InNamespace, and
 * destructors stop the processes and delete the namespaces. Creating and entering namespaces needs
 * the matching privileges.
 */
#include "agent/testutil/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace qor::agent::testutil {

namespace fs = std::filesystem;

namespace {

// sweepStale takes these prefixes off again to get the pid, so a namespace name must be prefix
// plus digits and nothing else.
constexpr const char* kHostPrefix = "qorh";
constexpr const char* kVisitorPrefix = "qorv";

// Deletes the namespaces of earlier test processes that died before their
// clean-up ran (their names carry a pid that no longer runs).
void sweepStale() {
  // When /run/netns doesn't exist, the error code is set and the loop has nothing to visit.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename();
    for (const char* prefix : {kHostPrefix, kVisitorPrefix}) {
      std::string_view p(prefix);
      if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) continue;
      std::string digits = name.substr(p.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(digits));
      // Signal 0 only tests whether the pid exists. A permission error means that it does, so only
      // ESRCH allows the deletion.
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      (void)sys::Run({"ip", "netns", "del", name});
    }
  }
}

// A file that can't be read gives an empty string, so a log that doesn't exist yet counts as
// having no entries.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A non-blocking TCP connection from `from` to `to`:`port`; -1 with the
// outcome in `reach` unless it connected.
int connectFrom(const std::string& from, const std::string& to, int port, std::chrono::milliseconds limit,
                Reach& reach) {
  // Dropped is the starting answer and covers local failures, time-outs and unreachable targets;
  // only ECONNREFUSED turns it into Refused. A returned descriptor is non-blocking and belongs to
  // the caller.
  reach = Reach::Dropped;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  // Binding picks the source address the other side will see; port 0 leaves the port to the
  // kernel.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  if (rc != 0 && errno != EINPROGRESS) {
    if (errno == ECONNREFUSED) reach = Reach::Refused;
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      ::close(fd);
      return -1;
    }
    // Becoming writable only means the attempt is over; SO_ERROR tells how it ended.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      if (err == ECONNREFUSED) reach = Reach::Refused;
      ::close(fd);
      return -1;
    }
  }
  reach = Reach::Answered;
  return fd;
}

}  // namespace

std::string PidName(std::string_view prefix) { return fmt::format("{}{}", prefix, ::getpid()); }

// done runs at least once, even with a zero limit, and once more after the deadline. A slow done
// isn't cut short, so the wait can exceed the limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
}

void EnterNamespace(const std::string& ns) {
  std::string path = "/run/netns/" + ns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter network namespace %s: %s\n", ns.c_str(), std::strerror(errno));
    // Going on after a failure would run the test's commands in the namespace the thread came
    // from, so the process ends here.
    std::abort();
  }
  ::close(fd);
}

// ---- Process ----

Result<std::unique_ptr<Process>> Process::Start(const std::string& ns, const std::vector<std::string>& argv,
                                                const fs::path& log) {
  if (argv.empty()) return Fail("no program");
  // A child inherits the network namespace of the thread that spawns it, so the spawn itself has
  // to happen inside.
  auto pid = InNamespace(ns, [&]() -> Result<pid_t> {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = log.empty() ? std::string("/dev/null") : log.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in order: descriptor 1 is already the log when it is copied, so both streams
    // share one file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    int rc = ::posix_spawnp(&child, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    return child;
  });
  if (!pid) return std::unexpected(pid.error());
  return std::unique_ptr<Process>(new Process(*pid));
}

// Also reaps the child once it has ended. After that the pid may belong to another process, so
// reaped_ must stop further waits and signals.
bool Process::Running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Asks with SIGTERM, gives the process five seconds, then kills it and waits. Calling it again
// does nothing, which lets the destructor follow an explicit Stop.
void Process::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!WaitFor([&] { return !Running(); }, 5s)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

Process::~Process() { Stop(); }

// ---- NetnsPair ----

const char* ReachName(Reach r) {
  switch (r) {
    case Reach::Answered: return "answered";
    case Reach::Refused: return "refused";
    case Reach::Dropped: return "dropped";
  }
  return "?";
}

// Any early return destroys the half-built pair, and the destructor deletes just the namespaces
// whose flag was set.
Result<std::unique_ptr<NetnsPair>> NetnsPair::Create() {
  sweepStale();
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  pair->host_ = PidName(kHostPrefix);
  pair->visitor_ = PidName(kVisitorPrefix);
  // A /24 of 198.18.0.0/15 picked by pid: pairs never share a link, so this
  // only keeps addresses apart in the logs of tests that run side by side.
  pair->subnet_ = fmt::format("198.18.{}.", 10 + ::getpid() % 240);
  // Pid 1234 gives 1234 % 240 + 10 = 44, so the host is 198.18.44.1. The third part stays between
  // 10 and 249.
  pair->host_ip_ = pair->subnet_ + "1";
  // Linux allows 15 characters in an interface name, hence prefixes shorter than those of the
  // namespaces.
  const std::string hostIf = PidName("qh"), visitorIf = PidName("qv");
  pair->host_if_ = hostIf;
  pair->visitor_if_ = visitorIf;

  auto run = [](std::vector<std::string> argv) { return sys::Run(argv, {.timeout = 10s}); };
  if (auto r = run({"ip", "netns", "add", pair->host_}); !r) return std::unexpected(r.error());
  // Set right after the add succeeded, so a later failure cleans this namespace up while a failed
  // add deletes nothing.
  pair->made_host_ = true;
  if (auto r = run({"ip", "netns", "add", pair->visitor_}); !r) return std::unexpected(r.error());
  pair->made_visitor_ = true;
  // The pair is made inside the host namespace, so that not even for a
  // moment does an interface of the test live in the machine's own.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", pair->host_, "link", "add", hostIf, "type", "veth", "peer", "name", visitorIf, "netns",
       pair->visitor_},
      {"ip", "-n", pair->host_, "addr", "add", pair->host_ip_ + "/24", "dev", hostIf},
      {"ip", "-n", pair->host_, "link", "set", hostIf, "up"},
      {"ip", "-n", pair->host_, "link", "set", "lo", "up"},
      {"ip", "-n", pair->visitor_, "link", "set", visitorIf, "up"},
      {"ip", "-n", pair->visitor_, "link", "set", "lo", "up"},
  };
  // The order matters: the first step creates both interfaces, and the later ones address them or
  // bring them up.
  for (const auto& step : steps)
    if (auto r = run(step); !r) return std::unexpected(r.error());
  for (int i = 0; i < kVisitorIps; ++i)
    if (auto r = run({"ip", "-n", pair->visitor_, "addr", "add", pair->VisitorIp(i) + "/24", "dev", visitorIf}); !r)
      return std::unexpected(r.error());
  // Addresses are usable once duplicate address detection is out of the way
  // (IPv4 has none) and the link is up on both sides.
  if (!WaitFor([&] {
        // LOWER_UP reports the carrier, which a veth end has only while its peer is up too, so one
        // look at the host end covers both.
        auto r = run({"ip", "-n", pair->host_, "-o", "link", "show", hostIf});
        return r && r->out.find("LOWER_UP") != std::string::npos;
      }))
    return Fail("veth link did not come up");
  return pair;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace deletes its end of the veth pair, and the other
  // end with it; its iptables rules and ipsets go with the namespace.
  if (made_visitor_) (void)sys::Run({"ip", "netns", "del", visitor_});
  if (made_host_) (void)sys::Run({"ip", "netns", "del", host_});
}

// Index 0 is the subnet's .2, since .1 is the host. Indexes from kVisitorIps on pick added
// addresses in the order they were added.
std::string NetnsPair::VisitorIp(int n) const {
  if (n >= kVisitorIps && n - kVisitorIps < static_cast<int>(extra_ips_.size())) return extra_ips_[n - kVisitorIps];
  return subnet_ + std::to_string(2 + n);
}

// The address may lie outside the shared /24, so the host needs a route to send answers back over
// the link.
Status NetnsPair::AddVisitorAddress(const std::string& ip) {
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "-n", visitor_, "addr", "add", ip + "/32", "dev", visitor_if_},
           {"ip", "-n", host_, "route", "add", ip + "/32", "dev", host_if_},
       })
    if (auto r = sys::Run(step, {.timeout = 10s}); !r) return std::unexpected(r.error());
  // Recorded only after both steps worked; the first added address is then reached as index
  // kVisitorIps.
  extra_ips_.push_back(ip);
  return {};
}

Result<sys::RunOutput> NetnsPair::RunInHost(const std::vector<std::string>& argv,
                                            const sys::RunOptions& options) const {
  return InNamespace(host_, [&] { return sys::Run(argv, options); });
}

Result<sys::RunOutput> NetnsPair::RunInVisitor(const std::vector<std::string>& argv,
                                               const sys::RunOptions& options) const {
  return InNamespace(visitor_, [&] { return sys::Run(argv, options); });
}

// A completed handshake is enough for Answered; no data is sent before closing.
Reach NetnsPair::Connect(int from, int port, std::chrono::milliseconds limit) const {
  return InNamespace(visitor_, [&] {
    Reach reach;
    int fd = connectFrom(VisitorIp(from), host_ip_, port, limit, reach);
    if (fd >= 0) ::close(fd);
    return reach;
  });
}

HttpAnswer NetnsPair::HttpGet(int from, int port, const std::string& path, const std::vector<std::string>& headers,
                              std::chrono::milliseconds limit) const {
  return InNamespace(visitor_, [&] {
    HttpAnswer answer;
    // Taken before connecting, so a slow connect leaves less time for the answer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = connectFrom(VisitorIp(from), host_ip_, port, limit, answer.reach);
    if (fd < 0) return answer;
    // "Connection: close" makes the server end the connection after its answer. The loop relies on
    // that to find the end and doesn't parse a length; the body is kept as received.
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", path, host_ip_, port);
    for (const std::string& h : headers) request += h + "\r\n";
    request += "\r\n";
    std::string raw;
    size_t sent = 0;
    char chunk[8192];
    bool done = false;
    while (!done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Asks for writability only while something is unsent; otherwise poll would return at once
      // each time and the loop would spin.
      pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if ((p.revents & POLLOUT) && sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the test process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      // Hang-ups and errors go to recv as well, which returns what is left and then 0 or an error,
      // ending the loop.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) done = true;
        else raw.append(chunk, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    size_t split = raw.find("\r\n\r\n");
    // Without a blank line split is npos: the head takes everything and the body stays empty.
    answer.head = raw.substr(0, split);
    if (split != std::string::npos) answer.body = raw.substr(split + 4);
    // In "HTTP/1.1 403 Forbidden" the code starts at index 9 and atoi stops at the space; 12
    // characters are the least that hold three digits.
    if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() >= 12) answer.status = std::atoi(raw.c_str() + 9);
    // Replaces the result of the connect: a connection that was accepted but brought no status
    // counts as Dropped.
    answer.reach = answer.status != 0 ? Reach::Answered : Reach::Dropped;
    return answer;
  });
}

// ---- Nginx ----

Result<std::unique_ptr<Nginx>> Nginx::Start(const std::string& ns, const fs::path& dir, const std::string& http_body,
                                            int wait_port) {
  std::unique_ptr<Nginx> nginx(new Nginx());
  nginx->ns_ = ns;
  nginx->dir_ = dir;
  std::error_code ec;
  fs::create_directories(dir / "tmp", ec);
  fs::create_directories(dir / "logs", ec);
  std::string d = dir.string();
  std::ofstream conf(nginx->ConfPath());
  // "daemon off" keeps the spawned process as the nginx master, so Running and Stop act on it. The
  // notice level is needed for the log lines that Generation and Settled count. Doubled braces are
  // literal ones for fmt.
  conf << fmt::format(
      "daemon off;\n"
      "user root;\n"
      "worker_processes 1;\n"
      "pid {0}/nginx.pid;\n"
      "error_log {0}/logs/error.log notice;\n"
      "events {{ worker_connections 128; }}\n"
      "http {{\n"
      "  access_log {0}/logs/access.log;\n"
      "  client_body_temp_path {0}/tmp/body;\n"
      "  proxy_temp_path {0}/tmp/proxy;\n"
      "  fastcgi_temp_path {0}/tmp/fastcgi;\n"
      "  uwsgi_temp_path {0}/tmp/uwsgi;\n"
      "  scgi_temp_path {0}/tmp/scgi;\n"
      "{1}\n"
      "}}\n",
      d, http_body);
  // Flushes the configuration before nginx reads it.
  conf.close();
  // Checking first turns a configuration mistake into an error that carries nginx's own message.
  auto test = InNamespace(ns, [&] { return sys::Run(nginx->Command({"-t"})); });
  if (!test) return std::unexpected(test.error());
  auto process = Process::Start(ns, nginx->Command(), dir / "logs" / "stderr.log");
  if (!process) return std::unexpected(process.error());
  nginx->process_ = std::move(*process);
  // Ready once the port answers from inside the namespace.
  bool up = WaitFor([&] {
    // Returning true here only ends the wait early for a dead process; the Running check after the
    // loop turns it into a failure.
    if (!nginx->process_->Running()) return true;
    return InNamespace(ns, [&] {
      Reach reach;
      int fd = connectFrom("127.0.0.1", "127.0.0.1", wait_port, 200ms, reach);
      if (fd >= 0) ::close(fd);
      return reach == Reach::Answered;
    });
  });
  if (!up || !nginx->process_->Running())
    return Fail(fmt::format("nginx did not start: {}", readFile(dir / "logs" / "error.log")));
  return nginx;
}

Nginx::~Nginx() = default;

// Every invocation gets the same prefix and configuration, so an extra such as "-s reload" finds
// the pid file of this instance.
std::vector<std::string> Nginx::Command(const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {"nginx", "-p", dir_.string() + "/", "-c", ConfPath().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

namespace {
int countOf(const std::string& text, std::string_view mark) {
  int count = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++count;
  return count;
}
}  // namespace

// nginx logs this line at start and again on each successful reload, so the value is 1 after
// starting and 2 after one reload.
int Nginx::Generation() const { return countOf(readFile(dir_ / "logs" / "error.log"), "start worker processes"); }

bool Nginx::Settled() const {
  // One worker per generation (worker_processes 1).
  std::string log = readFile(dir_ / "logs" / "error.log");
  // All generations but the newest should have exited: three starts need at least two exits. Both
  // counts come from one reading of the log, so they belong to the same moment.
  return countOf(log, "exited with code") >= countOf(log, "start worker processes") - 1;
}

// ---- ScratchDir ----

ScratchDir::ScratchDir(std::string_view tag) {
  // Two live objects with the same tag in one process would share a path, and the second would
  // wipe the first one's files.
  path_ = fs::temp_directory_path() / fmt::format("qor-{}-{}", tag, ::getpid());
  std::error_code ec;
  fs::remove_all(path_, ec);
  fs::create_directories(path_);
  // Set explicitly so that the umask can't keep programs running as another user from entering and
  // reading.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

ScratchDir::~ScratchDir() {
  // Removal errors are swallowed, since a destructor must not throw.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qor::agent::testutil
