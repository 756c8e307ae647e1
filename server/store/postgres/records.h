#pragma once

// Record operations on PostgreSQL driven by the table descriptors of
// server/models, with the same write rules as the SQLite side
// (server/store/records.h): defaults for zero values and timestamps at
// insert, named-column updates stamping updated_at, whole-record saves,
// deletes for good. Inserts, First and table creation are written here for
// PostgreSQL; the rest are the SQLite side's, run on this connection.
//
// Column types: integers bigint, booleans boolean, text and times text in
// the "C" collation, so that text compares byte by byte as on SQLite (stored
// local times compare in time order, listings sort alike). Automatic ids are
// identity columns.

#include <string>
#include <vector>

#include "server/store/records.h"
#include "server/store/postgres/pq.h"

namespace qor::store::postgres {

using db::Sets;
using models::Record;

// The record operations whose SQL both backends share.
using db::Count;
using db::Delete;
using db::FindByID;
using db::ReadRecord;
using db::Save;
using db::Select;
using db::Update;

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

}  // namespace detail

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

// Creates the table with its columns and indexes, or adds the columns and
// indexes it lacks; never drops or renames anything. `create` replaces the
// CREATE TABLE statement when given (a partitioned table).
template <Record T>
Result<void> Migrate(Conn& conn, const std::string& create = {}) {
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
  return db::MigrateIndexes<T>(conn);
}

}  // namespace qor::store::postgres
