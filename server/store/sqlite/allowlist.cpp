// The allowlist: table allowed_ips (and the automatic entries of
// blocked_ips that a new entry covers).

#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

using models::AllowedIP;

// Keeps the allowlist entries and advances the shared policy version whenever one is added or
// deleted. An entry is in force while it has no expiry or one later than the given time; an expiry
// equal to that time is already over. The time is passed in its stored text form, to compare like
// with like.
constexpr std::string_view kInForce = "WHERE expire_at IS NULL OR expire_at > ?";

class AllowList final : public AllowListStore {
 public:
  AllowList(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy)
      : db_(std::move(db)), policy_(std::move(policy)) {}

  Result<std::vector<AllowedIP>> Active(Time now) override {
    auto conn = db_->Acquire();
    return db::Select<AllowedIP>(conn, std::string(kInForce) + " ORDER BY created_at DESC, id DESC",
                                 {FormatStored(now)});
  }

  Result<std::vector<AllowedIP>> ActiveByID(Time now) override {
    auto conn = db_->Acquire();
    return db::Select<AllowedIP>(conn, std::string(kInForce) + " ORDER BY id ASC", {FormatStored(now)});
  }

  Result<AllowedIP> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<AllowedIP>(conn, id);
  }

  // Stores the entry and returns how many automatic blocks it removed. Only a Global entry removes
  // any; for others the answer is 0. Insert and removals share a transaction, so a failure keeps
  // neither.
  Result<int64_t> Add(AllowedIP& entry) override {
    auto conn = db_->Acquire();
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db::Insert(conn, entry); !r) return std::unexpected(r.error());
    int64_t removed = 0;
    if (entry.Global) {
      // Blocks without the auto_block mark are not selected, so they stay even when the new entry
      // covers them.
      auto automatic = db::Select<models::BlockedIP>(conn, "WHERE auto_block = ?", {true});
      if (!automatic) return std::unexpected(automatic.error());
      for (const auto& b : *automatic) {
        if (!Covers(entry.IP, b.IP)) continue;
        auto r = db::Delete<models::BlockedIP>(conn, b.ID);
        if (!r) return std::unexpected(r.error());
        removed += *r;
      }
    }
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    // Comes after the commit, so a change that was rolled back doesn't advance the version.
    policy_->Advance();
    return removed;
  }

  Result<void> Delete(uint64_t id) override {
    auto conn = db_->Acquire();
    if (auto r = db::Delete<AllowedIP>(conn, id); !r) return std::unexpected(r.error());
    // Also reached when no row had this id, since deleting nothing is no error.
    policy_->Advance();
    return {};
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<PolicyVersion> policy_;
};

}  // namespace

std::shared_ptr<AllowListStore> NewAllowListStore(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<PolicyVersion> policy) {
  return std::make_shared<AllowList>(std::move(db), std::move(policy));
}

}  // namespace qor::store::sqlite
