/*
 * Runs SQL against one SQLite file through a bounded pool of connections. Database::Acquire lends
 * a connection as a Conn, which hands it back when destroyed; the helpers prepare, bind and step
 * statements on it, and the transaction classes issue their BEGIN, COMMIT and ROLLBACK through the
 * same path. A prepared statement goes back to its connection's cache when its Stmt is released,
 * so every Stmt must be gone before its Conn is, and the Database must outlive both. Failures come
 * back as values, and a failed Acquire shows up at the first Prepare.
 */
#include "server/store/sqlite/driver.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "pkg/common/logging.h"

namespace qor::db {

namespace {

constexpr auto kSlowThreshold = std::chrono::milliseconds(200);
constexpr int kBusyTimeoutMs = 10000;

// The busy timeout: kBusyTimeoutMs, or QOR_BUSY_TIMEOUT_MS when it holds a
// positive number of milliseconds (tests that wait it out set less).
int busyTimeoutMs() {
  // Worked out once, at the first connection opened; later changes to the environment have no
  // effect.
  static const int ms = [] {
    const char* v = std::getenv("QOR_BUSY_TIMEOUT_MS");
    if (v == nullptr || *v == '\0') return kBusyTimeoutMs;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole string must be a number from 1 to 600000: "500" gives 500, while "500ms", "0" and
    // "600001" fall back to 10000. A number too big for long is clamped by strtol and so fails the
    // upper bound.
    return *end == '\0' && n > 0 && n <= kBusyTimeoutMs * 60 ? int(n) : kBusyTimeoutMs;
  }();
  return ms;
}
// Statements beyond this many per connection are prepared for one use; the
// SQL texts the server issues are far fewer.
constexpr size_t kMaxCachedStatements = 512;

// One whole line through the server's standard-output log, so that it never
// interleaves with request lines.
void writeLine(std::string_view body) { log::Stdout(fmt::format("{} [db] {}", log::Timestamp(), body)); }

// "<file>: <what>", so that every failure says which database it concerns.
std::string onFile(sqlite3* db, std::string_view what) {
  // SQLite gives an empty name for an in-memory or temporary database; the message then goes out
  // without a prefix.
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (file == nullptr || *file == '\0') return std::string(what);
  return fmt::format("{}: {}", file, what);
}

}  // namespace

void LogError(std::string_view message, std::string_view sql) {
  writeLine(sql.empty() ? fmt::format("error: {}", message) : fmt::format("error: {}: {}", message, sql));
}

void LogSlow(std::chrono::nanoseconds took, std::string_view sql) {
  writeLine(fmt::format("slow {:.1f}ms: {}",
                        std::chrono::duration<double, std::milli>(took).count(), sql));
}

// Call this straight after the failing SQLite call: sqlite3_errmsg describes the latest call on
// the connection, so another one in between could replace the text.
Error FailWith(sqlite3* db, std::string_view sql) {
  Error e{false, onFile(db, db ? sqlite3_errmsg(db) : "out of memory")};
  LogError(e.message, sql);
  return e;
}

// ---- Connection -----------------------------------------------------------

struct Connection {
  struct Slot {
    sqlite3_stmt* st = nullptr;
    bool inUse = false;
  };

  sqlite3* db = nullptr;
  // A Stmt keeps a pointer to its slot's inUse. That holds while the map grows, because
  // unordered_map never moves its elements on a rehash; a container that does would leave those
  // pointers dangling.
  std::unordered_map<std::string, Slot> cache;

  ~Connection() {
    // Statements go before the connection, since sqlite3_close_v2 puts off the real close while
    // any of them remain.
    for (auto& [sql, slot] : cache) sqlite3_finalize(slot.st);
    sqlite3_close_v2(db);
  }
};

// ---- Row ------------------------------------------------------------------

int Row::ColumnCount() const { return sqlite3_column_count(st_); }

std::string_view Row::ColumnName(int i) const {
  const char* name = sqlite3_column_name(st_, i);
  return name ? name : "";
}

bool Row::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

int64_t Row::Int(int i) const { return sqlite3_column_int64(st_, i); }

double Row::Double(int i) const { return sqlite3_column_double(st_, i); }

std::string Row::Text(int i) const {
  // The text is fetched before its length, because the fetch may convert the value and change the
  // byte count. Taking the length from SQLite keeps embedded zero bytes. NULL becomes an empty
  // string, so a caller who must tell them apart needs IsNull.
  const unsigned char* p = sqlite3_column_text(st_, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i));
}

std::optional<Time> Row::TimeAt(int i) const {
  // Times are read from text columns alone; NULL and numbers give nullopt without an attempt to
  // parse.
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return std::nullopt;
  return ParseStored(Text(i));
}

