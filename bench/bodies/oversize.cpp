// Oversized request bodies against a running qor-server: N connections at
// once each start a chunked upload of SIZE bytes to one route, sending until
// the server answers or closes, while one registered agent sends a heartbeat
// and a small log batch (8 KiB) every 20 ms on its own keep-alive connection. Prints the server's resident
// memory before, at its peak and after, and the heartbeat and small-batch
// delays meanwhile.
// The uploads carry the agent headers of "oversize"; with AGENT "known" that
// agent is registered first, else the server doesn't know it. With AGENT
// "batch" the agent is registered and each upload is instead a valid log
// batch of just under SIZE_MB, sent with its length: the largest batch the
// server accepts, whose writing the heartbeats then wait behind.
//
// Usage: qor_bench_oversize PORT SERVER_PID PATH [UPLOADS] [SIZE_MB] [CHUNK_KB] [ROUNDS] [AGENT]
// Loopback only.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawhttp.h"

namespace {

using namespace qor::bench;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the kernel's peak count (VmHWM) afresh at the current size, so that
// the peak read at the end is this run's, however briefly it lasted.
bool ResetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Upload {
  int status = 0;
  uint64_t sent = 0;
  bool stored = false;  // answered code 0
  double seconds = 0;
};

// The most entries the server takes in one batch.
constexpr size_t kMaxEntries = 50'000;

// A valid log batch of at most `size` bytes and kMaxEntries entries, entries
// shaped like real ones.
std::string BatchBody(uint64_t size, size_t& entries) {
  std::string body = "{\"logs\":[";
  entries = 0;
  for (;;) {
    std::string e = "{\"source_ip\":\"198.18." + std::to_string((entries >> 8) & 0xff) + "." +
                    std::to_string(entries & 0xff) +
                    "\",\"dest_port\":443,\"protocol\":\"tcp\",\"user_agent\":\"Mozilla/5.0 (Windows NT 10.0; "
                    "Win64; x64) AppleWebKit/537.36 Chrome/120.0\",\"path\":\"/index.html?page=" +
                    std::to_string(entries) +
                    "\",\"country\":\"中国\",\"province\":\"广东\",\"city\":\"深圳\",\"district\":\"南山\","
                    "\"action\":\"block\",\"rule_id\":1,\"rule_name\":\"r1\",\"bytes\":1234}";
    if (body.size() + e.size() + 3 > size || entries == kMaxEntries) break;
    if (entries > 0) body += ',';
    body += e;
    ++entries;
  }
  return body + "]}";
}

// Registers the agent `headers` name on a connection of its own.
bool Register(int port, const std::string& headers) {
  int fd = Connect(port);
  if (fd < 0) return false;
  std::string body = R"({"hostname":"bench","version":"1.0"})";
  std::string req = "POST /api/client/register HTTP/1.1\r\nHost: bench\r\n" + headers +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  std::string buf;
  bool ok = SendAll(fd, req.data(), req.size()) && ReadAnswer(fd, buf) == 200;
  ::close(fd);
  return ok;
}

// Sends the header and chunks until SIZE bytes or until the server stops
// reading; then reads the answer (the server answers before it closes).
Upload RunUpload(int port, const std::string& path, uint64_t size, size_t chunk, const std::string* batch) {
  Upload u;
  int fd = Connect(port);
  if (fd < 0) return u;
  auto t0 = Clock::now();
  if (batch != nullptr) {
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                      "X-Client-ID: oversize\r\nX-Client-Token: oversize\r\nContent-Length: " +
                      std::to_string(batch->size()) + "\r\n\r\n";
    std::string buf, answer;
    if (SendAll(fd, req.data(), req.size()) && SendAll(fd, batch->data(), batch->size())) {
      u.sent = batch->size();
      u.status = ReadAnswer(fd, buf, 120000, &answer);
      u.stored = answer.starts_with("{\"code\":0");
    }
    u.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return u;
  }
  std::string head = "POST " + path +
                     " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     "X-Client-ID: oversize\r\nX-Client-Token: oversize\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string piece;
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
  piece = size_line + std::string(chunk, ' ') + "\r\n";
  bool ok = SendAll(fd, head.data(), head.size());
  while (ok && u.sent < size) {
    // Stop early once an answer is waiting.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    ok = SendAll(fd, piece.data(), piece.size());
    if (ok) u.sent += chunk;
  }
  std::string buf;
  u.status = ReadAnswer(fd, buf, 5000);
  ::close(fd);
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID PATH [UPLOADS] [SIZE_MB] [CHUNK_KB] [ROUNDS] [AGENT]\n",
                 argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int pid = std::atoi(argv[2]);
  std::string path = argv[3];
  int uploads = argc > 4 ? std::atoi(argv[4]) : 8;
  uint64_t size = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1024) << 20;
  size_t chunk = (argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 64) << 10;
  int rounds = argc > 7 ? std::atoi(argv[7]) : 3;
  std::string mode = argc > 8 ? argv[8] : "unknown";
  bool known = mode == "known" || mode == "batch";
  std::string batch;
  size_t entries = 0;
  if (mode == "batch") batch = BatchBody(size, entries);
  if (known && !Register(port, "X-Client-ID: oversize\r\nX-Client-Token: oversize\r\n")) {
    std::fprintf(stderr, "registration of the uploading agent failed\n");
    return 1;
  }

