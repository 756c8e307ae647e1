// PostgreSQL baseline for the ingestion benchmark: stores access records
// straight into a database whose schema a qor-server made, with libpq, the
// plain way — one multi-row INSERT (100 rows, statement prepared once) per
// transaction — with nothing else around it.
//
//   qor_ingest_raw_pg <dsn> <rows> [batch]
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/ingest/rows.h"
#include "pkg/common/times.h"
#include "server/store/postgres/parts.h"

namespace {

// Prepares the day's partition through the server's own pool, then opens a separate libpq
// connection for the timed inserts. Each round generates a batch as text, collects pointers to it
// and sends it between BEGIN and COMMIT. Every command's result goes through Ok, which frees it
// after reading the status, so callers must not touch it again; the first failure ends the run.
bool Ok(PGresult* r, PGconn* c, const char* what) {
  auto status = PQresultStatus(r);
  PQclear(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  std::fprintf(stderr, "%s: %s", what, PQerrorMessage(c));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qor_ingest_raw_pg <dsn> <rows> [batch]\n");
    return 2;
  }
  std::string dsn = argv[1];
  long total = std::stol(argv[2]);
  int batch = argc > 3 ? std::stoi(argv[3]) : 100;

  {  // Today's partition, as the server's writer makes it.
    auto pool = qor::store::postgres::Pool::Open(dsn, 1);
    if (!pool) {
      std::fprintf(stderr, "%s\n", pool.error().c_str());
      return 1;
    }
    auto conn = (*pool)->Acquire();
    if (!qor::store::postgres::EnsureLogPartitions(conn, {qor::FormatStored(qor::Now()).substr(0, 10)})) return 1;
  }

  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(c));
    return 1;
  }
  // Numbers the placeholders $1 to $1500 for 100 rows of 15 columns. The protocol allows 65535
  // parameters, so a batch can have at most 4369 rows.
  std::string sql = qor::bench::InsertSQL(batch, [](int n) { return "$" + std::to_string(n); });
  // No parameter types are given: the server infers them from the columns, which lets every value
  // travel as text.
  if (!Ok(PQprepare(c, "ins", sql.c_str(), 0, nullptr), c, "prepare")) return 1;

  std::mt19937 rng(1);
  auto start = std::chrono::steady_clock::now();
  long stored = 0;
  std::vector<std::string> values;
  std::vector<const char*> ptrs;
  // Only whole batches are stored: 250 rows asked with a batch of 100 store 300.
  while (stored < total) {
    std::string now = qor::FormatStored(qor::Now());
    values.clear();
    for (int i = 0; i < batch; ++i) {
      auto r = qor::bench::Make(rng);
      // The order must match the column list of InsertSQL: nine values here, four place names,
      // then bytes and time.
      values.insert(values.end(), {qor::bench::kClientID, r.ip, std::to_string(r.port), qor::bench::kProtocol, r.ua,
                                   r.path, r.action, std::to_string(r.rule_id), r.rule_name});
      values.insert(values.end(), std::begin(qor::bench::kPlace), std::end(qor::bench::kPlace));
      values.insert(values.end(), {std::to_string(r.bytes), now});
    }
    // Pointers are taken only once values is complete, since its growth can move the strings.
    ptrs.clear();
    for (const auto& v : values) ptrs.push_back(v.c_str());
    if (!Ok(PQexec(c, "BEGIN"), c, "begin")) return 1;
    if (!Ok(PQexecPrepared(c, "ins", static_cast<int>(ptrs.size()), ptrs.data(), nullptr, nullptr, 0), c, "insert"))
      return 1;
    if (!Ok(PQexec(c, "COMMIT"), c, "commit")) return 1;
    stored += batch;
  }
  qor::bench::PrintRate(stored, start);
  PQfinish(c);
  return 0;
}