// ---- Stmt -----------------------------------------------------------------

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its own slot first. The exchanges then leave o empty,
    // so releasing o later does nothing.
    release();
    st_ = std::exchange(o.st_, nullptr);
    inUse_ = std::exchange(o.inUse_, nullptr);
    elapsed_ = std::exchange(o.elapsed_, std::chrono::nanoseconds(0));
  }
  return *this;
}

void Stmt::release() {
  if (st_ == nullptr) return;
  // Must run while st_ is still set, as sql() reads the text from it. Exactly 200 ms is not
  // reported.
  if (elapsed_ > kSlowThreshold) LogSlow(elapsed_, sql());
  if (inUse_ != nullptr) {
    // The reset ends the statement's hold on the database. Its return code repeats an error Step
    // has already reported, so it is ignored.
    sqlite3_reset(st_);
    // Borrowed texts may be freed once the Stmt is gone; clearing keeps a cached statement from
    // pointing at them.
    sqlite3_clear_bindings(st_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  inUse_ = nullptr;
  elapsed_ = std::chrono::nanoseconds(0);
}

std::string_view Stmt::sql() const {
  const char* s = st_ ? sqlite3_sql(st_) : nullptr;
  return s ? s : "";
}

// Binds before the first Step: SQLite refuses to bind a statement that has been stepped and not
// reset. With borrowTexts the caller's strings must stay alive and unchanged until the Stmt is
// released.
Result<void> Stmt::Bind(std::span<const Value> params, bool borrowTexts) {
  int want = sqlite3_bind_parameter_count(st_);
  // SQLite would silently treat a missing parameter as NULL, so a wrong count is turned away here.
  if (want != static_cast<int>(params.size())) {
    Error e{false, onFile(sqlite3_db_handle(st_),
                          fmt::format("statement takes {} parameters, {} given", want, params.size()))};
    LogError(e.message, sql());
    return std::unexpected(e);
  }
  for (int i = 0; i < want; ++i) {
    // SQLite numbers parameters from 1: params[0] goes to position 1.
    int pos = i + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(st_, pos);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(st_, pos, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(st_, pos, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return sqlite3_bind_text64(st_, pos, v.data(), v.size(), borrowTexts ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<V, bool>) {
            return sqlite3_bind_int(st_, pos, v ? 1 : 0);
          } else {
            std::string text = FormatStored(v);
            // The text is a local that dies at the return, so SQLite must copy it whatever
            // borrowTexts says.
            return sqlite3_bind_text64(st_, pos, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        params[i].get());
    if (rc != SQLITE_OK) return std::unexpected(FailWith(sqlite3_db_handle(st_), sql()));
  }
  return {};
}

Result<bool> Stmt::Step() {
  auto start = std::chrono::steady_clock::now();
  int rc = sqlite3_step(st_);
  // Adds up time spent inside SQLite, including waits for a lock, but not what the caller does
  // between rows. A statement stepped three times at 80 ms each totals 240 ms and is logged as
  // slow.
  elapsed_ += std::chrono::steady_clock::now() - start;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(FailWith(sqlite3_db_handle(st_), sql()));
}

// ---- Conn -----------------------------------------------------------------

Conn::Conn() = default;

Conn::Conn(Conn&& o) noexcept { *this = std::move(o); }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The connection held so far returns to the pool before the other one is taken over; otherwise
    // it would be closed while still counted in open_.
    if (c_ && db_) db_->giveBack(std::move(c_));
    db_ = std::exchange(o.db_, nullptr);
    c_ = std::move(o.c_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Conn::~Conn() {
  if (c_ && db_) db_->giveBack(std::move(c_));
}

sqlite3* Conn::raw() const { return c_ ? c_->db : nullptr; }

// SQLite keeps the count of the last INSERT, UPDATE or DELETE, so after any other statement this
// still shows the earlier figure.
int64_t Conn::Changes() const { return c_ ? sqlite3_changes64(c_->db) : 0; }

int64_t Conn::LastInsertRowID() const { return c_ ? sqlite3_last_insert_rowid(c_->db) : 0; }

// Asks SQLite instead of keeping a flag, so a transaction that SQLite itself rolled back after an
// error counts as closed.
bool Conn::InTransaction() const { return c_ && sqlite3_get_autocommit(c_->db) == 0; }

Result<Stmt> Conn::Prepare(const std::string& sql, bool cache) {
  if (!c_) return std::unexpected(err_);
  Connection::Slot* slot = nullptr;
  if (cache) {
    auto it = c_->cache.find(sql);
    if (it != c_->cache.end()) {
      // When the same SQL is still running, as in a query nested inside its own row callback, the
      // code falls through with slot null and prepares a separate one-use statement.
      if (!it->second.inUse) {
        it->second.inUse = true;
        return Stmt(it->second.st, &it->second.inUse);
      }
    } else if (c_->cache.size() < kMaxCachedStatements) {
      // This puts an empty slot in the map before the SQL is compiled. It has to be erased if that
      // fails, or the next Prepare of this text would hand out a null statement.
      slot = &c_->cache[sql];
    }
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(c_->db, sql.data(), static_cast<int>(sql.size()),
                              slot ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
  // SQLite reports success with a null statement when the text is blank or holds just a comment.
  if (rc != SQLITE_OK || st == nullptr) {
    if (slot) c_->cache.erase(sql);
    if (rc == SQLITE_OK) {
      Error e{false, onFile(c_->db, "empty statement")};
      LogError(e.message, sql);
      return std::unexpected(e);
    }
    return std::unexpected(FailWith(c_->db, sql));
  }
  if (slot == nullptr) return Stmt(st, nullptr);
  slot->st = st;
  slot->inUse = true;
  return Stmt(st, &slot->inUse);
}

// ---- Database -------------------------------------------------------------

std::expected<std::shared_ptr<Database>, std::string> Database::Open(const std::string& path,
                                                                     size_t maxConns) {
  // A limit of 0 becomes 1, since with 0 Acquire would wait forever.
  std::shared_ptr<Database> db(new Database(path, maxConns == 0 ? 1 : maxConns));
  // Opening one connection now makes a bad path or a read-only file fail here and not at the first
  // query.
  auto first = db->openOne();
  if (!first) return std::unexpected(first.error());
  db->idle_.push_back(std::move(*first));
  db->open_ = 1;
  return db;
}

Database::Database(std::string path, size_t maxConns) : path_(std::move(path)), max_(maxConns) {}

Database::~Database() = default;

std::expected<std::unique_ptr<Connection>, std::string> Database::openOne() {
  auto c = std::make_unique<Connection>();
  // NOMUTEX drops SQLite's own locking per connection. The pool lends a connection to one Conn at
  // a time, and a Conn must not be used by two threads at once.
  int rc = sqlite3_open_v2(path_.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(fmt::format("open {}: {}", path_, c->db ? sqlite3_errmsg(c->db) : "out of memory"));
  }
  // SQLite opens a file it may not write read-only without a word; every
  // write would then fail. Refuse it with the reason the system gives.
  if (sqlite3_db_readonly(c->db, "main") == 1) {
    // Opened again purely to get errno; the descriptor is not used for anything else.
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    std::string reason = fd < 0 ? std::strerror(errno) : "the database can only be read";
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("open {}: read-only: {}", path_, reason));
  }
  sqlite3_busy_timeout(c->db, busyTimeoutMs());
  // The write-ahead log is copied back into the database every 16384 pages
  // (64 MiB) instead of every 1000: log ingestion commits a batch every few
  // milliseconds, and fewer, larger checkpoints stored about 12% more records
  // per second in the ingestion benchmark.
  static const char* kSetup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF; "
      "PRAGMA wal_autocheckpoint=16384;";
  char* msg = nullptr;
  // Apart from the journal mode, these settings belong to the connection and not the file, so
  // every new connection runs them. With synchronous=NORMAL in WAL mode a power loss may drop the
  // latest commits but does not corrupt the file.
  if (sqlite3_exec(c->db, kSetup, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string err = onFile(c->db, msg ? msg : sqlite3_errmsg(c->db));
    sqlite3_free(msg);
    return std::unexpected(err);
  }
  return c;
}

Conn Database::Acquire() {
  Conn conn;
  conn.db_ = this;
  {
    std::unique_lock lock(mu_);
    // Every connection in use: said once a minute at most, as a sign that
    // the pool, not the file, holds requests up.
    if (idle_.empty() && open_ >= max_) {
      const auto now = std::chrono::steady_clock::now();
      // A zero time means never said. It needs its own test because the steady clock may itself be
      // under a minute old.
      if (full_said_ == std::chrono::steady_clock::time_point{} || now - full_said_ >= std::chrono::minutes(1)) {
        full_said_ = now;
        writeLine(fmt::format("busy: all {} connections in use, a caller waits for one", max_));
      }
    }
    // There is no time limit. A thread that holds a Conn and asks for a second can block for good:
    // with a pool of 1 it waits for itself.
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      // Takes the connection returned last, whose statement cache is the likeliest to be warm.
      conn.c_ = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    // The place is reserved under the lock and the file opened outside it, so a slow open holds up
    // nobody else and the limit still stands.
    ++open_;
  }
  auto opened = openOne();
  if (opened) {
    conn.c_ = std::move(*opened);
    return conn;
  }
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  // The reserved place is free again, and a waiter may now try to open a connection itself.
  cv_.notify_one();
  conn.err_ = Error{false, opened.error()};
  LogError(conn.err_.message, "");
  return conn;
}

void Database::giveBack(std::unique_ptr<Connection> c) {
  // A transaction left open by its user must not leak into the next one.
  if (sqlite3_get_autocommit(c->db) == 0) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
  {
    // Any rollback has finished by now, so no other thread can receive the connection halfway
    // through it.
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

// ---- Helpers --------------------------------------------------------------

Result<int64_t> Exec(Conn& conn, const std::string& sql, const Params& params) {
  auto st = conn.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(params); !b) return std::unexpected(b.error());
  // Steps to the end even if rows come back, as from a RETURNING clause; they are dropped, but the
  // statement has to finish.
  for (;;) {
    auto r = st->Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return conn.Changes();
}

Result<void> Query(Conn& conn, const std::string& sql, const Params& params,
                   const std::function<void(const Row&)>& onRow) {
  auto st = conn.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(params); !b) return std::unexpected(b.error());
  for (;;) {
    auto r = st->Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
    // The row is good until the next Step, so onRow must copy what it keeps. If a later step
    // fails, earlier rows have already been delivered.
    onRow(st->row());
  }
}

namespace {

template <class T, class Read>
Result<T> queryOne(Conn& conn, const std::string& sql, const Params& params, Read read) {
  auto st = conn.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(params); !b) return std::unexpected(b.error());
  auto r = st->Step();
  if (!r) return std::unexpected(r.error());
  // The leading true marks a missing row, which sets it apart from real failures; it is not
  // logged.
  if (!*r) return std::unexpected(Error{true, std::string(kNotFoundMessage)});
  return read(st->row());
}

}  // namespace

Result<int64_t> QueryInt(Conn& conn, const std::string& sql, const Params& params) {
  // A NULL reads as 0, so max(x) over an empty table yields 0 and not the missing-row error,
  // because SQLite still returns one row.
  return queryOne<int64_t>(conn, sql, params, [](const Row& r) { return r.Int(0); });
}

Result<double> QueryDouble(Conn& conn, const std::string& sql, const Params& params) {
  return queryOne<double>(conn, sql, params, [](const Row& r) { return r.Double(0); });
}

Result<std::string> QueryText(Conn& conn, const std::string& sql, const Params& params) {
  return queryOne<std::string>(conn, sql, params, [](const Row& r) { return r.Text(0); });
}

// ---- Transaction ----------------------------------------------------------

Result<Transaction> Transaction::Begin(Conn& conn) {
  if (conn.InTransaction()) {
    Error e{false, onFile(conn.raw(), "a transaction is already open on this connection")};
    LogError(e.message, "BEGIN IMMEDIATE");
    return std::unexpected(e);
  }
  // IMMEDIATE takes the write lock at once, waiting up to the busy timeout. A plain BEGIN would
  // ask for it at the first write, where SQLite can fail without waiting if another connection has
  // written since the first read.
  auto r = Exec(conn, "BEGIN IMMEDIATE");
  if (!r) return std::unexpected(r.error());
  // Keeps a pointer to conn, which must therefore outlive the transaction and not be moved
  // meanwhile.
  return Transaction(&conn);
}

Result<void> Transaction::Commit() {
  if (conn_ == nullptr) return std::unexpected(Error{false, "transaction already finished"});
  auto r = Exec(*conn_, "COMMIT");
  // conn_ stays set after a failed COMMIT, so the caller may try again and the destructor still
  // rolls back.
  if (!r) return std::unexpected(r.error());
  conn_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  if (conn_ != nullptr && conn_->InTransaction()) (void)Exec(*conn_, "ROLLBACK");
}

Result<ReadTransaction> ReadTransaction::Begin(Conn& conn) {
  // A plain BEGIN takes no lock; the snapshot is fixed at the first read, and later reads see that
  // same state while others write. Inside an open transaction SQLite refuses it.
  auto r = Exec(conn, "BEGIN");
  if (!r) return std::unexpected(r.error());
  return ReadTransaction(&conn);
}

// Nothing was written: ending it either way is the same.
ReadTransaction::~ReadTransaction() {
  if (conn_ != nullptr && conn_->InTransaction()) (void)Exec(*conn_, "ROLLBACK");
}

}  // namespace qor::db
