// The IP block list and what goes with it: tables blocked_ips,
// ip_unblock_graces and auto_block_configs.

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"

namespace qor::store::postgres {

namespace {

using models::BlockedIP;

// Keeps the blocked addresses, the grace periods granted on unblocking and the automatic blocking
// settings. Lookups return whole entries or bare address sets, mostly limited to rows still in
// force at the caller's time. Manual and automatic blocks take different paths through Add, the
// automatic one serialized per address by a database lock. Storing or deleting a block ends with
// PolicyChanged, after the write has succeeded.
constexpr std::string_view kInForce = "WHERE expire_at IS NULL OR expire_at > ?";

// Collects the first column of each row, so the statement must select the address first. Several
// rows for one address collapse into one element.
Result<std::unordered_set<std::string>> addresses(Conn& conn, std::string_view sql, const Params& params) {
  std::unordered_set<std::string> out;
  auto r = Query(conn, sql, params, [&](const Row& row) { out.insert(row.Text(0)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

class BlockList final : public BlockListStore {
 public:
  explicit BlockList(Shared s) : s_(std::move(s)) {}

  Result<std::vector<BlockedIP>> Active(Time now) override {
    auto conn = s_.pool->Acquire();
    return Select<BlockedIP>(conn, std::string(kInForce) + " ORDER BY created_at DESC, id DESC", {now});
  }

  Result<std::vector<BlockedIP>> ActiveByID(Time now) override {
    auto conn = s_.pool->Acquire();
    return Select<BlockedIP>(conn, std::string(kInForce) + " ORDER BY id ASC", {now});
  }

  Result<std::unordered_set<std::string>> ActiveAddresses(Time now) override {
    auto conn = s_.pool->Acquire();
    return addresses(conn, "SELECT ip FROM blocked_ips " + std::string(kInForce), {now});
  }

  Result<int64_t> CountActive(Time now) override {
    auto conn = s_.pool->Acquire();
    return Count<BlockedIP>(conn, kInForce, {now});
  }

  // Expiry isn't looked at here: an address whose only block has run out still counts as listed,
  // unlike in ListedAmong.
  Result<bool> Lists(const std::string& ip) override {
    auto conn = s_.pool->Acquire();
    auto n = QueryInt(conn, "SELECT count(*) FROM blocked_ips WHERE ip = ?", {ip});
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  }

  Result<std::unordered_set<std::string>> ListedAmong(const std::vector<std::string>& ips, Time now) override {
    auto conn = s_.pool->Acquire();
    // The parentheses matter: AND binds tighter than OR, so without them every unexpired row would
    // match, whatever its address. The whole list travels as one array parameter, which keeps the
    // statement the same for any number of addresses.
    return addresses(conn,
                     "SELECT ip FROM blocked_ips WHERE ip = ANY(?) AND (expire_at IS NULL OR expire_at > ?)",
                     {ArrayLiteral(ips), now});
  }

  Result<BlockedIP> FindByID(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    return postgres::FindByID<BlockedIP>(conn, id);
  }

  // An automatic entry is stored only when the address has none in force:
  // processes checking the same address at once queue on a lock of that
  // address, and all but the first find it listed (and store nothing).
  Result<void> Add(BlockedIP& entry) override {
    auto conn = s_.pool->Acquire();
    // A manual entry is inserted without looking for an existing one, so an address can have
    // several rows.
    if (!entry.AutoBlock) {
      if (auto r = Insert(conn, entry); !r) return r;
      s_.PolicyChanged(conn);
      return {};
    }
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The lock lasts until the transaction ends, so it has to be taken before the count below and
    // spans the insert. It is keyed by a hash of the prefixed address; two addresses with the same
    // hash merely wait for each other.
    if (auto r = Exec(conn, "SELECT pg_advisory_xact_lock(hashtext(?))", {"blocked_ip:" + entry.IP}); !r) {
      return std::unexpected(r.error());
    }
    auto listed = QueryInt(conn,
                           "SELECT count(*) FROM blocked_ips WHERE ip = ? AND (expire_at IS NULL OR expire_at > ?)",
                           {entry.IP, Now()});
    if (!listed) return std::unexpected(listed.error());
    // Finding the address listed counts as success: the caller gets no error, nothing is written
    // and no policy change is signalled.
    if (*listed > 0) return {};
    if (auto r = Insert(conn, entry); !r) return r;
    if (auto r = tx->Commit(); !r) return r;
    s_.PolicyChanged(conn);
    return {};
  }

  Result<void> Delete(uint64_t id, const std::optional<models::IPUnblockGrace>& grace) override {
    auto conn = s_.pool->Acquire();
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = postgres::Delete<BlockedIP>(conn, id); !r) return std::unexpected(r.error());
    // The grace is written in the transaction that deletes the block, so an unblocked address is
    // never seen without the grace meant for it.
    if (grace) {
      // One row per address, and the last write wins even if it is shorter: a grace until 10:00
      // followed by one until 09:00 leaves 09:00.
      auto r = Exec(conn, "INSERT INTO ip_unblock_graces (ip, until) VALUES (?, ?) "
                          "ON CONFLICT (ip) DO UPDATE SET until = excluded.until",
                    {grace->IP, grace->Until});
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = tx->Commit(); !r) return r;
    s_.PolicyChanged(conn);
    return {};
  }

  Result<std::unordered_set<std::string>> GracedAmong(const std::vector<std::string>& ips, Time now) override {
    auto conn = s_.pool->Acquire();
    return addresses(conn, "SELECT ip FROM ip_unblock_graces WHERE ip = ANY(?) AND until > ?", {ArrayLiteral(ips), now});
  }

  // Not purely a read: when the settings row can't be found, ReadAutoBlock tries to insert the
  // defaults.
  models::AutoBlockConfig AutoBlockSettings() override {
    auto conn = s_.pool->Acquire();
    return ReadAutoBlock(conn);
  }

  Result<void> SaveAutoBlockSettings(models::AutoBlockConfig& cfg) override {
    auto conn = s_.pool->Acquire();
    return postgres::Save(conn, cfg);
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<BlockListStore> NewBlockListStore(Shared s) { return std::make_shared<BlockList>(std::move(s)); }

}  // namespace qor::store::postgres
