// qor-client: the firewall agent. Reads client.yaml, enforces the server's
// policy on this host and reports what it sees; runs in the foreground (the
// qor-client systemd unit runs it so) until SIGTERM or SIGINT.

#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/app/agent.h"
#include "agent/app/blockpage_enforcer.h"
#include "agent/config/config.h"
#include "agent/enforce/iptables.h"
#include "agent/enforce/nginx.h"
#include "agent/geo/geo.h"
#include "agent/sources/access_log.h"
#include "agent/sources/packets.h"
#include "pkg/common/logging.h"

namespace {

constexpr const char* kUsage =
    "用法: qor-client [-config FILE] [-once]\n"
    "  -config FILE  配置文件（默认 /qor/client.yaml）\n"
    "  -once         执行一轮（注册、获取并应用策略、发送待发记录）后退出，全部成功时退出码为 0\n"
    "  -h            显示本帮助\n";

// Set in the signal handler and handed to agent.Run as its stop flag; atomic because a handler may
// interrupt the thread at any instruction.
std::atomic<bool> stopping{false};

// Does nothing but store the flag, since few library calls are permitted inside a signal handler.
// Shutdown then goes on in main once agent.Run returns.
void onSignal(int) { stopping.store(true); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qor::agent;
  // Policy answers of a large block list are read into buffers of many
  // megabytes every fetch; taken from mmap they go back to the system when
  // freed instead of staying in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::string config_path = "/qor/client.yaml";
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Drops one dash, so --config and -config compare alike; ---once becomes --once and ends as an
    // unknown argument.
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a == "-h" || a == "-help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "-once") {
      once = true;
    } else if (a == "-config" && i + 1 < argc) {
      // Taken only if a value follows. A trailing -config falls through to the unknown-argument
      // branch, because it lacks the = the next test needs.
      config_path = argv[++i];
    } else if (a.rfind("-config=", 0) == 0) {
      // 8 is the length of "-config=", so -config=/tmp/a.yaml yields /tmp/a.yaml.
      config_path = a.substr(8);
    } else {
      // Bad usage exits with 2, while configuration, start and round failures exit with 1.
      fprintf(stderr, "未知参数: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  auto config = LoadConfig(config_path);
  if (!config) {
    fprintf(stderr, "%s\n", config.error().message.c_str());
    return 1;
  }

  AgentParts parts;
  std::string geo_path = config->geo_database.empty() ? DefaultGeoDatabasePath() : config->geo_database;
  if (!geo_path.empty()) {
    // A database that fails to open only adds a notice; parts.geo then stays null and the agent
    // still starts.
    auto geo = GeoDatabase::Open(geo_path);
    if (geo) parts.geo = std::move(*geo);
    else parts.notices.push_back("地理数据库无法打开，地区规则与记录中的地区不可用: " + geo.error().message);
  } else {
    parts.notices.push_back("未找到地理数据库，地区规则与记录中的地区不可用");
  }

  std::string access_log = FindAccessLog(config->nginx_access_log);
  parts.enforcers.push_back(
      std::make_unique<IptablesEnforcer>(IptablesOptions{config->chain_name, config->nflog_group, config->iptables_backend}));
  NginxOptions nginx;
  nginx.conf_dir = config->nginx_conf_dir;
  nginx.snippet_dir = config->nginx_snippet_dir;
  nginx.access_log = access_log;
  nginx.reload = config->nginx_reload;
  // Borrows the database from parts.geo, so this must come after the geo step. Moving parts into
  // the agent later transfers ownership without relocating the database.
  parts.enforcers.push_back(std::make_unique<NginxEnforcer>(nginx, parts.geo.get()));
  parts.enforcers.push_back(std::make_unique<BlockPageEnforcer>());

  if (!access_log.empty()) {
    auto offsets = LoadOffsets(config->state_dir);
    std::optional<LogOffset> start;
    // Offsets are keyed by log path; with no entry for this path, start stays empty.
    if (auto it = offsets.find(access_log); it != offsets.end()) start = it->second;
    auto follower = std::make_unique<AccessLogFollower>(access_log, start);
    // Keep the raw pointer before the move below, which leaves follower null. The object itself is
    // owned by parts.sources.
    parts.access_log = follower.get();
    parts.sources.push_back(std::move(follower));
  }
  // Uses the same group number that was given to IptablesEnforcer above; the two must agree for
  // this source to see its log packets.
  if (auto nflog = NflogSource::Open(config->nflog_group)) parts.sources.push_back(std::move(*nflog));
  else parts.notices.push_back("无法读取防火墙日志，拦截记录不可用: " + nflog.error().message);
  if (auto conntrack = ConntrackSource::Open()) parts.sources.push_back(std::move(*conntrack));
  else parts.notices.push_back("无法读取连接事件，放行记录不可用: " + conntrack.error().message);

  AgentTimings timings;
  timings.fetch = std::chrono::seconds(config->policy_interval);
  Agent agent(*config, std::move(parts), timings);
  if (auto s = agent.Start(); !s) {
    fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  if (once) {
    auto s = agent.RunOnce();
    if (!s) {
      fprintf(stderr, "%s\n", s.error().message.c_str());
      return 1;
    }
    return 0;
  }

  // Reached only for the continuous mode, so a -once run never installs this handler. Ignoring
  // SIGPIPE makes a write to a closed connection fail with an error instead of ending the process.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  qor::log::Printf("qor-client {} 启动，服务端 {}", AgentVersion(), config->server_url);
  agent.Run(stopping);
  qor::log::Print("qor-client 已停止");
  return 0;
}
