// Many agents, each on a keep-alive connection of its own, against a running
// qor-server: what a connection costs the server while it idles between
// heartbeats and while it holds a waiting policy fetch, and how heartbeats
// fare among them.
//
//   1. AGENTS agents register (over a few connections, then closed) and each
//      sends one heartbeat: the server's resident memory (VmRSS) after that
//      is the baseline.
//   2. Each agent opens its connection and sends a heartbeat on it; once
//      all are answered the connections idle: memory per idle connection.
//   3. For SECONDS, heartbeats at RATE a second, round robin over the
//      agents' connections: their p50/p99/worst latency, failures, and the
//      connections the server dropped.
//   4. Each agent fetches its policy, then waits for a change of it
//      (If-None-Match, ?wait=WAIT): memory per connection holding a fetch.
//
// Usage: qor_bench_fleet PORT SERVER_PID AGENTS RATE SECONDS
// Loopback only; registration must be open (no agent.enroll_key).

#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawhttp.h"

namespace {

using namespace qor::bench;

int g_port = 0;
int g_server_pid = 0;
constexpr int kWaitSeconds = 60;  // the longest the server holds a fetch; it outlasts the measuring

// The server's resident memory in KiB ("VmRSS" or "VmHWM").
long ServerMemory(const char* field) {
  std::ifstream in("/proc/" + std::to_string(g_server_pid) + "/status");
  std::string line;
  std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

std::string Post(const std::string& path, const std::string& id, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nX-Client-ID: " + id + "\r\nX-Client-Token: tok-" + id +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string& target, const std::string& id, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: bench\r\nX-Client-ID: " + id + "\r\nX-Client-Token: tok-" + id +
         "\r\n" + extra + "\r\n";
}

std::string AgentID(size_t i) { return "fleet-" + std::to_string(i); }

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool Ok() const { return status == 304 || (status == 200 && body.find("\"code\":0") != std::string::npos); }
};

// Keep-alive connections driven from one thread with epoll; at most one
// request in flight on each.
class Fleet {
 public:
  struct Conn {
    int fd = -1;
    std::string in;
    bool busy = false;
    Clock::time_point sent;
  };

  Fleet() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Fleet() {
    for (Conn& c : conns_) Close(c);
    ::close(ep_);
  }

  // Opens n connections; false when one could not be made.
  bool Open(size_t n) {
    conns_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      int fd = Connect(g_port);
      if (fd < 0) {
        std::fprintf(stderr, "connection %zu of %zu failed\n", i, n);
        return false;
      }
      conns_[i].fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    return true;
  }

  size_t Size() const { return conns_.size(); }
  Conn& At(size_t i) { return conns_[i]; }
  size_t Busy() const { return busy_; }
  size_t Dropped() const { return dropped_; }

  // Sends a request on connection i; false when it is gone or busy.
  bool Send(size_t i, const std::string& request) {
    Conn& c = conns_[i];
    if (c.fd < 0 || c.busy) return false;
    c.sent = Clock::now();
    if (!SendAll(c.fd, request.data(), request.size())) {
      Drop(c);
      return false;
    }
    c.busy = true;
    ++busy_;
    return true;
  }

  // Waits up to ms for answers; calls on_answer(i, answer, latency in ms)
  // for each, and on_answer(i, {}, latency) for a connection that ended.
  void Poll(int ms, const std::function<void(size_t, const Answer&, double)>& on_answer) {
    epoll_event events[256];
    int n = ::epoll_wait(ep_, events, 256, ms);
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      Conn& c = conns_[i];
      if (c.fd < 0) continue;
      char buf[16384];
      bool closed = false;
      for (;;) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      Answer a;
      while (c.busy && Take(c, a)) {
        c.busy = false;
        --busy_;
        on_answer(i, a, Since(c.sent));
      }
      if (closed) {
        bool was_busy = c.busy;
        double ms_since = Since(c.sent);
        Drop(c);
        if (was_busy) on_answer(i, Answer{}, ms_since);
      }
    }
  }

