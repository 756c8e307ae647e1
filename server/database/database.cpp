/*
 * Brings the database file to a working state at start and serves its two settings rows
 * afterwards. Init runs every step on one connection, and their order matters: tables first, then
 * the summaries and search index built from the records, then the first user and default rows. The
 * settings getters fall back to the same defaults that Init seeds.
 */
#include "server/database/database.h"

#include <filesystem>

#include "pkg/common/logging.h"
#include "pkg/common/password.h"
#include "server/database/logsearch.h"
#include "server/database/summaries.h"

namespace qor::db {

namespace {

namespace fs = std::filesystem;

// The folder that holds the database file, with any missing parents (mode
// 0755 under the usual umask).
std::expected<void, std::string> makeParentDirs(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  // A bare file name has no parent part, so there is nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) return std::unexpected("mkdir " + dir.string() + ": not a directory");
  return {};
}

// Rows already stored are left as they are. A failed count or insert is not reported, since
// readSettings supplies the same defaults later.
template <class T>
void seedIfEmpty(Conn& conn, T row) {
  auto n = Count<T>(conn);
  if (n && *n == 0) (void)Insert(conn, row);
}

// The caller gets a value whatever happens: if the lookup fails, the defaults are returned even
// when storing them fails too.
template <class T>
T readSettings(Conn& conn, T defaults) {
  auto row = FindByID<T>(conn, models::kSettingsRowID);
  if (row) return *row;
  defaults.UpdatedAt = Now();
  (void)Insert(conn, defaults);
  return defaults;
}

// Users of any role count, so the configured admin matters only while the table is empty.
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
  // size() counts bytes: 24 Chinese characters of three UTF-8 bytes each already reach 72.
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
  for (auto step : {Migrate<User>, Migrate<Client>, Migrate<Rule>, Migrate<AccessLog>,
                    Migrate<BlockedIP>, Migrate<BlockPageConfig>, Migrate<AutoBlockConfig>,
                    Migrate<IPUnblockGrace>, Migrate<ClientEvent>, Migrate<ClientCommand>}) {
    if (auto r = step(conn); !r) return r;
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
    // The braces end this transaction before EnsureLogSearch, which begins its own. An early
    // return inside them skips Commit.
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = MigrateAll(conn); !r) return std::unexpected(r.error());
    auto checked = EnsureLogSummaries(conn);
    if (!checked) return std::unexpected(checked.error());
    if (*checked != SummaryCheck::Matched) {
      log::Printf("访问日志汇总与记录不符，已{}", *checked == SummaryCheck::Added ? "补入新增记录" : "重新统计");
    }
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  }
  // Needs access_log_counters, which EnsureLogSummaries creates.
  if (auto r = EnsureLogSearch(conn); !r) return std::unexpected(r.error());
  // A rejected password fails Init with the schema already committed; the next start tries again.
  if (auto r = createAdmin(conn, cfg.Admin); !r) return std::unexpected(r.error());
  seedIfEmpty(conn, models::DefaultBlockPageConfig());
  seedIfEmpty(conn, models::DefaultAutoBlockConfig());
  return *db;
}

models::BlockPageConfig GetBlockPageConfig(Conn& conn) {
  return readSettings(conn, models::DefaultBlockPageConfig());
}

models::AutoBlockConfig GetAutoBlockConfig(Conn& conn) {
  return readSettings(conn, models::DefaultAutoBlockConfig());
}

}  // namespace qor::db
