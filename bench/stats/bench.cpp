// Access-record generator and ingestion timer for the statistics benchmark.
//
//   qor_stats_bench fill <db> <rows> [days]
//       Appends <rows> records spread evenly over the last [days] (30) days,
//       straight into access_logs, then rebuilds the summary tables from the
//       records as a first start would.
//   qor_stats_bench ingest <db> <batches> raw|summaries
//       Stores <batches> batches of 100 records the way ingestion does (one
//       transaction each), with or without the summary upkeep; prints rows/s.
//
// Record shape: ~200k addresses with a heavy head, 300 User-Agents, ~250
// locations, a few "-"/empty User-Agents and locations, 0.5% IPv4-mapped
// IPv6 sources, 80% allow / 20% block, 5 agents.

#include <sqlite3.h>

#include <array>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "server/store/sqlite/logsummary.h"
#include "server/database/database.h"
#include "server/database/records.h"
#include "server/database/summaries.h"

using namespace qor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAddresses = 200'000;
constexpr int kAgents = 5;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class Shape {
 public:
  explicit Shape(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 300; ++i) {
      uas_.push_back(fmt::format("Mozilla/5.0 (bench {}; rv:{}) Gecko/20100101 Firefox/{}.0", i % 37, i, 90 + i % 30));
    }
    const char* countries[] = {"US", "DE", "JP", "FR", "GB", "RU", "BR", "IN", "KR", "SG"};
    for (auto c : countries) regions_.push_back({c, "", "", ""});
    const char* provinces[] = {"广东", "北京", "上海", "浙江", "江苏", "四川", "湖北", "福建", "山东", "河南"};
    for (auto p : provinces) {
      for (int city = 0; city < 20; ++city) {
        regions_.push_back({"CN", p, std::string(p) + "市" + std::to_string(city), city % 3 ? "" : "中心区"});
      }
    }
  }

  models::AccessLog next() {
    models::AccessLog r;
    r.ClientID = fmt::format("agent-{}", pick(kAgents, 1.0));
    int a = pick(kAddresses, 4.0);
    std::string ip = fmt::format("{}.{}.{}.{}", 1 + (a * 7919) % 223, (a >> 8) % 256, (a * 31) % 256, a % 256);
    r.SourceIP = unit() < 0.005 ? "::ffff:" + ip : ip;
    static const int ports[] = {80, 443, 22, 8080, 3306};
    r.DestPort = ports[pick(5, 2.0)];
    r.Protocol = "tcp";
    double u = unit();
    r.UserAgent = u < 0.03 ? "-" : u < 0.05 ? "" : uas_[pick(uas_.size(), 3.0)];
    r.Path = fmt::format("/page/{}", pick(500, 3.0));
    bool block = unit() < 0.2;
    r.Action = block ? "block" : "allow";
    if (block) {
      r.RuleID = 1 + pick(20, 2.0);
      r.RuleName = fmt::format("rule-{}", r.RuleID);
    }
    u = unit();
    if (u < 0.03) {
      r.Country = "-";
    } else if (u > 0.05) {
      const auto& g = regions_[pick(regions_.size(), 2.0)];
      r.Country = g[0], r.Province = g[1], r.City = g[2], r.District = g[3];
    }
    r.Bytes = 200 + pick(100'000, 2.0);
    return r;
  }

 private:
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  // 0..n-1, skewed toward 0 by `power`.
  int pick(size_t n, double power) { return static_cast<int>(std::pow(unit(), power) * static_cast<double>(n)); }

  std::mt19937_64 rng_;
  std::vector<std::string> uas_;
  std::vector<std::array<std::string, 4>> regions_;
};

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

