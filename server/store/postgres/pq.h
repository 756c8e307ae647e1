#pragma once

// A thin layer over libpq: a pool of connections to one PostgreSQL database,
// statements prepared once per connection, bound parameters only, and
// transactions. Statements are written with '?' placeholders, as on the
// SQLite side; they become $1, $2, ... before PostgreSQL sees them ('?'
// inside quotes stays). Failed statements and statements slower than 200 ms
// are logged like the SQLite driver's, with the SQL text and never the
// values; messages name the database by its connection string with the
// password masked.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/store/sqlite/driver.h"

struct pg_conn;
struct pg_result;

namespace qor::store::postgres {

// Parameters are the SQLite driver's values: integers, booleans, text, times
// (bound as their stored text) and NULL.
using db::Params;
using db::Value;

// SQL with '?' placeholders turned into $1, $2, ...
std::string Numbered(std::string_view sql);

// A text array literal ({"a","b"}) for one `= ANY(?)` parameter, so that a
// statement over a list of values keeps one text.
std::string ArrayLiteral(const std::vector<std::string>& items);

// A row of a result, read as text.
class Row {
 public:
  Row(const pg_result* res, int row) : res_(res), row_(row) {}
  int ColumnCount() const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  uint64_t UInt(int i) const { return static_cast<uint64_t>(Int(i)); }
  bool Bool(int i) const;
  // NULL reads as the empty text.
  std::string Text(int i) const;
  // A stored time; absent when NULL, empty or not a readable time.
  std::optional<Time> TimeAt(int i) const;

 private:
  const pg_result* res_;
  int row_;
};

class Pool;

// A connection checked out of the pool for one caller; it goes back when
// destroyed (closed instead when it broke). A Conn whose connection could not
// be opened answers every operation with that error.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  bool ok() const { return c_ != nullptr; }
  // Whether a transaction is open on the connection.
  bool InTransaction() const;
  const Error& error() const { return err_; }
  pg_conn* raw() const { return c_; }

  // Runs `sql` (prepared once per connection when `cache` is set) and calls
  // `onRow` for every row; returns the number of rows the statement changed
  // or returned.
  Result<int64_t> Run(std::string_view sql, const Params& params, const std::function<void(const Row&)>& onRow,
                      bool cache = true);
  // The COPY of `rows` (text format lines, each ending in '\n') into
  // `target` ("table (col, ...)").
  Result<void> Copy(const std::string& target, const std::string& rows);

 private:
  friend class Pool;
  Error fail(std::string_view sql, std::string_view what);

  Pool* pool_ = nullptr;
  pg_conn* c_ = nullptr;
  // Prepared statement names by SQL text; guarded by owning the Conn.
  std::unordered_map<std::string, std::string>* prepared_ = nullptr;
  Error err_;
};

// The database handle: up to `maxConns` connections, opened when needed,
// safe for concurrent use. Every Conn must be given back before the Pool
// goes away, and a caller holds at most one at a time.
class Pool {
 public:
  static constexpr size_t kDefaultMaxConns = 32;

  // Opens the first connection now: a database that can't be reached fails
  // here, with the masked connection string in the message.
  static std::expected<std::shared_ptr<Pool>, std::string> Open(const std::string& dsn,
                                                                size_t maxConns = kDefaultMaxConns);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Blocks while every connection is checked out.
  Conn Acquire();

  const std::string& dsn() const { return dsn_; }
  // The connection string with the password masked, for messages.
  const std::string& name() const { return name_; }

  // A connection of its own, outside the pool (for LISTEN); null with a
  // message on failure.
  std::expected<pg_conn*, std::string> Connect() const;

 private:
  friend class Conn;
  struct Idle {
    pg_conn* c;
    std::unique_ptr<std::unordered_map<std::string, std::string>> prepared;
  };
  Pool(std::string dsn, size_t maxConns);
  void giveBack(pg_conn* c, std::unordered_map<std::string, std::string>* prepared);

  const std::string dsn_;
  const std::string name_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection is given back
  std::vector<Idle> idle_;      // guarded by mu_
  size_t open_ = 0;             // guarded by mu_
};

// Runs `sql` to its end; returns the number of rows it changed.
Result<int64_t> Exec(Conn& conn, std::string_view sql, const Params& params = {});
// Runs `sql` and calls `onRow` for every row.
Result<void> Query(Conn& conn, std::string_view sql, const Params& params,
                   const std::function<void(const Row&)>& onRow);
// The first column of the first row; not_found when there is no row. A NULL
// reads as 0.
Result<int64_t> QueryInt(Conn& conn, std::string_view sql, const Params& params = {});

// A transaction; rolled back when destroyed uncommitted.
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

inline Result<Transaction> BeginTransaction(Conn& conn) { return Transaction::Begin(conn); }

}  // namespace qor::store::postgres
