#pragma once

// Record operations on PostgreSQL driven by the table descriptors of
// server/models, with the same write rules as the SQLite side
// (server/database/records.h, whose in-memory helpers they share): defaults
// for zero values and timestamps at insert, named-column updates stamping
// updated_at, whole-record saves, deletes for good.
//
// Column types: integers bigint, booleans boolean, text and times text in
// the "C" collation, so that text compares byte by byte as on SQLite (stored
// local times compare in time order, listings sort alike). Automatic ids are
// identity columns.

#include <string>
#include <vector>

#include "server/database/records.h"
#include "server/store/postgres/pq.h"

namespace qor::store::postgres {

using db::Sets;
using models::Record;

namespace detail {

using namespace db::detail;

template <class T>
std::string columnType(const Col<T>& c) {
  return std::visit(
      [&](auto member) -> std::string {
        using V = std::remove_cvref_t<decltype(std::declval<T&>().*member)>;
        if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
          return "bigint";
        } else if constexpr (std::is_same_v<V, bool>) {
          return "boolean";
        } else {
          return "text COLLATE \"C\"";
        }
      },
      c.field);
}

// The declaration of one column; `autoID` spells out an automatic id.
template <class T>
std::string columnDef(const Col<T>& c, std::string_view autoID) {
  std::string def = quoteIdent(c.name) + " ";
  if (c.flags & models::kAutoID) return def + std::string(autoID);
  def += columnType(c);
  if (c.flags & models::kPrimaryKey) def += " PRIMARY KEY";
  if (!c.def.empty()) {
    def += " DEFAULT ";
    def += columnType(c).starts_with("text") ? quoteText(c.def) : std::string(c.def);
  }
  return def;
}

template <Record T>
bool autoKey() {
  return (models::KeyColumn<T>().flags & models::kAutoID) != 0;
}

// INSERT of one row; the automatic id is left out when `withID` is false and
// returned.
template <Record T>
std::string insertSQL(bool withID) {
  std::string cols, vals;
  for (const auto& c : models::ColumnsOf<T>()) {
    if ((c.flags & models::kAutoID) && !withID) continue;
    if (!cols.empty()) cols += ", ", vals += ", ";
    cols += quoteIdent(c.name);
    vals += "?";
  }
  std::string sql = "INSERT INTO " + table<T>() + " (" + cols + ") VALUES (" + vals + ")";
  if (autoKey<T>() && !withID) sql += " RETURNING " + quoteIdent(models::KeyColumn<T>().name);
  return sql;
}

template <Record T>
std::string withTail(const std::string& head, std::string_view where) {
  if (where.empty()) return head;
  return head + " " + std::string(where);
}

}  // namespace detail

template <Record T>
T ReadRecord(const Row& row) {
  T rec{};
  db::detail::readRecord(row, rec);
  return rec;
}

// Insert: zero values take the column defaults, unset times become now, an
// automatic id of 0 is assigned and written back. A given automatic id moves
// the id sequence past it.
template <Record T>
Result<void> Insert(Conn& conn, T& rec) {
  T tmp = rec;
  db::detail::applyInsertRules(tmp, Now());
  bool withID = !detail::keyIsZero(tmp) || !detail::autoKey<T>();
  static const std::string plain = detail::insertSQL<T>(false);
  static const std::string given = detail::insertSQL<T>(true);
  Params params;
  for (const auto& c : models::ColumnsOf<T>()) {
    if ((c.flags & models::kAutoID) && !withID) continue;
    params.push_back(detail::fieldValue(tmp, c));
  }
  std::optional<uint64_t> id;
  auto r = conn.Run(withID ? given : plain, params, [&](const Row& row) { id = row.UInt(0); });
  if (!r) return std::unexpected(r.error());
  const auto& key = models::KeyColumn<T>();
  if (id) tmp.*std::get<uint64_t T::*>(key.field) = *id;
  if (withID && detail::autoKey<T>()) {
    static const std::string bump = "SELECT setval(pg_get_serial_sequence('" + std::string(models::Schema<T>::kTable) +
                                    "', '" + std::string(key.name) + "'), GREATEST(max(" +
                                    detail::quoteIdent(key.name) + "), 1)) FROM " + detail::table<T>();
    if (auto b = Exec(conn, bump); !b) return std::unexpected(b.error());
  }
  rec = std::move(tmp);
  return {};
}

