/*
 * Runs the real server program as a child process for tests and talks to it over HTTP with
 * libcurl. A start writes server.yaml into the instance's directory, forks and execs the program
 * there, then polls /proc until the child itself listens on the chosen port. The HTTP calls then
 * go to that port, and those that need a login share one cached token. Standard output and error
 * are appended to log files in the same directory, which start reads back to recognise a taken
 * port. The database can live in PostgreSQL, under a name derived from the directory, so
 * restarting over one directory finds the same data.
 */
#include "server/testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <libpq-fe.h>

#ifndef QOR_SERVER_BIN
#error "QOR_SERVER_BIN must name the qor-server program"
#endif

namespace qor::testutil {

namespace fs = std::filesystem;

namespace {

// libcurl may call this many times for one response, so it appends. Returning any number other
// than the bytes given would make curl abort the transfer.
size_t WriteBody(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// Called with one header line at a time. Names are stored in lower case because HttpResult::Header
// looks them up by exact key; the multimap keeps repeated headers apart.
size_t WriteHeader(char* ptr, size_t size, size_t n, void* user) {
  std::string_view line(ptr, size * n);
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
  if (line.starts_with("HTTP/")) headers->clear();  // a new response (after 100 Continue)
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over.
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace(std::move(name), std::string(value));
  }
  return size * n;
}

// A file that can't be opened reads as empty, which Start relies on when no log exists before the
// first run.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether process `pid` holds a TCP socket listening on `port` (any address):
// its socket inodes, matched against the kernel's table of sockets.
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    // This table lists the sockets of the process's whole network namespace, not just its own,
    // hence the second step through its descriptors.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // Built in the exact form that the links under /proc/<pid>/fd read, so the lookup below is a
      // plain string match.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since the listing gives an empty path, which matches no entry.
    std::error_code link_ec;
    if (inodes.count(fs::read_symlink(fd.path(), link_ec).string())) return true;
  }
  return false;
}

}  // namespace

std::string HttpResult::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Json HttpResult::JSON() const {
  auto j = ParseJson(body);
  return j ? *j : Json();
}

// Performs one exchange and waits for it. When the transfer fails, out.status keeps its initial
// value, while headers or body received before the failure stay in the result.
HttpResult Request(const std::string& method, const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers) {
  HttpResult out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // A header with no value removes it: curl then never holds back a large body waiting for "100
  // Continue".
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps "/../" and "/./" in the path, so the server sees the path just as the test wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  // HEAD needs NOBODY: as a mere custom method, curl would wait for the body that Content-Length
  // announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || method == "POST" || method == "PUT") {
      // curl doesn't copy the body, which must outlive the transfer. The explicit size below lets
      // bodies with NUL bytes through whole.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

// Binding to port 0 makes the kernel pick an unused port. It is free again once the socket closes,
// so another process may take it before the server does; Start retries for that case.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the template must be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qor-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string PostgresServer() {
  const char* dsn = std::getenv("QOR_TEST_PG");
  return dsn ? dsn : "";
}

// Returns a connection string for the database belonging to `key`, creating it on first use.
// Nothing here drops it.
std::string PostgresDatabase(const std::string& key) {
  std::string base = PostgresServer();
  if (base.empty()) throw std::runtime_error("QOR_TEST_PG is not set");
  char name[32];
  // "qor_" plus 16 hex digits is 20 characters, within the buffer. With only such characters the
  // name can go unquoted into CREATE DATABASE, which takes no bound parameters.
  std::snprintf(name, sizeof name, "qor_%016zx", std::hash<std::string>{}(key));
  PGconn* c = PQconnectdb(base.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied first, since PQfinish frees the connection's message.
    std::string message = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("PostgreSQL: " + message);
  }
  const char* params[] = {name};
  PGresult* found = PQexecParams(c, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params, nullptr,
                                 nullptr, 0);
  bool exists = PQresultStatus(found) == PGRES_TUPLES_OK && PQntuples(found) > 0;
  PQclear(found);
  if (!exists) {
    PGresult* made = PQexec(c, (std::string("CREATE DATABASE ") + name).c_str());
    bool ok = PQresultStatus(made) == PGRES_COMMAND_OK;
    std::string message = PQresultErrorMessage(made);
    PQclear(made);
    if (!ok) {
      PQfinish(c);
      throw std::runtime_error("CREATE DATABASE: " + message);
    }
  }
  PQfinish(c);
  // libpq lets a later keyword override an earlier one, so this replaces a dbname in the base,
  // which has to be in keyword=value form.
  return base + " dbname=" + name;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options opts) : opts_(std::move(opts)) {
  if (opts_.dir.empty()) {
    owned_dir_ = std::make_unique<TempDir>();
    dir_ = owned_dir_->path();
  } else {
    dir_ = opts_.dir;
  }
  port_ = opts_.port != 0 ? opts_.port : FreePort();
  // A DSN or a full config text from the caller takes precedence over the derived database.
  if (opts_.dsn.empty() && opts_.config_text.empty() && OnPostgres()) opts_.dsn = PostgresDatabase(dir_.string());
}