  // Runs `request(i)` once on every connection, at most `window` at once,
  // then waits for the answers; returns how many failed.
  size_t Once(const std::function<std::string(size_t)>& request, size_t window,
              const std::function<void(size_t, const Answer&)>& seen = {}) {
    size_t next = 0, failed = 0;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while ((next < conns_.size() || busy_ > 0) && Clock::now() < deadline) {
      while (next < conns_.size() && busy_ < window) {
        if (!Send(next, request(next))) ++failed;
        ++next;
      }
      Poll(100, [&](size_t i, const Answer& a, double) {
        if (!a.Ok()) ++failed;
        if (seen) seen(i, a);
      });
    }
    return failed + busy_;
  }

  void CloseAll() {
    for (Conn& c : conns_) Close(c);
    conns_.clear();
    busy_ = 0;
  }

 private:
  static double Since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }

  // Takes one whole answer with a Content-Length body (or none) off c.in.
  static bool Take(Conn& c, Answer& a) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    size_t cl = c.in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::strtoull(c.in.c_str() + cl + 16, nullptr, 10);
    if (c.in.size() < end + 4 + length) return false;
    a.status = std::atoi(c.in.c_str() + 9);
    a.head = c.in.substr(0, end);
    a.body = c.in.substr(end + 4, length);
    c.in.erase(0, end + 4 + length);
    return true;
  }

  void Drop(Conn& c) {
    if (c.fd < 0) return;
    Close(c);
    ++dropped_;
  }

  void Close(Conn& c) {
    if (c.fd < 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (c.busy) --busy_;
    c.busy = false;
    c.in.clear();
  }

  int ep_;
  std::vector<Conn> conns_;
  size_t busy_ = 0;
  size_t dropped_ = 0;
};

