/*
 * Runs SQL on PostgreSQL through libpq over a bounded pool of connections. A caller takes a Conn
 * from Pool::Acquire, sends statements through Run (directly or by Exec, Query and QueryInt) or
 * bulk rows through Copy, and the Conn's destructor hands the connection back. The map of prepared
 * statement names travels with its connection, since a name means something only in the session
 * that prepared it. Conn and Transaction hold plain pointers: the pool must outlive its Conns, and
 * a Conn must stay in place while a Transaction refers to it.
 */
#include "server/store/postgres/pq.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "server/config/config.h"

namespace qor::store::postgres {

namespace {

constexpr auto kSlow = std::chrono::milliseconds(200);

// A result freed at scope exit.
struct Res {
  PGresult* r;
  explicit Res(PGresult* r) : r(r) {}
  // PQclear accepts null, which Run relies on when a failed prepare leaves it without a result.
  ~Res() { PQclear(r); }
  Res(const Res&) = delete;
  Res& operator=(const Res&) = delete;
};

// libpq's message on one line: its line breaks (and the tabs after them)
// become single blanks, trailing ones go.
std::string trimmed(const char* message) {
  std::string s;
  for (const char* p = message ? message : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t') {
      if (!s.empty() && s.back() != ' ') s += ' ';
    } else {
      s += *p;
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The parameters as libpq's text values; `texts` owns what they point at.
std::vector<const char*> paramTexts(const Params& params, std::vector<std::string>& texts) {
  // Sized once, before any pointer is taken: growing the vector later could move short strings and
  // leave the pointers dangling.
  texts.resize(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].get();
    // The entry stays a null pointer, which libpq sends as SQL NULL; an empty string stays an
    // empty text.
    if (std::holds_alternative<std::nullptr_t>(v)) continue;
    if (auto* n = std::get_if<int64_t>(&v)) {
      texts[i] = std::to_string(*n);
    } else if (auto* b = std::get_if<bool>(&v)) {
      texts[i] = *b ? "true" : "false";
    } else if (auto* d = std::get_if<double>(&v)) {
      texts[i] = fmt::format("{}", *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      texts[i] = *s;
    } else if (auto* t = std::get_if<Time>(&v)) {
      texts[i] = FormatStored(*t);
    }
    values[i] = texts[i].c_str();
  }
  return values;
}

}  // namespace

// Turns each ? outside quotes into $1, $2 and so on: "a = ? AND b = '?' AND c = ?" becomes "a = $1
// AND b = '?' AND c = $2". A doubled quote inside a literal closes and reopens it, so the state
// stays right.
std::string Numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    // Quoting every item keeps commas, empty strings and the word NULL plain text; the items a"b
    // and c give {"a\"b","c"}, no items give {}.
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

int Row::ColumnCount() const { return PQnfields(res_); }

bool Row::IsNull(int i) const { return PQgetisnull(res_, row_, i) != 0; }

int64_t Row::Int(int i) const {
  const char* s = PQgetvalue(res_, row_, i);
  int64_t v = 0;
  // NULL has length 0 and reads as 0, as does text that is no number; parsing stops at the first
  // other character, so "12.5" gives 12.
  std::from_chars(s, s + PQgetlength(res_, row_, i), v);
  return v;
}

bool Row::Bool(int i) const {
  const char* s = PQgetvalue(res_, row_, i);
  return s[0] == 't' || s[0] == '1';
}

std::string Row::Text(int i) const {
  return std::string(PQgetvalue(res_, row_, i), static_cast<size_t>(PQgetlength(res_, row_, i)));
}

std::optional<Time> Row::TimeAt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return ParseStored(Text(i));
}

// Anything but idle counts, including a failed transaction and a connection whose state is
// unknown.
bool Conn::InTransaction() const { return c_ && PQtransactionStatus(c_) != PQTRANS_IDLE; }

Conn::Conn(Conn&& o) noexcept { *this = std::move(o); }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back first; emptying `o` below then keeps its destructor
    // from returning the same connection twice.
    if (pool_ && c_) pool_->giveBack(c_, prepared_);
    pool_ = std::exchange(o.pool_, nullptr);
    c_ = std::exchange(o.c_, nullptr);
    prepared_ = std::exchange(o.prepared_, nullptr);
    err_ = std::move(o.err_);
  }
  return *this;
}