  // A registered agent for the heartbeats.
  int hb = Connect(port);
  if (hb < 0) {
    std::fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  std::string agent = "X-Client-ID: bench-hb\r\nX-Client-Token: tok-hb\r\n";
  std::string reg_body = R"({"hostname":"bench","version":"1.0"})";
  std::string reg = "POST /api/client/register HTTP/1.1\r\nHost: bench\r\n" + agent +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(reg_body.size()) +
                    "\r\n\r\n" + reg_body;
  std::string hb_buf;
  if (!SendAll(hb, reg.data(), reg.size()) || ReadAnswer(hb, hb_buf) != 200) {
    std::fprintf(stderr, "agent registration failed\n");
    return 1;
  }
  std::string beat = "POST /api/client/heartbeat HTTP/1.1\r\nHost: bench\r\n" + agent + "Content-Length: 0\r\n\r\n";
  size_t small_entries = 0;
  std::string small_body = BatchBody(8 << 10, small_entries);
  std::string small = "POST /api/client/logs HTTP/1.1\r\nHost: bench\r\n" + agent +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(small_body.size()) +
                      "\r\n\r\n" + small_body;

  long before = StatusKiB(pid, "VmRSS");
  if (!ResetPeak(pid)) {
    std::fprintf(stderr, "cannot reset the peak of process %d (root needed)\n", pid);
    return 1;
  }
  std::atomic<bool> done{false};

  std::vector<double> delays;        // ms, heartbeats sent while uploads ran
  std::vector<double> batch_delays;  // ms, small batches sent while uploads ran
  int beat_failures = 0, batch_failures = 0;
  // Sends `req` on the agent's connection; its delay in ms, or -1 when it
  // failed (the connection is then made anew).
  auto exchange = [&](const std::string& req) {
    auto t0 = Clock::now();
    std::string answer;
    bool ok = SendAll(hb, req.data(), req.size()) && ReadAnswer(hb, hb_buf, 10000, &answer) == 200 &&
              answer.starts_with("{\"code\":0");
    if (ok) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(hb);
    hb = Connect(port);
    hb_buf.clear();
    return -1.0;
  };
  std::thread beater([&] {
    while (!done) {
      double ms = exchange(beat);
      if (ms < 0) {
        ++beat_failures;
      } else {
        delays.push_back(ms);
      }
      ms = exchange(small);
      if (ms < 0) {
        ++batch_failures;
      } else {
        batch_delays.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  auto t0 = Clock::now();
  std::mutex mu;
  std::vector<Upload> results;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i) {
      threads.emplace_back([&] {
        Upload u = RunUpload(port, path, size, chunk, batch.empty() ? nullptr : &batch);
        std::lock_guard lock(mu);
        results.push_back(u);
      });
    }
    for (auto& t : threads) t.join();
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  beater.join();
  long peak = StatusKiB(pid, "VmHWM");
  long after = StatusKiB(pid, "VmRSS");

  int refused = 0, answered = 0;
  uint64_t max_sent = 0;
  for (const Upload& u : results) {
    if (u.status == 413) ++refused;
    if (u.status != 0) ++answered;
    max_sent = std::max(max_sent, u.sent);
  }
  std::sort(delays.begin(), delays.end());
  double p50 = delays.empty() ? 0 : delays[delays.size() / 2];
  double worst = delays.empty() ? 0 : delays.back();
  std::sort(batch_delays.begin(), batch_delays.end());
  double batch_p50 = batch_delays.empty() ? 0 : batch_delays[batch_delays.size() / 2];
  double batch_worst = batch_delays.empty() ? 0 : batch_delays.back();
  if (!batch.empty()) {
    int stored = 0;
    double slowest = 0;
    for (const Upload& u : results) {
      stored += u.stored ? 1 : 0;
      slowest = std::max(slowest, u.seconds);
    }
    std::printf("%s: %d rounds of %d concurrent valid batches of %zu entries (%.1f MiB), %.1f s\n", path.c_str(),
                rounds, uploads, entries, batch.size() / 1048576.0, took);
    std::printf("  stored: %d of %zu; slowest answer %.2f s\n", stored, results.size(), slowest);
  } else {
    std::printf("%s (%s agent): %d rounds of %d concurrent chunked uploads of %llu MiB in %zu KiB chunks, %.1f s\n",
                path.c_str(), mode.c_str(), rounds, uploads, static_cast<unsigned long long>(size >> 20),
                chunk >> 10, took);
    std::printf("  answered: %d of %zu, 413 among them: %d; most sent before the answer: %.1f MiB\n", answered,
                results.size(), refused, max_sent / 1048576.0);
  }
  std::printf("  server RSS: before %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (+%.1f)\n", before / 1024.0,
              peak / 1024.0, (peak - before) / 1024.0, after / 1024.0, (after - before) / 1024.0);
  std::printf("  heartbeats meanwhile: %zu answered, %d failed, median %.1f ms, worst %.1f ms\n", delays.size(),
              beat_failures, p50, worst);
  std::printf("  small batches (%zu entries) meanwhile: %zu stored, %d failed, median %.1f ms, worst %.1f ms\n",
              small_entries, batch_delays.size(), batch_failures, batch_p50, batch_worst);

  // The goals: refused uploads grow memory by less than 50 MiB at the peak;
  // what any run took is given back; heartbeats keep being answered, and
  // behind the largest valid batches none waits more than 500 ms.
  std::vector<std::string> missed;
  if (batch.empty() && peak - before >= 50 * 1024) missed.push_back("peak RSS grew by 50 MiB or more");
  if (after - before >= 50 * 1024) missed.push_back("RSS not given back");
  if (beat_failures > 0 || delays.empty()) missed.push_back("heartbeats failed");
  if (!batch.empty() && worst > 500) missed.push_back("a heartbeat waited over 500 ms");
  if (!batch.empty()) {
    for (const Upload& u : results)
      if (!u.stored) {
        missed.push_back("a valid batch was not stored");
        break;
      }
  }
  if (missed.empty()) {
    std::printf("  goals met\n");
    return 0;
  }
  for (const std::string& m : missed) std::printf("  GOAL MISSED: %s\n", m.c_str());
  return 3;
}
