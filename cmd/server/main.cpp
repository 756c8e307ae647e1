// qor-server: loads server.yaml, prepares the database and serves the agent
// API, the administrator API and the console until the process is killed.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/common/logging.h"
#include "server/api/console.h"
#include "server/api/handlers.h"
#include "server/config/config.h"
#include "server/services/services.h"
#include "server/store/postgres/migrate.h"
#include "server/store/postgres/postgres.h"
#include "server/store/sqlite/sqlite.h"
#include "server/http/http.h"
#include "server/middleware/global.h"

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kLoginBodyLimit = 64 << 10;

constexpr const char* kConfigHelp = "配置文件路径（默认: 程序同目录/server.yaml 或 /qor/server.yaml）";
constexpr const char* kMigrateFromHelp =
    "把这个 SQLite 数据库迁移到配置文件指定的 PostgreSQL 数据库，完成后退出";
constexpr const char* kMigrateResumeHelp = "继续一次中断的迁移（与 -migrate-from 一起使用）";

void Usage(const char* program) {
  std::fprintf(stderr,
               "Usage of %s:\n  -config string\n    \t%s\n  -migrate-from string\n    \t%s\n"
               "  -migrate-resume\n    \t%s\n",
               program, kConfigHelp, kMigrateFromHelp, kMigrateResumeHelp);
}

struct Flags {
  std::string config;
  std::string migrate_from;
  bool migrate_resume = false;
};

[[noreturn]] void BadFlags(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  Usage(program);
  std::exit(2);
}

// Single-dash options as command-line tools of this family parse them:
// "-config path", "-config=path", double dashes accepted, parsing stops at the
// first positional argument or at "--"; positional arguments are ignored. A
// boolean option takes no separate value ("-migrate-resume",
// "-migrate-resume=false").
Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') BadFlags(argv[0], fmt::format("bad flag syntax: {}", arg));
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
    if (name == "migrate-resume") {
      if (!has_value || value == "true" || value == "1" || value == "t") {
        flags.migrate_resume = true;
      } else if (value == "false" || value == "0" || value == "f") {
        flags.migrate_resume = false;
      } else {
        BadFlags(argv[0], fmt::format("invalid boolean value \"{}\" for -migrate-resume", value));
      }
      continue;
    }
    if (name != "config" && name != "migrate-from") {
      BadFlags(argv[0], fmt::format("flag provided but not defined: -{}", name));
    }
    if (!has_value) {
      if (i + 1 >= argc) BadFlags(argv[0], fmt::format("flag needs an argument: -{}", name));
      value = argv[++i];
    }
    (name == "config" ? flags.config : flags.migrate_from) = value;
  }
  if (flags.migrate_resume && flags.migrate_from.empty()) {
    BadFlags(argv[0], "-migrate-resume needs -migrate-from");
  }
  return flags;
}

// -migrate-from: the move into PostgreSQL, its progress on standard error,
// then the summary; exits 0 only when every table checked out.
[[noreturn]] void Migrate(const qor::config::Config& cfg, const Flags& flags) {
  using namespace qor;
  store::postgres::MoveOptions opts;
  opts.source = flags.migrate_from;
  opts.resume = flags.migrate_resume;
  if (const char* stop = std::getenv("QOR_MIGRATE_STOP_AFTER")) opts.stop_after_records = std::atoll(stop);
  opts.progress = [](std::string_view line) { log::Print(line); };
  log::Printf("迁移: {} → {}", opts.source, config::MaskDSN(cfg.Database.DSN));
  auto start = std::chrono::steady_clock::now();
  auto moved = store::postgres::MoveFromSQLite(cfg, opts);
  if (!moved) log::Fatalf("迁移失败: {}", moved.error());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log::FlushStdout();
  fmt::print("迁移完成，用时 {:.1f} 秒；各表与源库一致:\n", secs);
  fmt::print("  {:<20} {:>12} {:>12} {:>12}\n", "表", "行数", "最新 id", "本次复制");
  for (const auto& t : *moved) {
    if (t.missing) {
      fmt::print("  {:<20} 源库没有此表（旧版本），未复制\n", t.table);
    } else {
      fmt::print("  {:<20} {:>12} {:>12} {:>12}\n", t.table, t.rows, t.newest, t.copied);
    }
  }
  for (const auto& t : *moved) {
    if (t.newer > 0) fmt::print("注意: {} 在迁移开始后源库又新增 {} 行，再次以 -migrate-resume 运行可补齐\n", t.table, t.newer);
  }
  std::fflush(stdout);
  std::exit(0);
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
  Flags flags = ParseFlags(argc, argv);

  std::string config_path = config::ResolveConfigPath(flags.config, "server.yaml");
  log::Printf("配置文件: {}", config_path);

  auto loaded = config::Load(config_path);
  if (!loaded) log::Fatalf("加载配置失败: {}", loaded.error().message);
  auto cfg = std::make_shared<config::SharedConfig>(std::move(*loaded));

  const std::string& mode = cfg->Server().Mode;
  if (!mode.empty() && mode != "debug" && mode != "release" && mode != "test")
    log::Fatalf("未知的运行模式 server.mode: {} (可选: debug release test)", mode);
  bool debug = mode.empty() || mode == "debug";
  if (!flags.migrate_from.empty()) Migrate(cfg->Snapshot(), flags);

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