Conn::~Conn() {
  if (pool_ && c_) pool_->giveBack(c_, prepared_);
}

Error Conn::fail(std::string_view sql, std::string_view what) {
  std::string message = fmt::format("{}: {}", pool_ ? pool_->name() : std::string(), what);
  db::LogError(message, sql);
  return Error{false, std::move(message)};
}

// Returns the count in the server's command tag, or the number of result rows when the tag has
// none: an UPDATE of three rows gives 3, BEGIN gives 0. `onRow` runs only after the whole
// statement succeeded.
Result<int64_t> Conn::Run(std::string_view sql, const Params& params, const std::function<void(const Row&)>& onRow,
                          bool cache) {
  if (!c_) return std::unexpected(err_);
  std::vector<std::string> texts;
  auto values = paramTexts(params, texts);
  // A connection the database closed while it sat in the pool (a restart,
  // an administrator's kill) is opened again once, outside transactions.
  bool mayRetry = PQtransactionStatus(c_) == PQTRANS_IDLE;
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    PGresult* raw = nullptr;
    std::string failure;
    if (cache) {
      std::string key(sql);
      auto it = prepared_->find(key);
      if (it == prepared_->end()) {
        // Names count up with the map, q1, q2 and so on; they stay unique because entries are
        // never removed singly.
        std::string name = "q" + std::to_string(prepared_->size() + 1);
        Res prep(PQprepare(c_, name.c_str(), Numbered(sql).c_str(), 0, nullptr));
        if (PQresultStatus(prep.r) == PGRES_COMMAND_OK) {
          it = prepared_->emplace(std::move(key), std::move(name)).first;
        } else {
          failure = trimmed(PQerrorMessage(c_));
        }
      }
      if (failure.empty()) {
        raw = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0);
      }
    } else {
      raw = PQexecParams(c_, Numbered(sql).c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                         nullptr, nullptr, 0);
    }
    Res res(raw);
    auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlow) db::LogSlow(took, sql);
    auto status = PQresultStatus(res.r);
    // A null result reports a fatal status, so a lost connection takes the failure path too.
    if (failure.empty() && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
      int rows = PQntuples(res.r);
      if (onRow) {
        // A Row points into this result, which is freed on return; callbacks must copy what they
        // keep.
        for (int i = 0; i < rows; ++i) onRow(Row(res.r, i));
      }
      const char* changed = PQcmdTuples(res.r);
      if (changed && *changed) return std::strtoll(changed, nullptr, 10);
      return rows;
    }
    if (failure.empty()) failure = trimmed(res.r ? PQresultErrorMessage(res.r) : PQerrorMessage(c_));
    if (mayRetry && PQstatus(c_) == CONNECTION_BAD) {
      mayRetry = false;
      PQreset(c_);
      // The new session knows none of the old statements, so they must be prepared again.
      prepared_->clear();
      if (PQstatus(c_) == CONNECTION_OK) continue;
    }
    return std::unexpected(fail(sql, failure));
  }
}

// `rows` must already be in COPY's text format, and `target` goes into the statement as it is.
Result<void> Conn::Copy(const std::string& target, const std::string& rows) {
  if (!c_) return std::unexpected(err_);
  std::string sql = "COPY " + target + " FROM STDIN";
  {
    Res res(PQexec(c_, sql.c_str()));
    if (PQresultStatus(res.r) != PGRES_COPY_IN) return std::unexpected(fail(sql, trimmed(PQerrorMessage(c_))));
  }
  bool sent = PQputCopyData(c_, rows.data(), static_cast<int>(rows.size())) == 1;
  // A non-null message makes the server abort the COPY, so a partial send stores nothing.
  bool ended = PQputCopyEnd(c_, sent ? nullptr : "send failed") == 1;
  std::string error;
  // Results must be read until null before the connection takes another command; the first error
  // is the one kept.
  while (PGresult* r = PQgetResult(c_)) {
    Res res(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && error.empty()) error = trimmed(PQresultErrorMessage(r));
  }
  if (!sent || !ended) error = error.empty() ? trimmed(PQerrorMessage(c_)) : error;
  if (!error.empty()) return std::unexpected(fail(sql, error));
  return {};
}

