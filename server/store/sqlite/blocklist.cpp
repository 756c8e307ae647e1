// The IP block list and what goes with it: tables blocked_ips,
// ip_unblock_graces and auto_block_configs.

#include "pkg/common/json.h"
#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

using models::BlockedIP;

// Keeps blocked addresses, the grace periods that follow an unblock and the automatic blocking
// settings. Adding or deleting a block advances the shared policy version once the change is
// stored. Questions about many addresses go through one JSON parameter and come back as a set.
// This condition starts with WHERE and has a bare OR, so more conditions can't simply be appended
// with AND.
constexpr std::string_view kInForce = "WHERE expire_at IS NULL OR expire_at > ?";

// Every address list is passed as one JSON array parameter and expanded with
// json_each, so each statement has one text and stays prepared.
const std::string kGraceSQL =
    "SELECT ip FROM ip_unblock_graces WHERE ip IN (SELECT value FROM json_each(?)) AND until > ?";
// The brackets around the expiry test matter: AND binds tighter than OR, so without them every
// unexpired row would match, whatever its address.
const std::string kListedSQL =
    "SELECT ip FROM blocked_ips WHERE ip IN (SELECT value FROM json_each(?)) "
    "AND (expire_at IS NULL OR expire_at > ?)";

std::string jsonList(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return Dump(arr);
}

// The texts of the first column of `sql`'s rows.
Result<std::unordered_set<std::string>> addresses(db::Conn& conn, const std::string& sql, const db::Params& params) {
  std::unordered_set<std::string> out;
  // The same address can be blocked by several rows, as its index isn't unique; the set keeps it
  // once.
  auto r = db::Query(conn, sql, params, [&](const db::Row& row) { out.insert(row.Text(0)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

class BlockList final : public BlockListStore {
 public:
  BlockList(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy)
      : db_(std::move(db)), policy_(std::move(policy)) {}

  Result<std::vector<BlockedIP>> Active(Time now) override {
    auto conn = db_->Acquire();
    return db::Select<BlockedIP>(conn, std::string(kInForce) + " ORDER BY created_at DESC, id DESC", {now});
  }

  Result<std::vector<BlockedIP>> ActiveByID(Time now) override {
    auto conn = db_->Acquire();
    return db::Select<BlockedIP>(conn, std::string(kInForce) + " ORDER BY id ASC", {FormatStored(now)});
  }

  Result<std::unordered_set<std::string>> ActiveAddresses(Time now) override {
    auto conn = db_->Acquire();
    return addresses(conn, "SELECT ip FROM blocked_ips " + std::string(kInForce), {FormatStored(now)});
  }

  Result<int64_t> CountActive(Time now) override {
    auto conn = db_->Acquire();
    return db::Count<BlockedIP>(conn, kInForce, {FormatStored(now)});
  }

  // Takes no time and so counts expired rows as well, unlike ListedAmong.
  Result<bool> Lists(const std::string& ip) override {
    auto conn = db_->Acquire();
    auto n = db::Count<BlockedIP>(conn, "WHERE ip = ?", {ip});
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  }

  Result<std::unordered_set<std::string>> ListedAmong(const std::vector<std::string>& ips, Time now) override {
    auto conn = db_->Acquire();
    return addresses(conn, kListedSQL, {jsonList(ips), FormatStored(now)});
  }

  Result<BlockedIP> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<BlockedIP>(conn, id);
  }

  Result<void> Add(BlockedIP& entry) override {
    auto conn = db_->Acquire();
    // A failed insert returns before the version moves.
    if (auto r = db::Insert(conn, entry); !r) return r;
    policy_->Advance();
    return {};
  }

  // Removes a block and, when a grace is given, records it in the same transaction, so the address
  // is never unblocked without its grace. Without one the single delete needs no transaction.
  Result<void> Delete(uint64_t id, const std::optional<models::IPUnblockGrace>& grace) override {
    auto conn = db_->Acquire();
    // Declared after conn, so it is destroyed first: an early return rolls back while the
    // connection is still held.
    std::optional<db::Transaction> tx;
    if (grace) {
      auto begun = db::Transaction::Begin(conn);
      if (!begun) return std::unexpected(begun.error());
      tx.emplace(std::move(*begun));
    }
    if (auto r = db::Delete<BlockedIP>(conn, id); !r) return std::unexpected(r.error());
    if (grace) {
      // The address is the key of the grace table, so an earlier grace has to go before the new
      // one can be inserted.
      if (auto r = db::DeleteWhere<models::IPUnblockGrace>(conn, "WHERE ip = ?", {grace->IP}); !r) {
        return std::unexpected(r.error());
      }
      // Insert wants an object it can change, and the given grace is const.
      models::IPUnblockGrace row = *grace;
      if (auto r = db::Insert(conn, row); !r) return r;
      if (auto r = tx->Commit(); !r) return r;
    }
    policy_->Advance();
    return {};
  }

  Result<std::unordered_set<std::string>> GracedAmong(const std::vector<std::string>& ips, Time now) override {
    auto conn = db_->Acquire();
    return addresses(conn, kGraceSQL, {jsonList(ips), FormatStored(now)});
  }

  models::AutoBlockConfig AutoBlockSettings() override {
    auto conn = db_->Acquire();
    // Can write as well as read: a settings row that can't be read is inserted again with the
    // defaults, and the defaults are returned even if that fails.
    return db::GetAutoBlockConfig(conn);
  }

  Result<void> SaveAutoBlockSettings(models::AutoBlockConfig& cfg) override {
    auto conn = db_->Acquire();
    return db::Save(conn, cfg);
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<PolicyVersion> policy_;
};

}  // namespace

std::shared_ptr<BlockListStore> NewBlockListStore(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<PolicyVersion> policy) {
  return std::make_shared<BlockList>(std::move(db), std::move(policy));
}

}  // namespace qor::store::sqlite
