// Administrators: table users.

#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

// Looks administrators up by name or row id and replaces their password, taking a connection from
// the shared database for each call. SetPassword stores the hash as it is given, so the caller
// must have hashed the password already; db::Update also puts the new value into the caller's user
// object.
class Admins final : public AdminStore {
 public:
  explicit Admins(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<models::User> FindByName(const std::string& username) override {
    auto conn = db_->Acquire();
    return db::First<models::User>(conn, "WHERE username = ?", {username});
  }

  Result<models::User> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<models::User>(conn, id);
  }

  Result<void> SetPassword(models::User& user, const std::string& hash) override {
    auto conn = db_->Acquire();
    auto r = db::Update(conn, user, {{"password", hash}});
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::shared_ptr<AdminStore> NewAdminStore(std::shared_ptr<db::Database> db) {
  return std::make_shared<Admins>(std::move(db));
}

}  // namespace qor::store::sqlite
