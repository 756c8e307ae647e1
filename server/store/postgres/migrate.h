#pragma once

// Moving a SQLite database of this server into the PostgreSQL database of
// the configuration: every table, ids kept, each id sequence set past them,
// then every table's count and newest id compared on both sides. The SQLite
// file is only read (a read-only connection, one read transaction per
// chunk), so a server may go on running on it meanwhile; what it writes
// after a table's copy began is left for a later resumed move.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/config.h"

namespace qor::store::postgres {

struct MoveOptions {
  std::string source;  // the SQLite database file
  // Continue a move that was cut short instead of refusing a target that
  // holds data: records, events and audit entries above the target's
  // newest id are copied, the other tables (small, and changed in place by
  // a running server) are copied whole again.
  bool resume = false;
  // Stops the move with an error once this many access records were copied
  // by this run (0: never); a cut-short move on purpose, for tests.
  int64_t stop_after_records = 0;
  // Receives the progress lines, at least one every two seconds while a
  // table is copied.
  std::function<void(std::string_view)> progress;
};

// One table after a finished move.
struct MovedTable {
  std::string table;
  int64_t rows = 0;    // rows in the target, equal to the source's
  int64_t newest = 0;  // newest id on both sides (0 for a table without ids)
  int64_t copied = 0;  // rows this run copied
  int64_t newer = 0;   // source rows written after their table's copy began
  bool missing = false;  // the source has no such table (an older layout)
};

// Creates the schema (as the store's Open does), copies, sets the id
// sequences, refreshes the planner's statistics and checks the result.
// Fails, naming the table where one is to blame, when the target holds
// agents, rules or records and `resume` is not set, on any read or write
// error and on any count or newest-id mismatch.
std::expected<std::vector<MovedTable>, std::string> MoveFromSQLite(const config::Config& cfg,
                                                                   const MoveOptions& opts);

}  // namespace qor::store::postgres
