// Source of the move benchmark: a SQLite file of the server's schema (its
// tables and indexes; not the summaries or the search index, which the move
// doesn't read) holding <rows> access records spread evenly over the last
// <days> days, oldest first, written straight with the SQLite C API in
// 100-row statements, 10,000 rows per transaction.
//
//   qor_migrate_fill <db-file> <rows> [days]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/ingest/rows.h"
#include "pkg/common/times.h"
#include "server/database/database.h"

namespace {

bool Ok(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qor_migrate_fill <db-file> <rows> [days]\n");
    return 2;
  }
  std::string path = argv[1];
  const long total = std::stol(argv[2]);
  const int days = argc > 3 ? std::stoi(argv[3]) : 30;
  constexpr int kBatch = 100, kPerTx = 10000;
  {
    auto db = qor::db::Database::Open(path);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      return 1;
    }
    auto conn = (*db)->Acquire();
    if (!qor::db::MigrateAll(conn)) return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  std::string sql = qor::bench::InsertSQL(kBatch, [](int) { return std::string("?"); });
  sqlite3_stmt* st = nullptr;
  if (!Ok(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare")) return 1;

  std::mt19937 rng(1);
  const auto span = std::chrono::hours(24) * days;
  const auto first = qor::Now() - span;
  std::vector<qor::bench::Row> rows(kBatch);
  std::vector<std::string> times(kBatch);
  auto start = std::chrono::steady_clock::now();
  long stored = 0;
  while (stored < total) {
    if (stored % kPerTx == 0 && !Ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin")) return 1;
    int p = 1;
    for (int i = 0; i < kBatch; ++i) {
      rows[i] = qor::bench::Make(rng);
      auto offset = std::chrono::duration_cast<std::chrono::seconds>(span * (static_cast<double>(stored + i) / total));
      times[i] = qor::FormatStored(first + offset);
      const auto& r = rows[i];
      sqlite3_bind_text(st, p++, qor::bench::kClientID, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, p++, r.ip.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, p++, r.port);
      sqlite3_bind_text(st, p++, qor::bench::kProtocol, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, p++, r.ua.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, p++, r.path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, p++, r.action.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, p++, r.rule_id);
      sqlite3_bind_text(st, p++, r.rule_name.c_str(), -1, SQLITE_STATIC);
      for (const char* place : qor::bench::kPlace) sqlite3_bind_text(st, p++, place, -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, p++, r.bytes);
      sqlite3_bind_text(st, p++, times[i].c_str(), -1, SQLITE_STATIC);
    }
    if (!Ok(sqlite3_step(st), db, "insert")) return 1;
    sqlite3_reset(st);
    stored += kBatch;
    if ((stored % kPerTx == 0 || stored >= total) &&
        !Ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit")) {
      return 1;
    }
  }
  qor::bench::PrintRate(stored, start);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
