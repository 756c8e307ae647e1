// qor-server: loads server.yaml, prepares the database and serves the agent
// API, the administrator API and the console until the process is killed.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/logging.h"
#include "server/api/console.h"
#include "server/api/handlers.h"
#include "server/config/config.h"
#include "server/services/services.h"
#include "server/store/postgres/postgres.h"
#include "server/store/sqlite/sqlite.h"
#include "server/http/http.h"
#include "server/middleware/global.h"

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kLoginBodyLimit = 64 << 10;

constexpr const char* kConfigHelp = "配置文件路径（默认: 程序同目录/server.yaml 或 /qor/server.yaml）";

void Usage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -config string\n    \t%s\n", program, kConfigHelp);
}

// Single-dash options as command-line tools of this family parse them:
// "-config path", "-config=path", double dashes accepted, parsing stops at the
// first positional argument or at "--"; positional arguments are ignored.
std::string ParseFlags(int argc, char** argv) {
  std::string config;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      Usage(argv[0]);
      std::exit(2);
    }
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      std::exit(0);
    }
    if (name != "config") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", int(name.size()), name.data());
      Usage(argv[0]);
      std::exit(2);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -config\n");
        Usage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    config = value;
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor;
  // Large buffers (request bodies, the records of a large log batch) are
  // mapped from the system and given back when freed, and a thread's heap
  // gives back what it has free beyond 4 MiB. Left to itself the allocator
  // raises both thresholds after the first large buffer and then keeps up
  // to twice its size, freed, in every thread's heap for good.
  ::mallopt(M_MMAP_THRESHOLD, kBodyLimit);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  std::string flag_config = ParseFlags(argc, argv);

  std::string config_path = config::ResolveConfigPath(flag_config, "server.yaml");
  log::Printf("配置文件: {}", config_path);

  auto loaded = config::Load(config_path);
  if (!loaded) log::Fatalf("加载配置失败: {}", loaded.error().message);
  auto cfg = std::make_shared<config::SharedConfig>(std::move(*loaded));

  const std::string& mode = cfg->Server().Mode;
  if (!mode.empty() && mode != "debug" && mode != "release" && mode != "test")
    log::Fatalf("未知的运行模式 server.mode: {} (可选: debug release test)", mode);
  bool debug = mode.empty() || mode == "debug";

  auto store = cfg->Database().Driver == config::kDriverPostgres ? store::postgres::Open(cfg->Snapshot())
                                                               : store::sqlite::Open(cfg->Snapshot());
  if (!store) log::Fatalf("数据库初始化失败: {}", store.error());
  services::Services services = services::Start(*store, cfg->Audit().KeepDays);

  http::Router router;
  router.Use(middleware::RequestLogger());
  router.Use(middleware::Recovery());
  router.Use(middleware::CORS());

  api::RegisterRoutes(router, *store, services, cfg, config_path);

  if (auto ok = api::RegisterConsole(router, web::Files()); !ok) log::Fatal(ok.error());

  // Request bodies: a log batch may be large (server.log_body_limit_mb); a
  // login is a name and a password; everything else (agent control, the
  // console's calls, the largest being a block page's HTML) fits in 1 MiB.
  // Two batches of the largest size may be read and stored at once; more
  // wait their turn, so that many agents sending large batches together
  // cost a bounded amount of memory.
  http::ServerOptions options;
  options.body_limit = kBodyLimit;
  size_t log_body_limit = static_cast<size_t>(cfg->Server().LogBodyLimitMB) << 20;
  router.BodyLimit("POST", "/api/auth/login", kLoginBodyLimit);
  router.BodyLimit("POST", "/api/client/logs", log_body_limit);
  options.free_body = kBodyLimit;
  options.body_budget = 2 * log_body_limit;
  options.host = cfg->Server().Host;
  options.debug = debug;
  std::string address = fmt::format("{}:{}", cfg->Server().Host, cfg->Server().Port);
  if (cfg->Server().Port < 0 || cfg->Server().Port > 65535)
    log::Fatalf("启动失败: listen tcp: address {}: invalid port", address);
  options.port = static_cast<uint16_t>(cfg->Server().Port);

  http::Server server(router, options);
  log::Printf("QOR 服务端启动: http://{}/admin/", address);
  log::Printf("默认账号: {}", cfg->Admin().Username);
  if (cfg->Agent().EnrollKey.empty())
    log::Printf("⚠️ 未设置 agent.enroll_key: 任何能访问本端口的主机都可以注册为客户端");
  if (auto ok = server.Listen(); !ok) log::Fatalf("启动失败: {}", ok.error());
  if (auto ok = server.Run(); !ok) log::Fatalf("启动失败: {}", ok.error());
  return 0;
}
