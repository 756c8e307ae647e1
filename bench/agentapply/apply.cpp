// Enforces a block list of ENTRIES (default 100,000) addresses from a
// parsed policy inside a private network namespace and prints: the time to
// enforced, beside the time `ipset restore` alone takes to fill a set with
// the same entries (the baseline, same run, same namespace); the time of a
// second apply of the same policy (no system call); of an apply with one
// entry more and then one less, beside `ipset restore` of the same add or
// del line into a set of the same size (their baseline); and the process's
// resident memory before, while holding the policy and the enforcer, and
// with the enforcer alone.

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "agent/enforce/iptables.h"
#include "agent/testutil/netns.h"

using namespace qor::agent;
using namespace qor::agent::testutil;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Wall time and CPU time (this process and the programs it waited for).
struct Stopwatch {
  SteadyClock::time_point wall = SteadyClock::now();
  double cpu = cpuNow();
  static double cpuNow() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage u{};
      getrusage(who, &u);
      total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
  }
  double Wall() const { return std::chrono::duration<double>(SteadyClock::now() - wall).count(); }
  double Cpu() const { return cpuNow() - cpu; }
};

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Distinct addresses spread over 10.0.0.0/8 and 172.16.0.0/12, every
// tenth one expiring in a day, every fiftieth a /24 network.
Policy makePolicy(int entries) {
  Policy p;
  p.block_page.web_ports = {80};
  p.blocked_ips.reserve(entries);
  const auto day = Clock::now() + std::chrono::hours(24);
  for (int i = 0; i < entries; ++i) {
    uint32_t n = static_cast<uint32_t>(i) * 2654435761u % (1u << 24);
    BlockedEntry e{.id = static_cast<uint64_t>(i + 1), .reason = "自动封禁: 超过频率阈值"};
    if (i % 50 == 0) e.ip = fmt::format("172.{}.{}.0/24", 16 + (i / 50) % 16, (i / 800) % 256);
    else e.ip = fmt::format("10.{}.{}.{}", n >> 16, (n >> 8) & 0xff, n & 0xff);
    if (i % 10 == 0) e.expire_at = day;
    p.blocked_ips.push_back(std::move(e));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  auto net = NetnsPair::Create();
  if (!net) {
    std::fprintf(stderr, "namespace: %s\n", net.error().message.c_str());
    return 1;
  }
  const std::string ns = (*net)->host();
  const long rssStart = rssKiB();

  auto policy = std::make_unique<Policy>(makePolicy(entries));
  IptablesEnforcer enforcer({.chain = PidName("B")});

  Stopwatch applyTime;
  auto first = InNamespace(ns, [&] { return enforcer.Apply(*policy); });
  const double applyWall = applyTime.Wall(), applyCpu = applyTime.Cpu();
  if (!first) {
    std::fprintf(stderr, "apply: %s\n", first.error().message.c_str());
    return 1;
  }
  auto listed = (*net)->RunInHost({"ipset", "list", "-t", PidName("B") + "_block"});
  std::string count = "?";
  if (listed) {
    size_t at = listed->out.find("Number of entries: ");
    if (at != std::string::npos) count = listed->out.substr(at + 19, listed->out.find('\n', at) - at - 19);
  }

  Stopwatch againTime;
  auto second = InNamespace(ns, [&] { return enforcer.Apply(*policy); });
  const double againWall = againTime.Wall();

  policy->blocked_ips.push_back({.id = 0, .ip = "192.0.2.1"});
  Stopwatch oneMoreTime;
  auto third = InNamespace(ns, [&] { return enforcer.Apply(*policy); });
  const double oneMoreWall = oneMoreTime.Wall(), oneMoreCpu = oneMoreTime.Cpu();
  policy->blocked_ips.pop_back();
  Stopwatch oneLessTime;
  auto fourth = InNamespace(ns, [&] { return enforcer.Apply(*policy); });
  const double oneLessWall = oneLessTime.Wall(), oneLessCpu = oneLessTime.Cpu();
  const long rssWithPolicy = rssKiB();
  policy.reset();
  malloc_trim(0);
  const long rssEnforcer = rssKiB();

  // The baseline: the same entries through `ipset restore` alone.
  IptablesPlan plan = PlanIptables(makePolicy(entries), {});
  std::string script = "create qorbench hash:net family inet hashsize 131072 maxelem 200000 timeout 0\n";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  for (const auto& e : plan.block) {
    uint32_t a = static_cast<uint32_t>(e.key >> 8);
    int prefix = static_cast<int>(e.key & 0xff);
    script += fmt::format("add qorbench {}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    if (prefix != 32) script += fmt::format("/{}", prefix);
    if (e.expires) script += fmt::format(" timeout {}", e.expires - now);
    script += '\n';
  }
  Stopwatch baselineTime;
  auto baseline = (*net)->RunInHost({"ipset", "restore"}, {.input = script});
  const double baselineWall = baselineTime.Wall(), baselineCpu = baselineTime.Cpu();
  if (!baseline) {
    std::fprintf(stderr, "baseline: %s\n", baseline.error().message.c_str());
    return 1;
  }
  Stopwatch addTime;
  auto added = (*net)->RunInHost({"ipset", "-exist", "restore"}, {.input = "add qorbench 192.0.2.1\n"});
  const double addWall = addTime.Wall(), addCpu = addTime.Cpu();
  Stopwatch delTime;
  auto deleted = (*net)->RunInHost({"ipset", "-exist", "restore"}, {.input = "del qorbench 192.0.2.1\n"});
  const double delWall = delTime.Wall(), delCpu = delTime.Cpu();
  if (!added || !deleted) {
    std::fprintf(stderr, "baseline: one line failed\n");
    return 1;
  }

  std::printf("block-list entries                 %d (in the set: %s)\n", entries, count.c_str());
  std::printf("                                   wall      cpu\n");
  std::printf("apply, policy to enforced          %.3f s   %.3f s   (goal under 2 s)\n", applyWall, applyCpu);
  std::printf("baseline: ipset restore alone      %.3f s   %.3f s\n", baselineWall, baselineCpu);
  std::printf("ratio apply / baseline             %.2f      %.2f\n", applyWall / baselineWall,
              applyCpu / baselineCpu);
  std::printf("same policy again                  %.6f s   changed=%s\n", againWall,
              second && !second->changed ? "no" : "YES");
  std::printf("one entry more                     %.3f s   %.3f s   changed=%s\n", oneMoreWall, oneMoreCpu,
              third && third->changed ? "yes" : "NO");
  std::printf("baseline: ipset restore, add line  %.3f s   %.3f s\n", addWall, addCpu);
  std::printf("ratio one more / baseline          %.2f      %.2f\n", oneMoreWall / addWall, oneMoreCpu / addCpu);
  std::printf("one entry less                     %.3f s   %.3f s   changed=%s\n", oneLessWall, oneLessCpu,
              fourth && fourth->changed ? "yes" : "NO");
  std::printf("baseline: ipset restore, del line  %.3f s   %.3f s\n", delWall, delCpu);
  std::printf("ratio one less / baseline          %.2f      %.2f\n", oneLessWall / delWall, oneLessCpu / delCpu);
  std::printf("RSS at start                       %.1f MB\n", rssStart / 1024.0);
  std::printf("RSS with policy and enforcer       %.1f MB\n", rssWithPolicy / 1024.0);
  std::printf("RSS with the enforcer alone        %.1f MB   (goal under 30 MB for the agent)\n",
              rssEnforcer / 1024.0);
  return 0;
}
