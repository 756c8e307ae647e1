// The log writer's summary upkeep on its own: stores transactions of
// `per_tx` batches of 100 records shaped as qor-agentsim sends them (the
// server's group commit puts about eight batches in each under bench/ingest)
// into a fresh database of the server's schema, the way the writer does, and
// times the summary upkeep apart from the insert. With "clear" it then
// deletes the oldest half by age, as an administrator's clear does, and
// times that.
//
//   qor_ingest_upkeep <db-file> <transactions> [per_tx] [clear]
//
// Under callgrind, --toggle-collect='qor::store::sqlite::OnLogsStored*'
// counts the upkeep's instructions alone.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/ingest/rows.h"
#include "pkg/common/times.h"
#include "server/store/sqlite/database.h"
#include "server/store/sqlite/searchindex.h"
#include "server/store/records.h"
#include "server/store/sqlite/summaries.h"
#include "server/store/sqlite/logsummary.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor::models::AccessLog;

bool Must(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok;
}

AccessLog Record(std::mt19937& rng, qor::Time at) {
  auto r = qor::bench::Make(rng);
  AccessLog a;
  a.ClientID = qor::bench::kClientID;
  a.SourceIP = r.ip;
  a.DestPort = r.port;
  a.Protocol = qor::bench::kProtocol;
  a.UserAgent = r.ua;
  a.Path = r.path;
  a.Action = r.action;
  a.RuleID = r.rule_id;
  a.RuleName = r.rule_name;
  a.Country = qor::bench::kPlace[0];
  a.Province = qor::bench::kPlace[1];
  a.City = qor::bench::kPlace[2];
  a.District = qor::bench::kPlace[3];
  a.Bytes = r.bytes;
  a.CreatedAt = at;
  return a;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qor_ingest_upkeep <db-file> <transactions> [per_tx] [clear]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int transactions = std::stoi(argv[2]);
  const int perTx = argc > 3 ? std::stoi(argv[3]) : 8;
  const bool clear = argc > 4 && std::string(argv[4]) == "clear";

  auto database = qor::db::Database::Open(path, 1);
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  auto conn = (*database)->Acquire();
  if (!Must(qor::db::MigrateAll(conn) && qor::db::EnsureLogSummaries(conn) && qor::db::EnsureLogSearch(conn),
            "schema") ||
      !Must(qor::db::Exec(conn, "PRAGMA cache_size = -65536").has_value(), "cache")) {
    return 1;
  }

  // Each transaction's records are one second apart from the previous
  // transaction's, ending now, so that a clear by age has an order to cut.
  std::mt19937 rng(1);
  const qor::Time end = std::chrono::floor<std::chrono::seconds>(qor::Now());
  Clock::duration insert{}, upkeep{};
  for (int t = 0; t < transactions; ++t) {
    const qor::Time at = end - std::chrono::seconds(transactions - 1 - t);
    std::vector<std::vector<AccessLog>> batches(perTx);
    for (auto& b : batches) {
      for (int i = 0; i < 100; ++i) b.push_back(Record(rng, at));
    }
    auto t0 = Clock::now();
    auto tx = qor::db::Transaction::Begin(conn);
    if (!Must(tx.has_value(), "begin")) return 1;
    std::vector<std::span<const AccessLog>> stored;
    for (auto& b : batches) {
      if (!Must(qor::db::InsertBatch(conn, b).has_value(), "insert")) return 1;
      stored.emplace_back(b);
    }
    auto t1 = Clock::now();
    if (!Must(qor::store::sqlite::OnLogsStored(conn, stored).has_value(), "upkeep")) return 1;
    auto t2 = Clock::now();
    if (!Must(tx->Commit().has_value(), "commit")) return 1;
    insert += (t1 - t0) + (Clock::now() - t2);
    upkeep += t2 - t1;
  }
  const double records = double(transactions) * perTx * 100;
  std::printf("%.0f records in transactions of %d: insert and commit %.1f us per 100 records, upkeep %.1f us "
              "per 100 records (%.0f%% of the insert)\n",
              records, perTx * 100, Seconds(insert) * 1e6 / (records / 100), Seconds(upkeep) * 1e6 / (records / 100),
              100 * Seconds(upkeep) / Seconds(insert));

  if (clear) {
    const qor::Time cutoff = end - std::chrono::seconds(transactions / 2);
    auto before = qor::db::QueryInt(conn, "SELECT count(*) FROM access_logs");
    auto t0 = Clock::now();
    auto tx = qor::db::Transaction::Begin(conn);
    if (!Must(tx.has_value(), "begin") ||
        !Must(qor::store::sqlite::DeleteLogsBefore(conn, qor::FormatStored(cutoff)).has_value(), "clear") ||
        !Must(tx->Commit().has_value(), "commit")) {
      return 1;
    }
    const double took = Seconds(Clock::now() - t0);
    auto after = qor::db::QueryInt(conn, "SELECT count(*) FROM access_logs");
    if (!Must(before && after, "count")) return 1;
    std::printf("clear by age of %lld records: %.1f ms\n", static_cast<long long>(*before - *after), took * 1e3);
  }
  return 0;
}
