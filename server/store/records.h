#pragma once

// Record operations driven by the table descriptors of server/models, with
// the write rules every handler relies on:
//
//  1. Insert: an automatic id of 0 is assigned by the database and written
//     back; unset created_at/updated_at become now; a column with a default
//     whose value is zero (false, 0, "") gets the default, in memory too.
//  2. Update of named columns: only those columns change, plus updated_at
//     (now) in the same statement; memory takes the new values.
//  3. Save: every column with its current value, zeros included, and
//     updated_at now; a record with id 0, or whose key isn't stored yet, is
//     inserted by rule 1 (keeping a given key).
//  4. Deletes remove rows for good.
//  5. Each write is one statement (its own transaction); a batch insert writes
//     up to 100 rows per statement, all statements in one transaction.
//
// `where` arguments are the tail of the statement after "FROM <table>", e.g.
// "WHERE client_id = ? ORDER BY id DESC LIMIT ?", always with bound
// parameters.
//
// The operations whose SQL both backends read alike (named-column updates,
// whole-record saves, deletes, selects, counts, indexes) take either
// backend's connection: the SQLite driver's Conn (sqlite/driver.h) or the
// PostgreSQL store's. They run their statements through the functions beside
// the connection's type (Exec, Query, QueryInt, First, Insert,
// BeginTransaction), found by argument-dependent lookup. Inserts, First and
// table creation are each backend's own (SQLite's are here, beside the rest).

#include <algorithm>
#include <charconv>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/store/sqlite/driver.h"
#include "server/models/models.h"

namespace qor::db {

using models::Record;

inline Result<Transaction> BeginTransaction(Conn& conn) { return Transaction::Begin(conn); }

// A connection of either backend.
template <class C>
concept AnyConn = requires(C& c) {
  { c.InTransaction() } -> std::convertible_to<bool>;
  BeginTransaction(c);
};

// Column name and new value for Update.
using Sets = std::vector<std::pair<std::string, Value>>;

inline constexpr size_t kBatchRows = 100;

namespace detail {

template <class T>
using Col = models::Column<T>;

inline std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

inline std::string quoteText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

template <class T>
bool isCreatedAt(const Col<T>& c) {
  return c.name == "created_at" && std::holds_alternative<Time T::*>(c.field);
}
template <class T>
bool isUpdatedAt(const Col<T>& c) {
  return c.name == "updated_at" && std::holds_alternative<Time T::*>(c.field);
}
template <class T>
bool isKey(const Col<T>& c) {
  return (c.flags & (models::kAutoID | models::kPrimaryKey)) != 0;
}

// Declaration of one column in CREATE TABLE / ALTER TABLE ADD COLUMN.
template <class T>
std::string columnDef(const Col<T>& c) {
  std::string def = quoteIdent(c.name) + " ";
  std::visit(
      [&](auto member) {
        using V = std::remove_cvref_t<decltype(std::declval<T&>().*member)>;
        if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
          def += (c.flags & models::kAutoID) ? "integer PRIMARY KEY AUTOINCREMENT" : "integer";
        } else if constexpr (std::is_same_v<V, bool>) {
          def += "numeric";
        } else if constexpr (std::is_same_v<V, std::string>) {
          def += "text";
        } else {
          def += "datetime";
        }
        if ((c.flags & models::kPrimaryKey) && !(c.flags & models::kAutoID)) def += " PRIMARY KEY";
        if (!c.def.empty()) {
          def += " DEFAULT ";
          if constexpr (std::is_same_v<V, std::string>) {
            def += quoteText(c.def);
          } else {
            def += c.def;
          }
        }
      },
      c.field);
  return def;
}

template <Record T>
std::string indexName(std::string_view column) {
  return "idx_" + std::string(models::Schema<T>::kTable) + "_" + std::string(column);
}

template <Record T>
const std::string& table() {
  static const std::string t = quoteIdent(models::Schema<T>::kTable);
  return t;
}

// "id", "username", ... in field order.
template <Record T>
const std::string& columnList() {
  static const std::string list = [] {
    std::string s;
    for (const auto& c : models::ColumnsOf<T>()) {
      if (!s.empty()) s += ", ";
      s += quoteIdent(c.name);
    }
    return s;
  }();
  return list;
}

template <Record T>
const std::string& selectHead() {
  static const std::string head = "SELECT " + columnList<T>() + " FROM " + table<T>();
  return head;
}

template <Record T>
std::string withTail(const std::string& head, std::string_view where) {
  if (where.empty()) return head;
  std::string sql = head;
  sql += ' ';
  sql += where;
  return sql;
}

template <Record T>
std::string insertSQL(size_t rows) {
  std::string one = "(";
  for (size_t i = 0; i < models::ColumnsOf<T>().size(); ++i) one += i ? ", ?" : "?";
  one += ")";
  std::string sql = "INSERT INTO " + table<T>() + " (" + columnList<T>() + ") VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += one;
  }
  return sql;
}

