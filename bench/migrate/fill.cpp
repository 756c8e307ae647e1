// Source of the move benchmark: a SQLite file of the server's tables (not
// the indexes of access_logs, the summaries or the search index: the move
// reads records by id only, and without them the file is written several
// times faster) holding <rows> access records spread evenly over the last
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
#include "bench/ingest/sqlite_rows.h"
#include "pkg/common/times.h"
#include "server/store/sqlite/database.h"

using qor::bench::Ok;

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
  std::vector<std::string> indexes;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'access_logs' AND sql IS NOT NULL",
                     -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  for (const auto& name : indexes) {
    if (!Ok(sqlite3_exec(db, ("DROP INDEX \"" + name + "\"").c_str(), nullptr, nullptr, nullptr), db, "drop index")) return 1;
  }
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
      qor::bench::BindRow(st, p, rows[i], times[i]);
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
