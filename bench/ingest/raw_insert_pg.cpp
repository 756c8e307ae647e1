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

#include "pkg/common/times.h"
#include "server/store/postgres/parts.h"

namespace {

// Records shaped like the ones qor-agentsim sends.
std::vector<std::string> Make(std::mt19937& rng, const std::string& now) {
  static const char* kAgents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0",
                                  "curl/8.5.0", "python-requests/2.31", "Go-http-client/1.1",
                                  "Mozilla/5.0 (compatible; Googlebot/2.1)"};
  static const char* kPaths[] = {"/", "/index.html", "/api/login", "/wp-login.php", "/static/app.js"};
  std::uniform_int_distribution<int> pick(0, 4999), hot(0, 19), pct(0, 99);
  bool is_hot = pct(rng) < 20;
  int n = is_hot ? hot(rng) : pick(rng);
  bool block = is_hot ? pct(rng) < 90 : pct(rng) < 10;
  return {"sim-0",
          "198.18." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff),
          pct(rng) < 70 ? "80" : "443",
          "tcp",
          kAgents[pct(rng) % 5],
          kPaths[pct(rng) % 5],
          block ? "block" : "allow",
          block ? "3" : "0",
          block ? "ua-bots" : "",
          "中国",
          "广东",
          "深圳",
          "南山",
          std::to_string(200 + pct(rng) * 37),
          now};
}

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
  std::string sql =
      "INSERT INTO access_logs (client_id, source_ip, dest_port, protocol, user_agent, path, action, rule_id, "
      "rule_name, country, province, city, district, bytes, created_at) VALUES ";
  int p = 1;
  for (int i = 0; i < batch; ++i) {
    sql += i ? ", (" : "(";
    for (int k = 0; k < 15; ++k) sql += (k ? ", $" : "$") + std::to_string(p++);
    sql += ")";
  }
  if (!Ok(PQprepare(c, "ins", sql.c_str(), 0, nullptr), c, "prepare")) return 1;

  std::mt19937 rng(1);
  auto start = std::chrono::steady_clock::now();
  long stored = 0;
  std::vector<std::string> values;
  std::vector<const char*> ptrs;
  while (stored < total) {
    std::string now = qor::FormatStored(qor::Now());
    values.clear();
    for (int i = 0; i < batch; ++i) {
      auto row = Make(rng, now);
      values.insert(values.end(), row.begin(), row.end());
    }
    ptrs.clear();
    for (const auto& v : values) ptrs.push_back(v.c_str());
    if (!Ok(PQexec(c, "BEGIN"), c, "begin")) return 1;
    if (!Ok(PQexecPrepared(c, "ins", static_cast<int>(ptrs.size()), ptrs.data(), nullptr, nullptr, 0), c, "insert"))
      return 1;
    if (!Ok(PQexec(c, "COMMIT"), c, "commit")) return 1;
    stored += batch;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("raw insert: %ld rows in %.2f s, %.0f rows/s\n", stored, secs, stored / secs);
  PQfinish(c);
  return 0;
}
