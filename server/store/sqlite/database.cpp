#include "server/store/sqlite/database.h"

#include <array>
#include <filesystem>

#include "pkg/common/logging.h"
#include "pkg/common/password.h"
#include "server/store/sqlite/searchindex.h"
#include "server/store/sqlite/summaries.h"

namespace qor::db {

namespace {

namespace fs = std::filesystem;

// The folder that holds the database file, with any missing parents (mode
// 0755 under the usual umask).
std::expected<void, std::string> makeParentDirs(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) return std::unexpected("mkdir " + dir.string() + ": not a directory");
  return {};
}

template <class T>
void seedIfEmpty(Conn& conn, T row) {
  auto n = Count<T>(conn);
  if (n && *n == 0) (void)Insert(conn, row);
}

template <class T>
T readSettings(Conn& conn, T defaults) {
  auto row = FindByID<T>(conn, models::kSettingsRowID);
  if (row) return *row;
  defaults.UpdatedAt = Now();
  (void)Insert(conn, defaults);
  return defaults;
}

// Indexes that a wider one replaced: the wider one serves every query the
// narrower one did, so keeping both would only slow down every write.
constexpr std::array kReplacedIndexes = {"idx_access_logs_source_ip_created_at"};

// Building an index over a large access log takes minutes: says so before
// the migration does it.
void announceLogIndexes(Conn& conn) {
  constexpr int64_t kLargeLog = 1'000'000;
  // A statement naming the table can't even be prepared before the first
  // start made it: asked apart.
  auto table = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'access_logs'");
  if (!table || *table == 0) return;
  auto records = QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
  if (!records || *records < kLargeLog) return;
  for (const auto& ix : models::Schema<models::AccessLog>::kIndexes) {
    auto have = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                         {std::string(ix.name)});
    if (have && *have == 0) log::Printf("建立访问日志索引 {}：约 {} 条记录", ix.name, *records);
  }
}

// Start-up work on a large file (an index built, the summaries filled, an
// old search index dropped) can leave a write-ahead log of gigabytes. Until a write
// restarts it, every read looks its pages up there, and the file keeps its
// size for good; so such a log is copied into the database and emptied
// once, before the server takes requests.
void truncateLargeLog(Conn& conn, const std::string& path) {
  constexpr std::uintmax_t kLargeLogBytes = 64u << 20;
  std::error_code ec;
  const auto size = fs::file_size(path + "-wal", ec);
  if (ec || size < kLargeLogBytes) return;
  // A failure is logged by the statement; the server works on without it.
  (void)Exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<void> createAdmin(Conn& conn, const config::AdminConfig& admin) {
  auto users = Count<models::User>(conn);
  if (!users) return std::unexpected(users.error());
  if (*users > 0) return {};
  auto user = FirstAdmin(admin);
  if (!user) return std::unexpected(user.error());
  return Insert(conn, *user);
}

}  // namespace

Result<models::User> FirstAdmin(const config::AdminConfig& admin) {
  if (admin.Password.empty()) {
    return std::unexpected(Error{false, "admin.password 未设置，无法创建初始管理员"});
  }
  if (admin.Password.size() > kMaxPasswordBytes) {
    return std::unexpected(Error{false, "admin.password 超过 72 字节，无法创建初始管理员"});
  }
  auto hash = HashPassword(admin.Password);
  if (!hash) return std::unexpected(Error{false, "admin.password: " + hash.error()});
  models::User user;
  user.Username = admin.Username;
  user.Password = *hash;
  user.Role = "admin";
  return user;
}

Result<void> MigrateAll(Conn& conn) {
  using namespace models;
  for (auto step : {Migrate<User>, Migrate<Client>, Migrate<Rule>, Migrate<AccessLog>, Migrate<BlockedIP>,
                    Migrate<AllowedIP>, Migrate<AuditLog>, Migrate<BlockPageConfig>, Migrate<AutoBlockConfig>,
                    Migrate<IPUnblockGrace>, Migrate<ClientEvent>, Migrate<ClientCommand>}) {
    if (auto r = step(conn); !r) return r;
  }
  for (const char* name : kReplacedIndexes) {
    if (auto r = Exec(conn, std::string("DROP INDEX IF EXISTS ") + name); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<std::shared_ptr<Database>> Init(const config::Config& cfg) {
  const std::string& path = cfg.Database.Path;
  if (auto r = makeParentDirs(path); !r) return std::unexpected(Error{false, path + ": " + r.error()});

  auto db = Database::Open(path);
  if (!db) return std::unexpected(Error{false, db.error()});

  Conn conn = (*db)->Acquire();
  {
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    announceLogIndexes(conn);
    if (auto r = MigrateAll(conn); !r) return std::unexpected(r.error());
    auto checked = EnsureLogSummaries(conn);
    if (!checked) return std::unexpected(checked.error());
    if (*checked != SummaryCheck::Matched) {
      log::Printf("访问日志汇总与记录不符，已{}", *checked == SummaryCheck::Added ? "补入新增记录" : "重新统计");
    }
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  }
  if (auto r = EnsureLogSearch(conn); !r) return std::unexpected(r.error());
  if (auto r = createAdmin(conn, cfg.Admin); !r) return std::unexpected(r.error());
  seedIfEmpty(conn, models::DefaultBlockPageConfig());
  seedIfEmpty(conn, models::DefaultAutoBlockConfig());
  truncateLargeLog(conn, path);
  return *db;
}

models::BlockPageConfig GetBlockPageConfig(Conn& conn) {
  return readSettings(conn, models::DefaultBlockPageConfig());
}

models::AutoBlockConfig GetAutoBlockConfig(Conn& conn) {
  return readSettings(conn, models::DefaultAutoBlockConfig());
}

}  // namespace qor::db
