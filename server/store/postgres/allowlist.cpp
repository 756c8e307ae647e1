// The allowlist: table allowed_ips (and the automatic entries of
// blocked_ips that a new entry covers).

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"

namespace qor::store::postgres {

namespace {

using models::AllowedIP;

// Keeps the allowlist in the database and reads back single entries or those still in force. Each
// operation takes a connection from the shared pool, and the two that write signal PolicyChanged
// once their change has succeeded. Adding a global entry also removes the automatic blocks it
// covers, in the same transaction, so both changes take effect together or not at all.
constexpr std::string_view kInForce = "WHERE expire_at IS NULL OR expire_at > ?";

class AllowList final : public AllowListStore {
 public:
  explicit AllowList(Shared s) : s_(std::move(s)) {}

  // An entry without expire_at stays in force indefinitely. The comparison is strict, so one whose
  // expire_at equals now is already left out.
  Result<std::vector<AllowedIP>> Active(Time now) override {
    auto conn = s_.pool->Acquire();
    return Select<AllowedIP>(conn, std::string(kInForce) + " ORDER BY created_at DESC, id DESC", {now});
  }

  Result<std::vector<AllowedIP>> ActiveByID(Time now) override {
    auto conn = s_.pool->Acquire();
    return Select<AllowedIP>(conn, std::string(kInForce) + " ORDER BY id ASC", {now});
  }

  Result<AllowedIP> FindByID(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    return postgres::FindByID<AllowedIP>(conn, id);
  }

  Result<int64_t> Add(AllowedIP& entry) override {
    auto conn = s_.pool->Acquire();
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = Insert(conn, entry); !r) return std::unexpected(r.error());
    int64_t removed = 0;
    // An entry that isn't global leaves blocked_ips untouched, and the result is then 0.
    if (entry.Global) {
      auto automatic = Select<models::BlockedIP>(conn, "WHERE auto_block = ?", {true});
      if (!automatic) return std::unexpected(automatic.error());
      for (const auto& b : *automatic) {
        // The query picked only automatic rows, so a manual block stays even when the new entry
        // covers its address.
        if (!Covers(entry.IP, b.IP)) continue;
        auto r = postgres::Delete<models::BlockedIP>(conn, b.ID);
        if (!r) return std::unexpected(r.error());
        removed += *r;
      }
    }
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    s_.PolicyChanged(conn);
    return removed;
  }

  Result<void> Delete(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    if (auto r = postgres::Delete<AllowedIP>(conn, id); !r) return std::unexpected(r.error());
    s_.PolicyChanged(conn);
    return {};
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<AllowListStore> NewAllowListStore(Shared s) { return std::make_shared<AllowList>(std::move(s)); }

}  // namespace qor::store::postgres