// Kept out of line: inlined into callers, GCC 12 follows the visit's branches
// for member types a record doesn't have and warns about them.
template <class T>
[[gnu::noinline]] Value fieldValue(const T& rec, const Col<T>& c) {
  return std::visit(
      [&](auto member) -> Value {
        const auto& v = rec.*member;
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, uint64_t>) {
          // An automatic id of 0 lets the database choose.
          if ((c.flags & models::kAutoID) && v == 0) return nullptr;
          return static_cast<int64_t>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return Value(std::string_view(v));
        } else {
          return Value(v);
        }
      },
      c.field);
}

template <class T>
Value keyValue(const T& rec) {
  const auto& key = models::KeyColumn<T>();
  return std::visit([&](auto member) { return Value(rec.*member); }, key.field);
}

template <class T>
bool keyIsZero(const T& rec) {
  return std::visit(
      [&](auto member) {
        const auto& v = rec.*member;
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v.empty();
        } else if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
          return v == 0;
        } else {
          return false;
        }
      },
      models::KeyColumn<T>().field);
}

template <class T, class R>
void readRecord(const R& row, T& rec) {
  int i = 0;
  for (const auto& c : models::ColumnsOf<T>()) {
    std::visit(
        [&](auto member) {
          auto& v = rec.*member;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, uint64_t>) {
            v = row.UInt(i);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            v = row.Int(i);
          } else if constexpr (std::is_same_v<V, bool>) {
            v = row.Bool(i);
          } else if constexpr (std::is_same_v<V, std::string>) {
            v = row.Text(i);
          } else if constexpr (std::is_same_v<V, Time>) {
            v = row.TimeAt(i).value_or(Time{});
          } else {
            v = row.TimeAt(i);
          }
        },
        c.field);
    ++i;
  }
}

// Rule 1, in memory: defaults for zero values, timestamps for unset times.
template <class T>
void applyInsertRules(T& rec, Time now) {
  for (const auto& c : models::ColumnsOf<T>()) {
    std::visit(
        [&](auto member) {
          auto& v = rec.*member;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Time>) {
            if ((isCreatedAt(c) || isUpdatedAt(c)) && v == Time{}) v = now;
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (!c.def.empty() && v.empty()) v = std::string(c.def);
          } else if constexpr (std::is_same_v<V, bool>) {
            if (!c.def.empty() && !v) v = c.def == "true";
          } else if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
            if (!c.def.empty() && v == 0) std::from_chars(c.def.data(), c.def.data() + c.def.size(), v);
          }
        },
        c.field);
  }
}

