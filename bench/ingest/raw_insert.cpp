// Baseline for the ingestion benchmark: stores access records straight into
// a fresh database of the server's schema with the SQLite C API, the way
// ingestion stores a request's batch — one 100-row INSERT per transaction,
// the statement prepared once — with nothing else around it. The schema's
// triggers (the search index) fire as they do for the server's inserts;
// with "bare" the file holds the tables and their indexes only.
//
//   qor_ingest_raw <db-file> <rows> [batch] [bare]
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
#include "server/store/sqlite/searchindex.h"
#include "server/store/records.h"
#include "server/store/sqlite/summaries.h"

using qor::bench::Ok;
using qor::bench::Row;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qor_ingest_raw <db-file> <rows> [batch] [bare]\n");
    return 2;
  }
  std::string path = argv[1];
  long total = std::stol(argv[2]);
  int batch = argc > 3 ? std::stoi(argv[3]) : 100;
  bool bare = argc > 4 && std::string(argv[4]) == "bare";

  {  // The server's schema, made as the server makes it: tables and indexes,
     // the summary tables, and the triggers that keep the search index and
     // count outside changes.
    auto db = qor::db::Database::Open(path);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      return 1;
    }
    auto conn = (*db)->Acquire();
    if (!qor::db::MigrateAll(conn)) return 1;
    if (!bare && (!qor::db::EnsureLogSummaries(conn) || !qor::db::EnsureLogSearch(conn))) return 1;
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);

  std::string sql = qor::bench::InsertSQL(batch, [](int) { return std::string("?"); });
  sqlite3_stmt* st = nullptr;
  if (!Ok(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare")) return 1;

  std::mt19937 rng(1);
  std::vector<Row> rows(batch);
  auto start = std::chrono::steady_clock::now();
  long stored = 0;
  while (stored < total) {
    for (auto& r : rows) r = qor::bench::Make(rng);
    std::string now = qor::FormatStored(qor::Now());
    if (!Ok(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin")) return 1;
    int p = 1;
    for (const auto& r : rows) qor::bench::BindRow(st, p, r, now);
    if (!Ok(sqlite3_step(st), db, "insert")) return 1;
    sqlite3_reset(st);
    if (!Ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit")) return 1;
    stored += batch;
  }
  qor::bench::PrintRate(stored, start);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