int fill(const std::string& path, int64_t rows, int days) {
  if (rows <= 0 || days <= 0) {
    std::fprintf(stderr, "fill: rows and days must be positive\n");
    return 2;
  }
  auto database = db::Database::Open(path, 1);
  must(database.has_value(), "open");
  auto conn = (*database)->Acquire();
  must(db::MigrateAll(conn).has_value(), "migrate");
  // Indexes are dropped for the fill and built afterwards from sorted data,
  // many times faster than keeping them up to date row by row.
  std::vector<std::string> indexes;
  must(db::Query(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'access_logs' AND sql IS NOT NULL",
                 {}, [&](const db::Row& r) { indexes.push_back(r.Text(0)); })
           .has_value(),
       "indexes");
  for (const auto& ix : indexes) must(db::Exec(conn, "DROP INDEX \"" + ix + "\"").has_value(), "drop index");
  sqlite3* h = conn.raw();
  // A rollback journal instead of the WAL: building an index or a summary in
  // one transaction then needs no second copy of its pages on disk. Beyond
  // 20M rows the sorts of the index builds and summaries go to temporary
  // files (SQLITE_TMPDIR) rather than memory.
  std::string pragmas = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-3000000; ";
  pragmas += rows > 20'000'000 ? "PRAGMA temp_store=FILE" : "PRAGMA temp_store=MEMORY";
  sqlite3_exec(h, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(h,
                          "INSERT INTO access_logs (client_id, source_ip, dest_port, protocol, user_agent, path, "
                          "action, rule_id, rule_name, country, province, city, district, bytes, created_at) "
                          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          -1, &st, nullptr) == SQLITE_OK,
       "prepare");
  Shape shape(static_cast<uint64_t>(rows) * 7 + days);
  Time end = Now();
  auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24) * days);
  auto step = span / rows;
  Time at = end - span;
  auto start = Clock::now();
  constexpr int64_t kTx = 200'000;
  std::string created;
  Time lastFormatted{};
  for (int64_t i = 0; i < rows; ++i) {
    if (i % kTx == 0) sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    auto r = shape.next();
    at += step;
    Time second = std::chrono::floor<std::chrono::seconds>(at);
    if (second != lastFormatted) lastFormatted = second, created = FormatStored(second);
    auto text = [&](int i, const std::string& s) { sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_TRANSIENT); };
    text(1, r.ClientID), text(2, r.SourceIP), sqlite3_bind_int64(st, 3, r.DestPort), text(4, r.Protocol);
    text(5, r.UserAgent), text(6, r.Path), text(7, r.Action), sqlite3_bind_int64(st, 8, int64_t(r.RuleID));
    text(9, r.RuleName), text(10, r.Country), text(11, r.Province), text(12, r.City), text(13, r.District);
    sqlite3_bind_int64(st, 14, r.Bytes), text(15, created);
    must(sqlite3_step(st) == SQLITE_DONE, sqlite3_errmsg(h));
    sqlite3_reset(st);
    if (i % kTx == kTx - 1 || i == rows - 1) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  double took = seconds(start);
  std::printf("fill: %lld rows in %.1f s (%.0f rows/s)\n", (long long)rows, took, rows / took);
  start = Clock::now();
  must(db::MigrateAll(conn).has_value(), "indexes");
  std::printf("index build: %.1f s\n", seconds(start));

  // The summaries are rebuilt as on a first start over an existing table.
  start = Clock::now();
  for (const char* t : {"access_log_action_stats", "access_log_hourly_stats",
                        "access_log_ua_stats", "access_log_region_stats", "access_log_counters",
                        "access_log_daily_ip_stats", "access_log_daily_stats"}) {
    must(db::Exec(conn, std::string("DROP TABLE IF EXISTS ") + t).has_value(), "drop");
  }
  must(db::Exec(conn, "BEGIN").has_value(), "begin");
  must(db::EnsureLogSummaries(conn).has_value(), "summaries");
  must(db::Exec(conn, "COMMIT").has_value(), "commit");
  std::printf("summary backfill: %.1f s\n", seconds(start));
  must(db::Exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  return 0;
}

int ingest(const std::string& path, int batches, bool summaries) {
  auto database = db::Database::Open(path, 1);
  must(database.has_value(), "open");
  auto conn = (*database)->Acquire();
  must(db::MigrateAll(conn).has_value() && db::EnsureLogSummaries(conn).has_value(), "migrate");
  // The page cache of the server's log writer.
  must(db::Exec(conn, "PRAGMA cache_size = -65536").has_value(), "cache");
  Shape shape(42 + batches);
  std::vector<std::vector<models::AccessLog>> all(batches);
  for (auto& b : all) {
    for (int i = 0; i < 100; ++i) b.push_back(shape.next());
  }
  auto start = Clock::now();
  for (auto& batch : all) {
    auto tx = db::Transaction::Begin(conn);
    must(tx.has_value(), "begin");
    must(db::InsertBatch(conn, batch).has_value(), "insert");
    if (summaries) must(store::sqlite::OnLogsStored(conn, batch).has_value(), "summaries");
    must(tx->Commit().has_value(), "commit");
  }
  double took = seconds(start);
  std::printf("ingest %s: %d rows in %.2f s (%.0f rows/s)\n", summaries ? "with summaries" : "raw", batches * 100, took,
              batches * 100 / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc >= 4) return fill(argv[2], std::atoll(argv[3]), argc > 4 ? std::atoi(argv[4]) : 30);
  if (mode == "ingest" && argc >= 5) return ingest(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "summaries");
  std::fprintf(stderr, "usage: qor_stats_bench fill <db> <rows> [days] | ingest <db> <batches> raw|summaries\n");
  return 2;
}