// Assigns a bound value to a member; false when the kinds don't fit.
template <class T>
bool assignField(T& rec, const Col<T>& c, const Value& val) {
  return std::visit(
      [&](auto member) {
        auto& dst = rec.*member;
        using V = std::remove_cvref_t<decltype(dst)>;
        const auto& src = val.get();
        if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t> ||
                      std::is_same_v<V, bool>) {
          if (auto* i = std::get_if<int64_t>(&src)) {
            dst = static_cast<V>(*i);
            return true;
          }
          if (auto* b = std::get_if<bool>(&src)) {
            dst = static_cast<V>(*b);
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<V, std::string>) {
          if (auto* s = std::get_if<std::string>(&src)) {
            dst = *s;
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<V, Time>) {
          if (auto* t = std::get_if<Time>(&src)) {
            dst = *t;
            return true;
          }
          return false;
        } else {
          if (auto* t = std::get_if<Time>(&src)) {
            dst = *t;
            return true;
          }
          if (std::holds_alternative<std::nullptr_t>(src)) {
            dst.reset();
            return true;
          }
          return false;
        }
      },
      c.field);
}

inline Error usageError(std::string message, std::string_view sql) {
  LogError(message, sql);
  return Error{false, std::move(message)};
}

template <Record T>
Result<void> insertRows(Conn& conn, std::span<T> rows) {
  // The one-row and the full-batch statements are the ones used over and over.
  static const std::string single = insertSQL<T>(1);
  static const std::string full = insertSQL<T>(kBatchRows);
  bool common = rows.size() == 1 || rows.size() == kBatchRows;
  auto st = common ? conn.Prepare(rows.size() == 1 ? single : full)
                   : conn.Prepare(insertSQL<T>(rows.size()), false);
  if (!st) return std::unexpected(st.error());
  Params params;
  params.reserve(rows.size() * models::ColumnsOf<T>().size());
  for (const auto& rec : rows) {
    for (const auto& c : models::ColumnsOf<T>()) params.push_back(fieldValue(rec, c));
  }
  if (auto b = st->Bind(params); !b) return std::unexpected(b.error());
  if (auto r = st->Step(); !r) return std::unexpected(r.error());
  return {};
}

// Whether some row carries an automatic id of its own.
template <Record T>
bool anyGivenID(std::span<T> rows) {
  const auto& key = models::KeyColumn<T>();
  if (!(key.flags & models::kAutoID)) return false;
  for (const auto& rec : rows) {
    if (!keyIsZero(rec)) return true;
  }
  return false;
}

// Writes the ids assigned to the rows of one multi-row insert back: under the
// write lock, AUTOINCREMENT hands out consecutive ids in row order.
template <Record T>
void writeBackIDs(Conn& conn, std::span<T> rows) {
  const auto& key = models::KeyColumn<T>();
  if (!(key.flags & models::kAutoID)) return;
  auto member = std::get<uint64_t T::*>(key.field);
  uint64_t last = static_cast<uint64_t>(conn.LastInsertRowID());
  uint64_t first = last + 1 - rows.size();
  for (size_t i = 0; i < rows.size(); ++i) rows[i].*member = first + i;
}

}  // namespace detail

// The column list in field order, quoted, for hand-written SELECTs whose rows
// are read with ReadRecord.
template <Record T>
const std::string& ColumnList() {
  return detail::columnList<T>();
}

// Reads the record's columns, in field order, from positions 0..n-1 of `row`,
// a row of either backend (Int, UInt, Bool, Text, TimeAt). NULL reads as the
// zero value (an absent optional time).
template <Record T, class R>
T ReadRecord(const R& row) {
  T rec{};
  detail::readRecord(row, rec);
  return rec;
}

// Rule 1.
template <Record T>
Result<void> Insert(Conn& conn, T& rec) {
  T tmp = rec;
  detail::applyInsertRules(tmp, Now());
  if (auto r = detail::insertRows<T>(conn, std::span<T>(&tmp, 1)); !r) return r;
  const auto& key = models::KeyColumn<T>();
  if ((key.flags & models::kAutoID) && detail::keyIsZero(tmp)) {
    tmp.*std::get<uint64_t T::*>(key.field) = static_cast<uint64_t>(conn.LastInsertRowID());
  }
  rec = std::move(tmp);
  return {};
}

