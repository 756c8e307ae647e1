// Administrators: table users.

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"

namespace qor::store::postgres {

namespace {

// Looks administrators up by name or row id and replaces their password, each call on a pooled
// connection of its own that is held until the method returns.
class Admins final : public AdminStore {
 public:
  explicit Admins(Shared s) : s_(std::move(s)) {}

  Result<models::User> FindByName(const std::string& username) override {
    auto conn = s_.pool->Acquire();
    return First<models::User>(conn, "WHERE username = ?", {username});
  }

  Result<models::User> FindByID(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    // Qualified because the member FindByID hides the namespace's function of that name.
    return postgres::FindByID<models::User>(conn, id);
  }

  Result<void> SetPassword(models::User& user, const std::string& hash) override {
    auto conn = s_.pool->Acquire();
    // Only the password column is named here; the text goes in as given, so callers must hash it
    // first.
    auto r = Update(conn, user, {{"password", hash}});
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<AdminStore> NewAdminStore(Shared s) { return std::make_shared<Admins>(std::move(s)); }

}  // namespace qor::store::postgres
