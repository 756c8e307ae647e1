#pragma once

// The SQLite side of the benchmarks' raw writers: a step's outcome checked
// (and reported), and one record bound to the next 15 placeholders of the
// multi-row INSERT of rows.h.

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "bench/ingest/rows.h"

namespace qor::bench {

inline bool Ok(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// `r` and `created` must stay unchanged until the statement has run.
inline void BindRow(sqlite3_stmt* st, int& p, const Row& r, const std::string& created) {
  sqlite3_bind_text(st, p++, kClientID, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, p++, r.ip.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, p++, r.port);
  sqlite3_bind_text(st, p++, kProtocol, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, p++, r.ua.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, p++, r.path.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, p++, r.action.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, p++, r.rule_id);
  sqlite3_bind_text(st, p++, r.rule_name.c_str(), -1, SQLITE_STATIC);
  for (const char* place : kPlace) sqlite3_bind_text(st, p++, place, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, p++, r.bytes);
  sqlite3_bind_text(st, p++, created.c_str(), -1, SQLITE_STATIC);
}

}  // namespace qor::bench