// Rules 1 and 5. On failure nothing is stored (the transaction is rolled
// back) and the records keep their values.
template <Record T>
Result<void> InsertBatch(Conn& conn, std::span<T> rows) {
  if (rows.empty()) return {};
  std::vector<T> tmp(rows.begin(), rows.end());
  Time now = Now();
  for (auto& rec : tmp) detail::applyInsertRules(rec, now);

  std::optional<Transaction> tx;
  if (tmp.size() > 1 && !conn.InTransaction()) {
    auto begun = Transaction::Begin(conn);
    if (!begun) return std::unexpected(begun.error());
    tx.emplace(std::move(*begun));
  }
  std::span<T> all(tmp);
  for (size_t at = 0; at < all.size(); at += kBatchRows) {
    auto chunk = all.subspan(at, std::min(kBatchRows, all.size() - at));
    if (detail::anyGivenID(chunk)) {
      for (auto& rec : chunk) {
        if (auto r = Insert(conn, rec); !r) return r;
      }
      continue;
    }
    if (auto r = detail::insertRows<T>(conn, chunk); !r) return r;
    detail::writeBackIDs(conn, chunk);
  }
  if (tx) {
    if (auto r = tx->Commit(); !r) return r;
  }
  std::move(tmp.begin(), tmp.end(), rows.begin());
  return {};
}

template <Record T>
Result<void> InsertBatch(Conn& conn, std::vector<T>& rows) {
  return InsertBatch(conn, std::span<T>(rows));
}

// Rule 2. Returns the number of rows changed (0 when the key isn't stored;
// memory takes the values all the same). Unknown column names and values of
// the wrong kind fail before anything is written.
template <Record T, AnyConn C>
Result<int64_t> Update(C& conn, T& rec, const Sets& sets) {
  const std::string& tableName = detail::table<T>();
  if (detail::keyIsZero(rec)) return std::unexpected(detail::usageError("update without a key", tableName));
  if (sets.empty()) return std::unexpected(detail::usageError("update without columns", tableName));
  T tmp = rec;
  std::string sql = "UPDATE " + tableName + " SET ";
  Params params;
  bool stampSet = false;
  for (const auto& [name, value] : sets) {
    const auto* c = models::FindColumn<T>(name);
    if (c == nullptr) return std::unexpected(detail::usageError("unknown column " + name, tableName));
    if (!detail::assignField(tmp, *c, value)) {
      return std::unexpected(detail::usageError("value of the wrong kind for " + name, tableName));
    }
    if (!params.empty()) sql += ", ";
    sql += detail::quoteIdent(c->name) + " = ?";
    params.push_back(detail::fieldValue(tmp, *c));
    stampSet = stampSet || detail::isUpdatedAt(*c);
  }
  if (!stampSet) {
    for (const auto& c : models::ColumnsOf<T>()) {
      if (!detail::isUpdatedAt(c)) continue;
      tmp.*std::get<Time T::*>(c.field) = Now();
      sql += ", " + detail::quoteIdent(c.name) + " = ?";
      params.push_back(detail::fieldValue(tmp, c));
    }
  }
  sql += " WHERE " + detail::quoteIdent(models::KeyColumn<T>().name) + " = ?";
  params.push_back(detail::keyValue(rec));
  auto n = Exec(conn, sql, params);
  if (!n) return n;
  rec = std::move(tmp);
  return n;
}

// Rule 3.
template <Record T, AnyConn C>
Result<void> Save(C& conn, T& rec) {
  const auto& key = models::KeyColumn<T>();
  if (detail::keyIsZero(rec)) return Insert(conn, rec);

  T tmp = rec;
  for (const auto& c : models::ColumnsOf<T>()) {
    if (detail::isUpdatedAt(c)) tmp.*std::get<Time T::*>(c.field) = Now();
  }
  static const std::string sql = [&] {
    std::string s = "UPDATE " + detail::table<T>() + " SET ";
    bool first = true;
    for (const auto& c : models::ColumnsOf<T>()) {
      if (detail::isKey(c)) continue;
      if (!first) s += ", ";
      first = false;
      s += detail::quoteIdent(c.name) + " = ?";
    }
    return s + " WHERE " + detail::quoteIdent(key.name) + " = ?";
  }();
  Params params;
  for (const auto& c : models::ColumnsOf<T>()) {
    if (!detail::isKey(c)) params.push_back(detail::fieldValue(tmp, c));
  }
  params.push_back(detail::keyValue(tmp));

  std::optional<typename decltype(BeginTransaction(conn))::value_type> tx;
  if (!conn.InTransaction()) {
    auto begun = BeginTransaction(conn);
    if (!begun) return std::unexpected(begun.error());
    tx.emplace(std::move(*begun));
  }
  auto n = Exec(conn, sql, params);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    if (auto r = Insert(conn, tmp); !r) return r;
  }
  if (tx) {
    if (auto r = tx->Commit(); !r) return r;
  }
  rec = std::move(tmp);
  return {};
}

