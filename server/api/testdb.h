#pragma once

// Tests' own view of a test server's database, whichever backend the server
// runs on (SQLite file beside it, or its PostgreSQL database): arranging rows
// and reading them back with the record layer of that backend. Statements
// use '?' placeholders and SQL both backends read alike (booleans written
// true/false, no backend functions).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"
#include "server/testutil/testutil.h"

namespace qor::testdb {

namespace pg = store::postgres;

// A connection of one backend or the other.
struct Conn {
  std::optional<db::Conn> lite;
  std::optional<pg::Conn> pq;
};

class DB {
 public:
  // The database of `s` (which must have started once, so that its schema
  // exists); null, with a test failure, when it can't be opened.
  static std::shared_ptr<DB> Open(const testutil::ServerProcess& s, size_t conns = 4) {
    auto out = std::make_shared<DB>();
    if (!s.DSN().empty()) {
      auto pool = pg::Pool::Open(s.DSN(), conns);
      EXPECT_TRUE(pool.has_value()) << pool.error();
      if (!pool) return nullptr;
      out->pq_ = *pool;
    } else {
      auto lite = db::Database::Open((s.dir() / "data/qor.db").string(), conns);
      EXPECT_TRUE(lite.has_value()) << lite.error();
      if (!lite) return nullptr;
      out->lite_ = *lite;
    }
    return out;
  }

  Conn Acquire() {
    Conn c;
    if (pq_) {
      c.pq.emplace(pq_->Acquire());
    } else {
      c.lite.emplace(lite_->Acquire());
    }
    return c;
  }

 private:
  std::shared_ptr<db::Database> lite_;
  std::shared_ptr<pg::Pool> pq_;
};

inline Result<int64_t> Exec(Conn& c, const std::string& sql, const db::Params& params = {}) {
  return c.pq ? pg::Exec(*c.pq, sql, params) : db::Exec(*c.lite, sql, params);
}

// Every row of `sql`, each column as text.
inline Result<std::vector<std::vector<std::string>>> Rows(Conn& c, const std::string& sql,
                                                          const db::Params& params = {}) {
  std::vector<std::vector<std::string>> out;
  Result<void> r;
  if (c.pq) {
    r = pg::Query(*c.pq, sql, params, [&](const pg::Row& row) {
      auto& line = out.emplace_back();
      for (int i = 0; i < row.ColumnCount(); ++i) line.push_back(row.Text(i));
    });
  } else {
    r = db::Query(*c.lite, sql, params, [&](const db::Row& row) {
      auto& line = out.emplace_back();
      for (int i = 0; i < row.ColumnCount(); ++i) line.push_back(row.Text(i));
    });
  }
  if (!r) return std::unexpected(r.error());
  return out;
}

inline Result<std::string> QueryText(Conn& c, const std::string& sql, const db::Params& params = {}) {
  auto rows = Rows(c, sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return std::unexpected(NotFound());
  return rows->front().front();
}

inline Result<int64_t> QueryInt(Conn& c, const std::string& sql, const db::Params& params = {}) {
  return c.pq ? pg::QueryInt(*c.pq, sql, params) : db::QueryInt(*c.lite, sql, params);
}

template <models::Record T>
Result<std::vector<T>> Select(Conn& c, std::string_view where = {}, const db::Params& params = {}) {
  return c.pq ? pg::Select<T>(*c.pq, where, params) : db::Select<T>(*c.lite, where, params);
}

template <models::Record T>
Result<T> First(Conn& c, std::string_view where, const db::Params& params = {}) {
  return c.pq ? pg::First<T>(*c.pq, where, params) : db::First<T>(*c.lite, where, params);
}

template <models::Record T>
Result<T> FindByID(Conn& c, const db::Value& key) {
  return c.pq ? pg::FindByID<T>(*c.pq, key) : db::FindByID<T>(*c.lite, key);
}

template <models::Record T>
Result<int64_t> Count(Conn& c, std::string_view where = {}, const db::Params& params = {}) {
  return c.pq ? pg::Count<T>(*c.pq, where, params) : db::Count<T>(*c.lite, where, params);
}

template <models::Record T>
Result<void> Insert(Conn& c, T& rec) {
  return c.pq ? pg::Insert(*c.pq, rec) : db::Insert(*c.lite, rec);
}

// Rows inserted together in one transaction (access records on
// PostgreSQL into the partitions of their days, made in it as the server's
// writer makes them).
template <models::Record T>
Result<void> InsertBatch(Conn& c, std::vector<T>& rows) {
  if (!c.pq) return db::InsertBatch(*c.lite, rows);
  auto tx = pg::Transaction::Begin(*c.pq);
  if (!tx) return std::unexpected(tx.error());
  if constexpr (std::is_same_v<T, models::AccessLog>) {
    std::set<std::string> days;
    for (auto& r : rows) {
      if (r.CreatedAt == Time{}) r.CreatedAt = Now();
      days.insert(FormatStored(r.CreatedAt).substr(0, 10));
    }
    if (auto r = pg::EnsureLogPartitions(*c.pq, days); !r) return r;
  }
  for (auto& r : rows) {
    if (auto done = pg::Insert(*c.pq, r); !done) return done;
  }
  return tx->Commit();
}

inline models::BlockPageConfig GetBlockPageConfig(Conn& c) {
  return c.pq ? pg::ReadBlockPage(*c.pq) : db::GetBlockPageConfig(*c.lite);
}

}  // namespace qor::testdb
