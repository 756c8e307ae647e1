#pragma once

// Test support for the agent: a private "host" network namespace and a
// "visitor" namespace joined by a veth pair with addresses from
// 198.18.0.0/15, helpers to run programs and code inside either, a private
// nginx in the host namespace, and probes from the visitor that tell a
// dropped connection from a refused one from an answer.
//
// Everything is named with the test's process id and removed when its owner
// is destroyed (also when the test fails); names left behind by a test that
// died are swept when the next pair is made. Nothing here touches the
// machine's own network namespace: code and programs meant for a namespace
// run on a thread that has entered it, and the process aborts rather than
// run them anywhere else.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/error.h"
#include "agent/sys/run.h"

namespace qor::agent::testutil {

using namespace std::chrono_literals;

// `prefix` followed by this process's id ("qorh4242").
std::string PidName(std::string_view prefix);

// Polls `done` every few milliseconds until it holds or `limit` passes;
// returns its last value.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);

// Moves the calling thread into the named namespace (from `ip netns`).
// Aborts the process when that fails, so that nothing meant for a test
// namespace ever runs in the machine's own.
void EnterNamespace(const std::string& ns);

// Runs `fn` on a new thread inside namespace `ns` and returns its result.
template <class F>
auto InNamespace(const std::string& ns, F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    std::thread t([&] {
      EnterNamespace(ns);
      fn();
    });
    t.join();
  } else {
    std::optional<R> result;
    std::thread t([&] {
      EnterNamespace(ns);
      result.emplace(fn());
    });
    t.join();
    return std::move(*result);
  }
}

// A program started inside a namespace and not waited for. The destructor
// ends it (SIGTERM, then SIGKILL after a few seconds) and reaps it.
class Process {
 public:
  // Output and error go to `log` (appended), or are discarded when empty.
  static Result<std::unique_ptr<Process>> Start(const std::string& ns, const std::vector<std::string>& argv,
                                                const std::filesystem::path& log = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // Ends the program now; true when it had to be killed.
  void Stop();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// What a probe from the visitor met.
enum class Reach {
  Answered,  // connected (and for HTTP, an answer was read)
  Refused,   // connection refused (RST)
  Dropped,   // no answer within the time limit
};
const char* ReachName(Reach r);

struct HttpAnswer {
  Reach reach = Reach::Dropped;
  int status = 0;        // the status line's code, 0 when none was read
  std::string head;      // status line and headers
  std::string body;
};

class NetnsPair {
 public:
  // Makes both namespaces, the veth pair between them, their addresses and
  // loopback. The visitor has several addresses (VisitorIp(0..kVisitorIps-1))
  // so that one test can compare a listed and an unlisted source.
  static Result<std::unique_ptr<NetnsPair>> Create();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  static constexpr int kVisitorIps = 3;

  const std::string& host() const { return host_; }
  const std::string& visitor() const { return visitor_; }
  const std::string& HostIp() const { return host_ip_; }
  std::string VisitorIp(int n = 0) const;

  // Gives the visitor one more address (any of 198.18.0.0/15, such as one a
  // test geo database places in a region) and the host a route back to it.
  // Probes use it when their `from` is the address's number in the list
  // VisitorIp(kVisitorIps), VisitorIp(kVisitorIps + 1), ...
  Status AddVisitorAddress(const std::string& ip);

  Result<sys::RunOutput> RunInHost(const std::vector<std::string>& argv, const sys::RunOptions& options = {}) const;
  Result<sys::RunOutput> RunInVisitor(const std::vector<std::string>& argv, const sys::RunOptions& options = {}) const;

  // A TCP connection from the visitor's address number `from` to the host.
  Reach Connect(int from, int port, std::chrono::milliseconds limit = 1s) const;
  // GET `path` from the visitor with the given extra header lines
  // ("User-Agent: x"); reads the whole answer (the request asks to close).
  HttpAnswer HttpGet(int from, int port, const std::string& path = "/", const std::vector<std::string>& headers = {},
                     std::chrono::milliseconds limit = 2s) const;

 private:
  NetnsPair() = default;
  std::string host_, visitor_, host_ip_;
  std::string subnet_;  // "198.18.N."
  std::string host_if_, visitor_if_;
  std::vector<std::string> extra_ips_;
  bool made_host_ = false, made_visitor_ = false;
};

// A private nginx in a namespace: its own prefix folder, configuration,
// pid file and logs, never the machine's. The configuration is a skeleton
// around `http_body`, the text inside `http { }` (server blocks and all).
class Nginx {
 public:
  static Result<std::unique_ptr<Nginx>> Start(const std::string& ns, const std::filesystem::path& dir,
                                              const std::string& http_body, int wait_port);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ConfPath() const { return dir_ / "nginx.conf"; }
  // The nginx command line for this instance, followed by `extra`
  // (Command({"-s", "reload"})).
  std::vector<std::string> Command(const std::vector<std::string>& extra = {}) const;
  // Number of times the master has (re)loaded its configuration, read from
  // its error log: a reload counts once it starts its new workers.
  int Generation() const;
  // True once the workers of every earlier generation have exited, so that
  // no request is answered by an old configuration any more.
  bool Settled() const;

 private:
  Nginx() = default;
  std::string ns_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
};

// A scratch folder named with the process id, removed at destruction.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qor::agent::testutil
