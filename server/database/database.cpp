#include "server/database/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/common/password.h"
#include "server/database/summaries.h"

namespace qor::db {

namespace {

// mkdir -p with mode 0755 for every folder it creates.
std::expected<void, std::string> makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return std::unexpected("mkdir " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("mkdir " + dir + ": not a directory");
  }
  return {};
}

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

std::expected<void, std::string> createAdmin(Conn& conn, const config::AdminConfig& admin) {
  auto users = Count<models::User>(conn);
  if (!users) return std::unexpected(users.error().message);
  if (*users > 0) return {};
  if (admin.Password.empty()) {
    return std::unexpected("admin.password 未设置，无法创建初始管理员");
  }
  if (admin.Password.size() > kMaxPasswordBytes) {
    return std::unexpected("admin.password 超过 72 字节，无法创建初始管理员");
  }
  auto hash = HashPassword(admin.Password);
  if (!hash) return std::unexpected("admin.password: " + hash.error());
  models::User user;
  user.Username = admin.Username;
  user.Password = *hash;
  user.Role = "admin";
  if (auto r = Insert(conn, user); !r) return std::unexpected(r.error().message);
  return {};
}

}  // namespace

Result<void> MigrateAll(Conn& conn) {
  using namespace models;
  for (auto step : {Migrate<User>, Migrate<Client>, Migrate<Rule>, Migrate<AccessLog>,
                    Migrate<BlockedIP>, Migrate<BlockPageConfig>, Migrate<AutoBlockConfig>,
                    Migrate<IPUnblockGrace>, Migrate<ClientEvent>, Migrate<ClientCommand>}) {
    if (auto r = step(conn); !r) return r;
  }
  return {};
}

std::expected<std::shared_ptr<Database>, std::string> Init(const config::Config& cfg) {
  const std::string& path = cfg.Database.Path;
  if (auto r = makeDirs(parentDir(path)); !r) return std::unexpected(r.error());

  auto db = Database::Open(path);
  if (!db) return std::unexpected(db.error());

  Conn conn = (*db)->Acquire();
  {
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error().message);
    if (auto r = MigrateAll(conn); !r) return std::unexpected(r.error().message);
    if (auto r = EnsureLogSummaries(conn); !r) return std::unexpected(r.error().message);
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error().message);
  }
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