// Rule 4. Returns the number of rows removed.
template <Record T, AnyConn C>
Result<int64_t> Delete(C& conn, const Value& key) {
  static const std::string sql = "DELETE FROM " + detail::table<T>() + " WHERE " +
                                 detail::quoteIdent(models::KeyColumn<T>().name) + " = ?";
  return Exec(conn, sql, {key});
}

template <Record T, AnyConn C>
Result<int64_t> DeleteWhere(C& conn, std::string_view where, const Params& params = {}) {
  return Exec(conn, "DELETE FROM " + detail::table<T>() + " " + std::string(where), params);
}

// The first row matching `where`; not_found when none does (an answer, not a
// failure: it is not logged).
template <Record T>
Result<T> First(Conn& conn, std::string_view where, const Params& params = {}) {
  std::string sql = detail::withTail<T>(detail::selectHead<T>(), where);
  auto st = conn.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(params); !b) return std::unexpected(b.error());
  auto r = st->Step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(Error{true, std::string(kNotFoundMessage)});
  return ReadRecord<T>(st->row());
}

template <Record T, AnyConn C>
Result<T> FindByID(C& conn, const Value& key) {
  static const std::string where = "WHERE " + detail::quoteIdent(models::KeyColumn<T>().name) + " = ?";
  return First<T>(conn, where, {key});
}

template <Record T, AnyConn C>
Result<std::vector<T>> Select(C& conn, std::string_view where = {}, const Params& params = {}) {
  std::vector<T> out;
  auto r = Query(conn, detail::withTail<T>(detail::selectHead<T>(), where), params,
                 [&](const auto& row) { out.push_back(ReadRecord<T>(row)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

template <Record T, AnyConn C>
Result<int64_t> Count(C& conn, std::string_view where = {}, const Params& params = {}) {
  static const std::string head = "SELECT count(*) FROM " + detail::table<T>();
  return QueryInt(conn, detail::withTail<T>(head, where), params);
}

// Creates the indexes of the table's descriptors that it lacks.
template <Record T, AnyConn C>
Result<void> MigrateIndexes(C& conn) {
  for (const auto& c : models::ColumnsOf<T>()) {
    if (!(c.flags & (models::kIndex | models::kUnique))) continue;
    std::string sql = std::string("CREATE ") + ((c.flags & models::kUnique) ? "UNIQUE " : "") +
                      "INDEX IF NOT EXISTS " + detail::quoteIdent(detail::indexName<T>(c.name)) +
                      " ON " + detail::table<T>() + " (" + detail::quoteIdent(c.name) + ")";
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  for (const auto& ix : models::Schema<T>::kIndexes) {
    std::string sql = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                      detail::quoteIdent(ix.name) + " ON " + detail::table<T>() + " (" +
                      std::string(ix.columns) + ")";
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  return {};
}

// Creates the table with all its columns and indexes, or adds the columns and
// indexes it lacks. Never drops or renames anything.
template <Record T>
Result<void> Migrate(Conn& conn) {
  using S = models::Schema<T>;
  auto exists = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                         {std::string(S::kTable)});
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) {
    std::string sql = "CREATE TABLE " + detail::table<T>() + " (";
    bool first = true;
    for (const auto& c : models::ColumnsOf<T>()) {
      if (!first) sql += ", ";
      first = false;
      sql += detail::columnDef(c);
    }
    sql += ")";
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  } else {
    std::vector<std::string> have;
    auto r = Query(conn, "SELECT name FROM pragma_table_info(?)", {std::string(S::kTable)},
                   [&](const Row& row) { have.push_back(row.Text(0)); });
    if (!r) return r;
    for (const auto& c : models::ColumnsOf<T>()) {
      if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
      auto added = Exec(conn, "ALTER TABLE " + detail::table<T>() + " ADD COLUMN " + detail::columnDef(c));
      if (!added) return std::unexpected(added.error());
    }
  }
  return MigrateIndexes<T>(conn);
}

}  // namespace qor::db
