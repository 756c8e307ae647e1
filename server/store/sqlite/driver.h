#pragma once

// A thin layer over the SQLite C API: a pool of connections, prepared
// statements cached per connection, bound parameters, transactions, and the
// statement log (failures and statements slower than 200 ms, on standard
// output, with the SQL text and its '?' placeholders, never the values). A
// lookup that finds no row is an answer, not a failure, and is not logged.
// Every failure's message names the database file.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/times.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qor::db {

// Failures are the server's Error values (pkg/common/error.h).
using qor::Error;
using qor::IsNotFound;
using qor::kNotFoundMessage;
template <class T>
using Result = qor::Result<T>;

// A parameter or column value. Integers of any width are held as int64
// (unsigned values above INT64_MAX wrap, as SQLite has no unsigned type);
// booleans bind as 1/0; times bind as their stored text (FormatStored); an
// absent optional time binds as NULL.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string, bool, Time>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Time t) : v_(t) {}
  Value(std::optional<Time> t) : v_(nullptr) {
    if (t) v_ = *t;
  }

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// The current row of a statement. Valid only inside the row callback or until
// the next Step.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  uint64_t UInt(int i) const { return static_cast<uint64_t>(Int(i)); }
  double Double(int i) const;
  bool Bool(int i) const { return Int(i) != 0; }
  // NULL reads as the empty text.
  std::string Text(int i) const;
  // A stored time; absent when NULL, empty or not a readable time.
  std::optional<Time> TimeAt(int i) const;

 private:
  sqlite3_stmt* st_;
};

struct Connection;

// A prepared statement checked out of a connection. Cached statements go back
// to the cache reset and unbound; others are finalised. Logs itself as slow
// when the time spent stepping exceeds 200 ms.
class Stmt {
 public:
  Stmt() = default;
  // `inUse` is the cache slot's flag, or null for a statement of its own.
  Stmt(sqlite3_stmt* st, bool* inUse) : st_(st), inUse_(inUse) {}
  Stmt(Stmt&& o) noexcept { *this = std::move(o); }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt() { release(); }

  // Binds the parameters to positions 1..n. With `borrowTexts` the statement
  // reads the text values in place instead of copying them: the caller keeps
  // `params` alive and unchanged until the statement is released.
  Result<void> Bind(std::span<const Value> params, bool borrowTexts = false);
  // true: a row is ready (read it with row()); false: the statement is done.
  Result<bool> Step();
  Row row() const { return Row(st_); }
  std::string_view sql() const;

 private:
  void release();

  sqlite3_stmt* st_ = nullptr;
  bool* inUse_ = nullptr;
  std::chrono::nanoseconds elapsed_{0};
};

class Database;

// A connection checked out of the pool for the exclusive use of one caller;
// it goes back when destroyed. A Conn whose connection could not be opened
// answers every operation with that error.
class Conn {
 public:
  Conn();
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  bool ok() const { return c_ != nullptr; }
  const Error& error() const { return err_; }

  // A statement for `sql`; reuses the connection's cached statement for the
  // same text when `cache` is set (and it is not in use).
  Result<Stmt> Prepare(const std::string& sql, bool cache = true);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  // Whether a transaction is open on this connection.
  bool InTransaction() const;

  sqlite3* raw() const;

 private:
  friend class Database;
  Database* db_ = nullptr;
  std::unique_ptr<Connection> c_;
  Error err_;
};

// The database handle: a pool of connections to one file, safe for
// concurrent use. Each connection runs in WAL mode with synchronous=NORMAL,
// a 10 s busy timeout (QOR_BUSY_TIMEOUT_MS sets another) and foreign keys
// off. A caller that finds every connection in use waits for one, and the
// log says so ("[db] busy: all N connections in use", once a minute at
// most). Every Conn must be given back
// (destroyed) before the Database goes away, and a caller holds at most one
// at a time (a second Acquire while holding one can wait forever when the
// pool is exhausted).
class Database {
 public:
  using Conn = db::Conn;
  static constexpr size_t kDefaultMaxConns = 32;

  // Opens the first connection now, the others when needed.
  static std::expected<std::shared_ptr<Database>, std::string> Open(
      const std::string& path, size_t maxConns = kDefaultMaxConns);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Blocks while all connections are checked out.
  Conn Acquire();

  const std::string& path() const { return path_; }

 private:
  friend class db::Conn;
  Database(std::string path, size_t maxConns);
  std::expected<std::unique_ptr<Connection>, std::string> openOne();
  void giveBack(std::unique_ptr<Connection> c);

  const std::string path_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection is given back
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  size_t open_ = 0;                                // guarded by mu_
  std::chrono::steady_clock::time_point full_said_;  // the last "every connection in use" line; guarded by mu_
};

// Runs `sql` to its end; returns the number of rows it changed.
Result<int64_t> Exec(Conn& conn, const std::string& sql, const Params& params = {});

// Runs `sql` and calls `onRow` for every row.
Result<void> Query(Conn& conn, const std::string& sql, const Params& params,
                   const std::function<void(const Row&)>& onRow);

// The first column of the first row; not_found when there is no row. A NULL
// reads as 0 / "".
Result<int64_t> QueryInt(Conn& conn, const std::string& sql, const Params& params = {});
Result<double> QueryDouble(Conn& conn, const std::string& sql, const Params& params = {});
Result<std::string> QueryText(Conn& conn, const std::string& sql, const Params& params = {});

// A transaction that takes the write lock at once (BEGIN IMMEDIATE), so that
// writers queue on the busy timeout instead of failing. Rolled back when
// destroyed uncommitted.
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> Commit();

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

// A read transaction (BEGIN DEFERRED): its statements all see the file as it
// was at the first of them, whatever writers commit meanwhile. Ended when
// destroyed.
class ReadTransaction {
 public:
  static Result<ReadTransaction> Begin(Conn& conn);
  ReadTransaction(ReadTransaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction();

 private:
  explicit ReadTransaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

// Statement log lines (also used by the record layer). Each line is written
// whole in one call.
void LogError(std::string_view message, std::string_view sql);
void LogSlow(std::chrono::nanoseconds took, std::string_view sql);

// Builds an Error from the connection's last SQLite message, prefixed with the
// database file, and logs it.
Error FailWith(sqlite3* db, std::string_view sql);

}  // namespace qor::db