Pool::Pool(std::string dsn, size_t maxConns)
    : dsn_(std::move(dsn)), name_(config::MaskDSN(dsn_)), max_(maxConns ? maxConns : 1) {}

Pool::~Pool() {
  for (auto& idle : idle_) PQfinish(idle.c);
}

std::expected<std::shared_ptr<Pool>, std::string> Pool::Open(const std::string& dsn, size_t maxConns) {
  std::shared_ptr<Pool> pool(new Pool(dsn, maxConns));
  // Connecting once here makes a bad DSN fail at opening; the connection then returns to the pool
  // for reuse.
  Conn first = pool->Acquire();
  if (!first.ok()) return std::unexpected(first.error().message);
  return pool;
}

std::expected<pg_conn*, std::string> Pool::Connect() const {
  PGconn* c = PQconnectdb(dsn_.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message along with the connection object.
    std::string message = fmt::format("{}: {}", name_, trimmed(PQerrorMessage(c)));
    PQfinish(c);
    return std::unexpected(message);
  }
  // Notices (an index that already exists, ...) are not the server's output.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

Conn Pool::Acquire() {
  Conn conn;
  conn.pool_ = this;
  {
    std::unique_lock lock(mu_);
    // Waits without a time limit, so a thread that holds the only connection of a pool of one must
    // not ask for a second.
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      conn.c_ = idle_.back().c;
      conn.prepared_ = idle_.back().prepared.release();
      idle_.pop_back();
      return conn;
    }
    // The slot is taken under the lock but the connecting happens outside it; other threads can go
    // on, and the limit still holds.
    ++open_;
  }
  auto c = Connect();
  if (!c) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    // The freed slot may be what another thread waits for.
    cv_.notify_one();
    conn.err_ = Error{false, c.error()};
    return conn;
  }
  conn.c_ = *c;
  conn.prepared_ = new std::unordered_map<std::string, std::string>();
  return conn;
}

void Pool::giveBack(pg_conn* c, std::unordered_map<std::string, std::string>* prepared) {
  // Frees the map on return unless it moves into the idle list.
  std::unique_ptr<std::unordered_map<std::string, std::string>> owned(prepared);
  // A broken connection, or one left inside a transaction, is closed: the
  // next caller gets a fresh one.
  bool usable = PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
  {
    std::lock_guard lock(mu_);
    if (usable) {
      idle_.push_back({c, std::move(owned)});
    } else {
      --open_;
    }
  }
  if (!usable) PQfinish(c);
  cv_.notify_one();
}

Result<int64_t> Exec(Conn& conn, std::string_view sql, const Params& params) {
  return conn.Run(sql, params, nullptr);
}

Result<void> Query(Conn& conn, std::string_view sql, const Params& params,
                   const std::function<void(const Row&)>& onRow) {
  auto r = conn.Run(sql, params, onRow);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> QueryInt(Conn& conn, std::string_view sql, const Params& params) {
  std::optional<int64_t> v;
  auto r = conn.Run(sql, params, [&](const Row& row) {
    // Only the first row counts. A NULL there gives 0, as max(id) of an empty table does; no row
    // at all gives NotFound.
    if (!v) v = row.Int(0);
  });
  if (!r) return std::unexpected(r.error());
  if (!v) return std::unexpected(NotFound());
  return *v;
}

Result<Transaction> Transaction::Begin(Conn& conn) {
  if (auto r = conn.Run("BEGIN", {}, nullptr); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ && conn_->ok() && PQtransactionStatus(conn_->raw()) != PQTRANS_IDLE) {
    (void)conn_->Run("ROLLBACK", {}, nullptr);
  }
}

Result<void> Transaction::Commit() {
  // Cleared first, so the destructor does nothing after a commit, even a failed one. Commit may be
  // called only once.
  Conn* conn = std::exchange(conn_, nullptr);
  // COMMIT of a failed transaction answers ROLLBACK without an error.
  if (PQtransactionStatus(conn->raw()) == PQTRANS_INERROR) {
    (void)conn->Run("ROLLBACK", {}, nullptr);
    return std::unexpected(Error{false, "transaction failed"});
  }
  if (auto r = conn->Run("COMMIT", {}, nullptr); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace qor::store::postgres