ServerProcess::~ServerProcess() { Stop(); }

// Runs at every spawn, so a port changed by Start reaches the file. A config_text is written
// verbatim and doesn't pick up port_.
void ServerProcess::WriteConfig() {
  std::ofstream out(dir_ / "server.yaml");
  if (!opts_.config_text.empty()) {
    out << opts_.config_text;
    return;
  }
  out << "server:\n  host: 127.0.0.1\n  port: " << port_ << "\n  mode: \"" << opts_.mode << "\"\n"
      << "jwt:\n  secret: \"" << opts_.secret << "\"\n  expire_hour: " << opts_.expire_hour << "\n"
      << "admin:\n  username: \"" << opts_.username << "\"\n  password: \"" << opts_.password << "\"\n"
      << opts_.extra_yaml;
  if (!opts_.dsn.empty()) out << "database:\n  driver: postgres\n  dsn: \"" << opts_.dsn << "\"\n";
}

pid_t ServerProcess::Spawn() {
  WriteConfig();
  std::vector<std::string> args = {QOR_SERVER_BIN};
  if (opts_.args.empty()) {
    args.push_back("-config");
    args.push_back(ConfigPath());
  } else {
    args.insert(args.end(), opts_.args.begin(), opts_.args.end());
  }
  std::string out_path = (dir_ / "stdout.log").string();
  std::string err_path = (dir_ / "stderr.log").string();
  // Until exec the child holds copies of every descriptor of this process,
  // listening sockets included, so ListensOn could take one of ours for the
  // server's. The pipe's write end closes at exec (or at exit); reading
  // until it does makes Spawn return only once the child is the server.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server dies with the thread that started it, also when the test
    // is killed; a parent gone before this took effect leaves the child to
    // init.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::close(exec_pipe[0]);
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // A mount namespace of its own, made private, keeps the read-only mounts from spreading to the
    // rest of the system. Each path takes two mounts because a first bind ignores the read-only
    // flag; only the remount applies it.
    if (!opts_.read_only.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(126);
      for (const auto& p : opts_.read_only) {
        if (::mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, p.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
          ::_exit(126);
      }
    }
    // Appending keeps the output of earlier runs, so the offset Start takes before spawning stays
    // valid.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    for (const auto& e : opts_.env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  char byte;
  while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  return pid;
}

// Returns true once the child listens, and false if it exits for another reason than a taken port
// or isn't listening within 20 seconds.
bool ServerProcess::Start() {
  Stop();
  for (int attempt = 0;; ++attempt) {
    size_t err_before = Stderr().size();
    pid_ = Spawn();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is reported as shells do: SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        exited = true;
        break;
      }
      // Only the program's own listening socket counts: something else may
      // answer on the port.
      if (ListensOn(pid_, port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      Stop();
      return false;
    }
    bool port_taken = Stderr().find("address already in use", err_before) != std::string::npos;
    // Attempts count from 0, so there are at most five. With a caller's config text a new port
    // would not reach the server, so there is no retry.
    if (!port_taken || !opts_.config_text.empty() || attempt == 4) return false;
    port_ = FreePort();
  }
}

// For runs expected to end by themselves: returns the exit code, or kills the child and returns -1
// on timeout.
int ServerProcess::RunToExit(int timeout_ms) {
  Stop();
  pid_ = Spawn();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return -1;
}

void ServerProcess::Stop() {
  // Also guards kill: a pid of -1 would signal every process it may, and 0 the caller's own group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  token_.clear();
}

std::string ServerProcess::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ / "stdout.log"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ / "stderr.log"); }

HttpResult ServerProcess::Get(const std::string& path, const std::vector<std::string>& headers) const {
  return Request("GET", URL(path), {}, headers);
}

HttpResult ServerProcess::Send(const std::string& method, const std::string& path, const std::string& body,
                               const std::vector<std::string>& headers) const {
  return Request(method, URL(path), body, headers);
}

// Logs in on first use and caches the token until Stop. A failed login leaves it empty, so the
// next call tries again.
std::string ServerProcess::Login() const {
  if (!token_.empty()) return token_;
  Json body = {{"username", opts_.username}, {"password", opts_.password}};
  auto res = Send("POST", "/api/auth/login", Dump(body), {"Content-Type: application/json"});
  Json env = res.JSON();
  if (env.is_object() && env.value("code", -1) == 0) token_ = env["data"]["token"].get<std::string>();
  return token_;
}

Json ServerProcess::Admin(const std::string& method, const std::string& path, const Json& body) const {
  // A null body is sent as no text at all, not as the JSON word null.
  std::string text = body.is_null() ? std::string() : Dump(body);
  auto res = Send(method, path, text, {"Authorization: Bearer " + Login(), "Content-Type: application/json"});
  return res.JSON();
}

}  // namespace qor::testutil