// Waits until the server's memory stops moving (two readings 300 ms apart
// within 64 KiB), at most 5 s, and gives it.
long SettledMemory() {
  long last = ServerMemory("VmRSS");
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long now = ServerMemory("VmRSS");
    if (std::labs(now - last) < 64) return now;
    last = now;
  }
  return last;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID AGENTS RATE SECONDS\n", argv[0]);
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_server_pid = std::atoi(argv[2]);
  size_t agents = std::strtoull(argv[3], nullptr, 10);
  double rate = std::atof(argv[4]);
  double seconds = std::atof(argv[5]);
  const std::string beat_body = "";

  // 1. Registration and a first heartbeat of every agent over a few
  // connections, so that the baseline holds what the server keeps per agent.
  {
    Fleet setup;
    if (!setup.Open(32)) return 1;
    size_t next = 0, failed = 0;
    for (const char* path : {"/api/client/register", "/api/client/heartbeat"}) {
      next = 0;
      while (next < agents || setup.Busy() > 0) {
        for (size_t c = 0; c < setup.Size() && next < agents; ++c) {
          if (setup.At(c).busy || setup.At(c).fd < 0) continue;
          std::string body = std::string(path).ends_with("register")
                                 ? "{\"hostname\":\"" + AgentID(next) + "\",\"version\":\"1.0\"}"
                                 : beat_body;
          if (!setup.Send(c, Post(path, AgentID(next), body))) ++failed;
          ++next;
        }
        setup.Poll(100, [&](size_t, const Answer& a, double) {
          if (!a.Ok()) ++failed;
        });
      }
    }
    if (failed > 0) {
      std::fprintf(stderr, "%zu registrations or first heartbeats failed\n", failed);
      return 1;
    }
  }
  long base = SettledMemory();

  // 2. Every agent's own connection, used once, then idle.
  Fleet fleet;
  if (!fleet.Open(agents)) return 1;
  size_t failed = fleet.Once([&](size_t i) { return Post("/api/client/heartbeat", AgentID(i), beat_body); }, 512);
  if (failed > 0) std::fprintf(stderr, "%zu heartbeats on the agents' connections failed\n", failed);
  long idle = SettledMemory();

  // 3. Heartbeats at `rate`, round robin.
  std::vector<double> latencies;
  size_t beat_failures = 0, skipped = 0;
  {
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t sent = 0;
    auto on_answer = [&](size_t, const Answer& a, double ms) {
      latencies.push_back(ms);
      if (!a.Ok()) ++beat_failures;
    };
    while (Clock::now() < end) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      size_t due = static_cast<size_t>(elapsed * rate);
      for (; sent < due; ++sent) {
        size_t i = sent % agents;
        if (!fleet.Send(i, Post("/api/client/heartbeat", AgentID(i), beat_body))) ++skipped;
      }
      fleet.Poll(1, on_answer);
    }
    auto drain_until = Clock::now() + std::chrono::seconds(10);
    while (fleet.Busy() > 0 && Clock::now() < drain_until) fleet.Poll(100, on_answer);
    beat_failures += fleet.Busy();
  }
  size_t dropped = fleet.Dropped();
  long after_beats = SettledMemory();

  // 4. A policy fetch on every connection, then a waiting one.
  std::vector<std::string> etags(agents);
  size_t fetch_failed = fleet.Once([&](size_t i) { return Get("/api/client/rules", AgentID(i)); }, 512,
                                   [&](size_t i, const Answer& a) {
                                     size_t at = a.head.find("ETag: ");
                                     if (at != std::string::npos) {
                                       etags[i] = a.head.substr(at + 6, a.head.find("\r\n", at) - at - 6);
                                     }
                                   });
  size_t held_sent = 0, held_answered = 0;
  for (size_t i = 0; i < agents; ++i) {
    if (fleet.Send(i, Get("/api/client/rules?wait=" + std::to_string(kWaitSeconds), AgentID(i),
                          "If-None-Match: " + etags[i] + "\r\n"))) {
      ++held_sent;
    }
    if (i % 512 == 511) fleet.Poll(0, [&](size_t, const Answer&, double) { ++held_answered; });
  }
  // Held fetches are not answered; a second without answers means all are held.
  for (int quiet = 0; quiet < 10;) {
    size_t before = held_answered;
    fleet.Poll(100, [&](size_t, const Answer&, double) { ++held_answered; });
    quiet = held_answered == before ? quiet + 1 : 0;
  }
  long holding = SettledMemory();
  long peak = ServerMemory("VmHWM");
  fleet.CloseAll();

  double n = static_cast<double>(agents);
  std::printf("agents: %zu, each on its own connection\n", agents);
  std::printf("server memory with the agents registered, no connections: %.1f MiB\n", base / 1024.0);
  std::printf("idle connections:   %.1f MiB, %.0f bytes a connection\n", idle / 1024.0, (idle - base) * 1024.0 / n);
  std::printf("heartbeats at %.0f/s for %.0f s: p50 %.1f ms, p99 %.1f ms, worst %.1f ms (%zu answered, %zu failed, "
              "%zu not sent: the agent's last one unanswered, %zu connections dropped)\n",
              rate, seconds, Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0),
              latencies.size(), beat_failures, skipped, dropped);
  std::printf("after the heartbeats: %.1f MiB, %.0f bytes a connection\n", after_beats / 1024.0,
              (after_beats - base) * 1024.0 / n);
  std::printf("holding a waiting policy fetch each: %.1f MiB, %.0f bytes a connection (%zu fetches failed, %zu "
              "held of %zu, %zu answered early)\n",
              holding / 1024.0, (holding - base) * 1024.0 / n, fetch_failed, held_sent - held_answered, held_sent,
              held_answered);
  std::printf("server peak (VmHWM): %.1f MiB\n", peak / 1024.0);
  return 0;
}