// Update of named columns (and updated_at, now); returns the rows changed.
template <Record T>
Result<int64_t> Update(Conn& conn, T& rec, const Sets& sets) {
  const std::string& tableName = detail::table<T>();
  if (detail::keyIsZero(rec)) return std::unexpected(Error{false, "update without a key: " + tableName});
  if (sets.empty()) return std::unexpected(Error{false, "update without columns: " + tableName});
  T tmp = rec;
  std::string sql = "UPDATE " + tableName + " SET ";
  Params params;
  bool stampSet = false;
  for (const auto& [name, value] : sets) {
    const auto* c = models::FindColumn<T>(name);
    if (c == nullptr) return std::unexpected(Error{false, "unknown column " + name});
    if (!detail::assignField(tmp, *c, value)) return std::unexpected(Error{false, "value of the wrong kind for " + name});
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

// Whole-record save: every column, updated_at now; a record with key 0, or
// whose key isn't stored, is inserted (keeping a given key).
template <Record T>
Result<void> Save(Conn& conn, T& rec) {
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
  auto tx = Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto n = Exec(conn, sql, params);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    if (auto r = Insert(conn, tmp); !r) return r;
  }
  if (auto r = tx->Commit(); !r) return r;
  rec = std::move(tmp);
  return {};
}

// Returns the number of rows removed.
template <Record T>
Result<int64_t> Delete(Conn& conn, const Value& key) {
  static const std::string sql = "DELETE FROM " + detail::table<T>() + " WHERE " +
                                 detail::quoteIdent(models::KeyColumn<T>().name) + " = ?";
  return Exec(conn, sql, {key});
}

// The first row matching `where`; not_found when none does.
template <Record T>
Result<T> First(Conn& conn, std::string_view where, const Params& params = {}) {
  std::optional<T> found;
  auto r = conn.Run(detail::withTail<T>(detail::selectHead<T>(), where), params, [&](const Row& row) {
    if (!found) found = ReadRecord<T>(row);
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return std::unexpected(NotFound());
  return std::move(*found);
}

template <Record T>
Result<T> FindByID(Conn& conn, const Value& key) {
  static const std::string where = "WHERE " + detail::quoteIdent(models::KeyColumn<T>().name) + " = ?";
  return First<T>(conn, where, {key});
}

template <Record T>
Result<std::vector<T>> Select(Conn& conn, std::string_view where = {}, const Params& params = {}) {
  std::vector<T> out;
  auto r = Query(conn, detail::withTail<T>(detail::selectHead<T>(), where), params,
                 [&](const Row& row) { out.push_back(ReadRecord<T>(row)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

template <Record T>
Result<int64_t> Count(Conn& conn, std::string_view where = {}, const Params& params = {}) {
  static const std::string head = "SELECT count(*) FROM " + detail::table<T>();
  return QueryInt(conn, detail::withTail<T>(head, where), params);
}

// Creates the table with its columns and indexes, or adds the columns and
// indexes it lacks; never drops or renames anything. `create` replaces the
// CREATE TABLE statement when given (a partitioned table).
template <Record T>
Result<void> Migrate(Conn& conn, const std::string& create = {}) {
  using S = models::Schema<T>;
  constexpr std::string_view identity = "bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
  std::string sql = create;
  if (sql.empty()) {
    sql = "CREATE TABLE IF NOT EXISTS " + detail::table<T>() + " (";
    bool first = true;
    for (const auto& c : models::ColumnsOf<T>()) {
      if (!first) sql += ", ";
      first = false;
      sql += detail::columnDef(c, identity);
    }
    sql += ")";
  }
  if (auto r = Exec(conn, sql, {}); !r) return std::unexpected(r.error());
  for (const auto& c : models::ColumnsOf<T>()) {
    if (c.flags & models::kAutoID) continue;
    auto added = Exec(conn, "ALTER TABLE " + detail::table<T>() + " ADD COLUMN IF NOT EXISTS " +
                                detail::columnDef(c, identity));
    if (!added) return std::unexpected(added.error());
  }
  for (const auto& c : models::ColumnsOf<T>()) {
    if (!(c.flags & (models::kIndex | models::kUnique))) continue;
    std::string ix = std::string("CREATE ") + ((c.flags & models::kUnique) ? "UNIQUE " : "") +
                     "INDEX IF NOT EXISTS " + detail::quoteIdent(detail::indexName<T>(c.name)) + " ON " +
                     detail::table<T>() + " (" + detail::quoteIdent(c.name) + ")";
    if (auto r = Exec(conn, ix); !r) return std::unexpected(r.error());
  }
  for (const auto& ix : S::kIndexes) {
    std::string s = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                    detail::quoteIdent(ix.name) + " ON " + detail::table<T>() + " (" + std::string(ix.columns) + ")";
    if (auto r = Exec(conn, s); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace qor::store::postgres
