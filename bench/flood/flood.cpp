// One agent floods a running qor-server with log batches while other agents
// send heartbeats and batches of their own and the console lists the agents.
// Runs the same load twice, first without the flood, then with it: FLOODERS
// connections of the one agent each posting a batch of about BATCH_KB again
// and again. Prints, for each run, the median and worst latency of the
// heartbeats and of the console's agent list, the other agents' ingestion
// rate and what became of the flood's batches. Goal: heartbeats and console
// reads under 500 ms worst case during the flood, and the other agents'
// ingestion as without it.
//
// Usage: qor_bench_flood PORT [SECONDS] [FLOODERS] [BATCH_KB] [AGENTS]
// Loopback only; the administrator is admin / bench-pass.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawhttp.h"

namespace {

using namespace qor::bench;

int g_port = 0;

// A keep-alive connection that reconnects when the server closes it.
class Conn {
 public:
  ~Conn() { Drop(); }
  // Sends one request and reads its answer; the envelope's code, -1 when the
  // exchange failed.
  int Exchange(const std::string& request, std::string* body_out = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && (fd_ = Connect(g_port)) < 0) return -1;
      std::string body;
      if (SendAll(fd_, request.data(), request.size()) && ReadAnswer(fd_, buf_, 30000, &body) != 0) {
        if (body_out) *body_out = body;
        if (body.find("\"code\":0") != std::string::npos) return 0;
        size_t at = body.find("\"code\":");
        return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 7);
      }
      Drop();
    }
    return -1;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string Post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string AgentHeaders(const std::string& id) { return "X-Client-ID: " + id + "\r\nX-Client-Token: tok-" + id + "\r\n"; }

// A batch of entries shaped like real ones, of about `bytes`.
std::string Batch(size_t bytes, int seed) {
  std::string body = "{\"logs\":[";
  for (int i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += ',';
    body += "{\"source_ip\":\"198.18." + std::to_string(seed % 250) + "." + std::to_string(i % 250) +
            "\",\"dest_port\":443,\"protocol\":\"tcp\",\"user_agent\":\"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\","
            "\"path\":\"/index.html\",\"country\":\"CN\",\"action\":\"allow\",\"bytes\":1234}";
  }
  return body + "]}";
}

struct Latencies {
  std::mutex mu;
  std::vector<double> ms;
  int failures = 0;
  void Add(double v, bool ok) {
    std::lock_guard lock(mu);
    ms.push_back(v);
    if (!ok) ++failures;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    if (ms.empty()) return "no requests";
    std::sort(ms.begin(), ms.end());
    char out[160];
    std::snprintf(out, sizeof out, "median %7.1f ms, worst %7.1f ms (%zu requests, %d failed)", ms[ms.size() / 2],
                  ms.back(), ms.size(), failures);
    return out;
  }
};

struct Run {
  Latencies heartbeats, console;
  std::atomic<long> other_records{0};
  std::atomic<long> flood_stored{0}, flood_refused{0}, flood_failed{0};
};

double Since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void RunLoad(Run& run, double seconds, int flooders, size_t batch_bytes, int agents, const std::string& token) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The flood: one agent, many connections.
  const std::string flood_batch = Post("/api/client/logs", AgentHeaders("flooder"), Batch(batch_bytes, 1));
  for (int i = 0; i < flooders; ++i) {
    threads.emplace_back([&] {
      Conn c;
      while (!stop) {
        int code = c.Exchange(flood_batch);
        if (code == 0) ++run.flood_stored;
        else if (code == 429) ++run.flood_refused;
        else ++run.flood_failed;
        if (code != 0) c.Drop();  // a refused batch's connection is closed by the server
      }
    });
  }
  // The other agents: each sends a heartbeat every 100 ms and a batch of
  // 100 records between them.
  for (int a = 0; a < agents; ++a) {
    threads.emplace_back([&, a] {
      std::string id = "agent-" + std::to_string(a);
      const std::string beat = Post("/api/client/heartbeat", AgentHeaders(id), "");
      const std::string batch = Post("/api/client/logs", AgentHeaders(id), Batch(100 * 150, a + 2));
      size_t records = 0;
      for (size_t p = 0; (p = batch.find("source_ip", p)) != std::string::npos; ++p) ++records;
      Conn c;
      auto next_beat = Clock::now();
      while (!stop) {
        if (Clock::now() >= next_beat) {
          auto t = Clock::now();
          int code = c.Exchange(beat);
          run.heartbeats.Add(Since(t), code == 0);
          next_beat = t + std::chrono::milliseconds(100);
          continue;
        }
        if (c.Exchange(batch) == 0) run.other_records += static_cast<long>(records);
      }
    });
  }
  // The console lists the agents every 100 ms.
  threads.emplace_back([&] {
    const std::string list = "GET /api/admin/clients HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    Conn c;
    while (!stop) {
      auto t = Clock::now();
      int code = c.Exchange(list);
      run.console.Add(Since(t), code == 0);
      std::this_thread::sleep_until(t + std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS] [FLOODERS] [BATCH_KB] [AGENTS]\n", argv[0]);
    return 2;
  }
  g_port = std::atoi(argv[1]);
  double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  int flooders = argc > 3 ? std::atoi(argv[3]) : 32;
  size_t batch_bytes = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1024) * 1024;
  int agents = argc > 5 ? std::atoi(argv[5]) : 4;

  Conn setup;
  std::string body;
  for (int a = -1; a < agents; ++a) {
    std::string id = a < 0 ? "flooder" : "agent-" + std::to_string(a);
    if (setup.Exchange(Post("/api/client/register", AgentHeaders(id) + "X-Enroll-Key: bench-key\r\n",
                            "{\"hostname\":\"" + id + "\",\"version\":\"1.0\"}")) != 0) {
      std::fprintf(stderr, "registering %s failed\n", id.c_str());
      return 1;
    }
  }
  if (setup.Exchange(Post("/api/auth/login", "", R"({"username":"admin","password":"bench-pass"})"), &body) != 0) {
    std::fprintf(stderr, "login failed: %s\n", body.c_str());
    return 1;
  }
  size_t at = body.find("\"token\":\"");
  std::string token = body.substr(at + 9, body.find('"', at + 9) - at - 9);

  Run quiet, flood;
  RunLoad(quiet, seconds, 0, batch_bytes, agents, token);
  RunLoad(flood, seconds, flooders, batch_bytes, agents, token);

  std::printf("%d other agents for %.0f s each run; the flood: %d connections of one agent, batches of %zu KiB\n",
              agents, seconds, flooders, batch_bytes / 1024);
  for (auto* r : {&quiet, &flood}) {
    const char* name = r == &quiet ? "without the flood" : "during the flood ";
    std::printf("%s  heartbeats:   %s\n", name, r->heartbeats.Text().c_str());
    std::printf("%s  console list: %s\n", name, r->console.Text().c_str());
    std::printf("%s  other agents: %.0f records/s\n", name, double(r->other_records) / seconds);
  }
  std::printf("other agents' ingestion during the flood: %.2f of the rate without it\n",
              quiet.other_records ? double(flood.other_records) / double(quiet.other_records) : 0.0);
  std::printf("flood batches: %ld stored, %ld refused with code 429, %ld failed otherwise\n", long(flood.flood_stored),
              long(flood.flood_refused), long(flood.flood_failed));
  return 0;
}
