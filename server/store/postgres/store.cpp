// Opening the PostgreSQL store: schema, first rows, and the listener that
// carries policy changes made by other processes into this one.

#include <libpq-fe.h>
#include <poll.h>

#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "pkg/common/logging.h"
#include "server/store/sqlite/database.h"
#include "server/store/postgres/parts.h"
#include "server/store/postgres/postgres.h"
#include "server/store/postgres/records.h"

namespace qor::store::postgres {

namespace {

// Every process that starts on the database takes this lock for its schema
// and seeding step, so that two starting at once don't race on CREATE
// statements or on the first administrator.
constexpr int64_t kSchemaLock = 0x716f72;  // "qor"

// A mark for one store's announcements: the process id and 64 random bits,
// so that two stores of one process differ too.
std::string newOrigin() {
  std::random_device rd;
  uint64_t bits = (uint64_t{rd()} << 32) | rd();
  return fmt::format("{}-{:016x}", ::getpid(), bits);
}

// Carries other processes' announcements into this one: a policy write
// advances `policy`, an agent write `agents`; announcements marked with
// `origin` are this store's own and are passed over (its writes advanced its
// versions already). The listening connection is its own (outside the
// pool); when it breaks, both advance (a change may have been missed) and it
// reconnects after a second.
class ChangeListener {
 public:
  // `policy` owns the listener.
  ChangeListener(std::shared_ptr<Pool> pool, PolicyVersion* policy, std::shared_ptr<PolicyVersion> agents,
                 std::string origin)
      : pool_(std::move(pool)), policy_(policy), agents_(std::move(agents)), origin_(std::move(origin)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ChangeListener() {
    stop_ = true;
    thread_.join();
  }

 private:
  void advanceAll() {
    policy_->Advance();
    agents_->Advance();
  }

  void run() {
    while (!stop_) {
      auto c = pool_->Connect();
      if (c) {
        listen(*c);
        PQfinish(*c);
        advanceAll();
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Returns when the connection breaks or the listener is going away.
  void listen(PGconn* c) {
    std::string sql = std::string("LISTEN ") + kChangeChannel;
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return;
    // Changes made before LISTEN took effect are not announced to us.
    advanceAll();
    while (!stop_) {
      pollfd pfd{PQsocket(c), POLLIN, 0};
      if (::poll(&pfd, 1, 200) < 0 && errno != EINTR) return;
      if (PQconsumeInput(c) == 0) return;
      bool policy = false, agents = false;
      while (PGnotify* n = PQnotifies(c)) {
        std::string_view what = n->extra ? n->extra : "";
        std::string_view from;
        if (auto colon = what.find(':'); colon != std::string_view::npos) {
          from = what.substr(colon + 1);
          what = what.substr(0, colon);
        }
        if (from != origin_) {
          policy = policy || what == kPolicyChange;
          agents = agents || what == kAgentChange;
        }
        PQfreemem(n);
      }
      if (policy) policy_->Advance();
      if (agents) agents_->Advance();
      if (PQstatus(c) != CONNECTION_OK) return;
    }
  }

  std::shared_ptr<Pool> pool_;
  PolicyVersion* policy_;
  std::shared_ptr<PolicyVersion> agents_;
  const std::string origin_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A version counter that keeps the listener running as long as it lives
// (the store's policy version outlives every part of the store).
class ListenedVersion final : public PolicyVersion {
 public:
  std::unique_ptr<ChangeListener> listener;
};

Result<void> prepare(Conn& conn, const config::Config& cfg) {
  // pg_trgm serves the substring filters; without it (an extension the
  // account may not create) they work all the same, only slower.
  if (!Exec(conn, "CREATE EXTENSION IF NOT EXISTS pg_trgm")) {
    log::Print("PostgreSQL: pg_trgm 扩展不可用，日志子串检索不使用索引");
  }
  auto tx = Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = Exec(conn, "SELECT pg_advisory_xact_lock(?)", {kSchemaLock}); !r) return std::unexpected(r.error());
  using namespace models;
  if (auto r = Migrate<User>(conn); !r) return r;
  if (auto r = Migrate<Client>(conn); !r) return r;
  if (auto r = Migrate<Rule>(conn); !r) return r;
  if (auto r = MigrateAccessLogs(conn); !r) return r;
  if (auto r = Migrate<BlockedIP>(conn); !r) return r;
  if (auto r = Migrate<AllowedIP>(conn); !r) return r;
  if (auto r = Migrate<AuditLog>(conn); !r) return r;
  if (auto r = Migrate<BlockPageConfig>(conn); !r) return r;
  if (auto r = Migrate<AutoBlockConfig>(conn); !r) return r;
  if (auto r = Migrate<IPUnblockGrace>(conn); !r) return r;
  if (auto r = Migrate<ClientEvent>(conn); !r) return r;
  if (auto r = Migrate<ClientCommand>(conn); !r) return r;

  auto users = Count<User>(conn);
  if (!users) return std::unexpected(users.error());
  if (*users == 0) {
    auto admin = db::FirstAdmin(cfg.Admin);
    if (!admin) return std::unexpected(admin.error());
    if (auto r = Insert(conn, *admin); !r) return r;
  }
  auto pages = Count<BlockPageConfig>(conn);
  if (!pages) return std::unexpected(pages.error());
  if (*pages == 0) {
    auto row = DefaultBlockPageConfig();
    if (auto r = Insert(conn, row); !r) return r;
  }
  auto autoblock = Count<AutoBlockConfig>(conn);
  if (!autoblock) return std::unexpected(autoblock.error());
  if (*autoblock == 0) {
    auto row = DefaultAutoBlockConfig();
    if (auto r = Insert(conn, row); !r) return r;
  }
  return tx->Commit();
}

}  // namespace

// An announcement that fails is not the write's failure: the write has
// committed, and the other processes' caches still let go when their
// listeners reconnect.
void Shared::PolicyChanged(Conn& conn) const {
  policy->Advance();
  (void)Exec(conn, "SELECT pg_notify(?, ?)", {kChangeChannel, fmt::format("{}:{}", kPolicyChange, origin)});
}

void Shared::AgentsChanged(Conn& conn) const {
  (void)Exec(conn, "SELECT pg_notify(?, ?)", {kChangeChannel, fmt::format("{}:{}", kAgentChange, origin)});
}

std::expected<Store, std::string> Open(const config::Config& cfg) {
  auto pool = Pool::Open(cfg.Database.DSN);
  if (!pool) return std::unexpected(pool.error());
  {
    auto conn = (*pool)->Acquire();
    if (auto r = prepare(conn, cfg); !r) return std::unexpected(r.error().message);
  }
  auto policy = std::make_shared<ListenedVersion>();
  auto agents = std::make_shared<PolicyVersion>();
  std::string origin = newOrigin();
  policy->listener = std::make_unique<ChangeListener>(*pool, policy.get(), agents, origin);
  Shared s{*pool, policy, agents, origin};
  Store store;
  store.policy = s.policy;
  store.agents_changed = agents;
  store.admins = NewAdminStore(s);
  store.agents = NewAgentStore(s);
  store.rules = NewRuleStore(s);
  store.blocklist = NewBlockListStore(s);
  store.allowlist = NewAllowListStore(s);
  store.audit = NewAuditStore(s);
  store.blockpage = NewBlockPageStore(s);
  store.accesslogs = NewAccessLogStore(s);
  return store;
}

}  // namespace qor::store::postgres
