// Reads an access log the way the agent does (follow, parse each line into
// a record) and compares the time with `wc -l` counting the same file, run
// right before on the same (cached) file. Prints lines/s of both and the
// ratio agent/wc (goal: at least 0.3, and at least 50,000 lines/s). Both
// are timed by the CPU time they used as well as by the clock, since on a
// shared machine the clock also counts the time others held the CPU.
//
//   qor_bench_agentlog [lines]   (default 1,000,000)

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/sources/access_log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  fs::path dir = fs::temp_directory_path() / ("qor-bench-agentlog-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "access.log").string();
  {
    std::ofstream out(path);
    const char* agents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/120.0.0.0 Safari/537.36",
                            "curl/7.88.1", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"};
    for (long i = 0; i < lines; ++i) {
      out << "198.18." << (i / 250) % 250 << '.' << i % 250 << " - - [18/Dec/2026:03:04:05 +0000] \"GET /item/"
          << i << "?page=" << i % 7 << " HTTP/1.1\" 200 " << 512 + i % 4096 << " \"-\" \"" << agents[i % 3]
          << "\" qor_rule=" << (i % 50 == 0 ? "12" : "-") << " qor_port=80\n";
    }
  }
  auto bytes = fs::file_size(path);

  // Warm the page cache, then time wc -l.
  std::string wc = "wc -l < '" + path + "' > /dev/null";
  if (std::system(wc.c_str()) != 0) return 1;
  double wc_cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  if (std::system(wc.c_str()) != 0) return 1;
  double wc_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double wc_cpu = cpuSeconds(RUSAGE_CHILDREN) - wc_cpu0;

  qor::agent::AccessLogFollower follower(path, qor::agent::LogOffset{});
  std::vector<qor::agent::AccessRecord> out;
  size_t records = 0;
  double agent_cpu0 = cpuSeconds(RUSAGE_SELF);
  auto t1 = Clock::now();
  while (true) {
    out.clear();
    if (!follower.CollectUpTo(out, 10000)) return 1;
    if (out.empty()) break;
    records += out.size();
  }
  double agent_s = std::chrono::duration<double>(Clock::now() - t1).count();
  double agent_cpu = cpuSeconds(RUSAGE_SELF) - agent_cpu0;
  fs::remove_all(dir);

  if (records != static_cast<size_t>(lines)) {
    std::fprintf(stderr, "read %zu records of %ld lines\n", records, lines);
    return 1;
  }
  std::printf("file: %ld lines, %.1f MB\n", lines, bytes / 1e6);
  std::printf("wc -l:  %.3f s wall %10.0f lines/s   %.3f s cpu %10.0f lines/s\n", wc_s, lines / wc_s, wc_cpu,
              lines / wc_cpu);
  std::printf("agent:  %.3f s wall %10.0f lines/s   %.3f s cpu %10.0f lines/s\n", agent_s, lines / agent_s,
              agent_cpu, lines / agent_cpu);
  std::printf("ratio agent/wc: wall %.2f, cpu %.2f (goal >= 0.30; agent goal >= 50000 lines/s)\n", wc_s / agent_s,
              wc_cpu / agent_cpu);
  return 0;
}
