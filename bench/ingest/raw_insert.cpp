// Baseline for the ingestion benchmark: the best a plain writer does on the
// server's own schema and settings. It stores access records straight into a
// fresh database with the SQLite C API, `per_tx` 100-row INSERTs (the
// statement prepared once) per transaction, the way the server's group
// commit writes several agents' batches in one, on a connection opened as the
// server opens its own (journal, synchronous, checkpoint interval) with the
// page cache and temporary storage of the server's log writer. Nothing else runs around it: no
// summaries, and the search-index triggers, present as in the server's file,
// fire for none of the records (they keep the index only for ids at or below
// its mark; the server indexes newer records itself, a cost the baseline
// does not have). With "bare" the file holds the tables and their indexes
// only.
//
//   qor_ingest_raw <db-file> <rows> [batch] [per_tx] [bare]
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
    std::fprintf(stderr, "usage: qor_ingest_raw <db-file> <rows> [batch] [per_tx] [bare]\n");
    return 2;
  }
  std::string path = argv[1];
  long total = std::stol(argv[2]);
  int batch = argc > 3 ? std::stoi(argv[3]) : 100;
  int perTx = argc > 4 ? std::stoi(argv[4]) : 8;
  bool bare = argc > 5 && std::string(argv[5]) == "bare";

  // The server's schema, made as the server makes it: tables and indexes,
  // the summary tables, and the triggers of the search index and of the
  // summaries' count of outside changes.
  auto database = qor::db::Database::Open(path, 1);
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  auto conn = (*database)->Acquire();
  if (!qor::db::MigrateAll(conn)) return 1;
  if (!bare && (!qor::db::EnsureLogSummaries(conn) || !qor::db::EnsureLogSearch(conn))) return 1;
  sqlite3* db = conn.raw();
  const char* writer = "PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY";
  if (!Ok(sqlite3_exec(db, writer, nullptr, nullptr, nullptr), db, "writer settings")) return 1;

  std::string sql = qor::bench::InsertSQL(batch, [](int) { return std::string("?"); });
  sqlite3_stmt* st = nullptr;
  if (!Ok(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare")) return 1;

  std::mt19937 rng(1);
  std::vector<Row> rows(batch);
  auto start = std::chrono::steady_clock::now();
  long stored = 0;
  while (stored < total) {
    std::string now = qor::FormatStored(qor::Now());
    if (!Ok(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin")) return 1;
    for (int s = 0; s < perTx && stored < total; ++s) {
      for (auto& r : rows) r = qor::bench::Make(rng);
      int p = 1;
      for (const auto& r : rows) qor::bench::BindRow(st, p, r, now);
      if (!Ok(sqlite3_step(st), db, "insert")) return 1;
      sqlite3_reset(st);
      stored += batch;
    }
    if (!Ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit")) return 1;
  }
  qor::bench::PrintRate(stored, start);
  sqlite3_finalize(st);
  return 0;
}
