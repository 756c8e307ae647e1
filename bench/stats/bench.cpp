// Access-record generator and ingestion timer for the statistics benchmark.
//
//   qor_stats_bench fill <db> <rows> [days]
//       Writes <rows> records spread evenly over the [days] (30) days before
//       the fill began, with their summaries and substring index; run again
//       on a file it left unfinished, it goes on where it stopped. It stops
//       (exit status 3) rather than leave less than BENCH_KEEP_FREE_GB (GiB,
//       default 15) free on the file's disk.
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
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "server/store/sqlite/logsummary.h"
#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/sqlite/searchindex.h"
#include "server/store/sqlite/summaries.h"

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

template <typename T>
void must(const db::Result<T>& r, const std::string& what) {
  if (!r) must(false, what + ": " + r.error().message);
}

// Rows per seed of the fill, and the unit it resumes from; and the rows
// written per transaction, a whole number of such chunks.
constexpr int64_t kChunk = 100'000;
constexpr int64_t kTransaction = 10 * kChunk;

int64_t setting(db::Conn& conn, const char* name) {
  auto v = db::QueryInt(conn, "SELECT value FROM bench_fill WHERE name = ?", {name});
  return v.value_or(-1);
}

void setSetting(db::Conn& conn, const char* name, int64_t value) {
  must(db::Exec(conn, "INSERT OR REPLACE INTO bench_fill (name, value) VALUES (?, ?)", {name, value}).has_value(),
       "bench_fill");
}

// Room the fill leaves on the file's disk for everyone else
// (BENCH_KEEP_FREE_GB, default 15), and what its last steps take beyond the
// rows: the table's indexes with the temporary files of the largest one's
// sort, and a second copy of the substring index while it is merged.
constexpr double kGiB = 1 << 30;
constexpr double kIndexBytesPerRow = 240;
constexpr double kSearchBytesPerRow = 95;

double keepFree() {
  const char* gb = std::getenv("BENCH_KEEP_FREE_GB");
  return (gb ? std::atof(gb) : 15) * kGiB;
}

// Stops the fill (it resumes from there) when fewer than `needed` bytes
// beyond keepFree() are free on the disk, counting the file's own free pages.
void ensureRoom(db::Conn& conn, const std::string& path, double needed, const char* step) {
  std::error_code ec;
  auto space = std::filesystem::space(std::filesystem::absolute(path).parent_path(), ec);
  must(!ec, "free space: " + ec.message());
  auto pages = db::QueryInt(conn, "PRAGMA freelist_count");
  auto pageSize = db::QueryInt(conn, "PRAGMA page_size");
  must(pages.has_value() && pageSize.has_value(), "free pages");
  double room = static_cast<double>(space.available) + static_cast<double>(*pages * *pageSize);
  if (room >= keepFree() + needed) return;
  std::fprintf(stderr,
               "fill: stopped before %s: %.1f GiB free, %.1f GiB needed and %.1f GiB kept free "
               "(BENCH_KEEP_FREE_GB); run again when there is room\n",
               step, room / kGiB, needed / kGiB, keepFree() / kGiB);
  std::exit(3);
}

// The records go in the way the server stores them: in id and time order,
// each transaction with its part of the summaries and of the substring index
// (the log writer's own upkeep), so the server's first start finds
// everything in place. The table's own indexes are built once at the end
// from the sorted rows. A fill cut short resumes from its last whole
// transaction: each chunk's rows come from their own seed.
int fill(const std::string& path, int64_t rows, int days) {
  if (rows <= 0 || days <= 0) {
    std::fprintf(stderr, "fill: rows and days must be positive\n");
    return 2;
  }
  auto database = db::Database::Open(path, 1);
  must(database.has_value(), "open");
  auto conn = (*database)->Acquire();
  sqlite3* h = conn.raw();
  auto fresh = db::QueryInt(conn, "SELECT count(*) = 0 FROM sqlite_master WHERE name = 'bench_fill'");
  must(fresh.has_value(), "state");
  if (*fresh) {
    must(db::MigrateAll(conn).has_value(), "migrate");
    auto empty = db::QueryInt(conn, "SELECT count(*) = 0 FROM access_logs");
    must(empty.has_value() && *empty, "fill: the file holds records of another writer");
    auto tx = db::Transaction::Begin(conn);
    must(tx.has_value() && db::EnsureLogSummaries(conn).has_value() && tx->Commit().has_value(), "summaries");
    must(db::EnsureLogSearch(conn).has_value(), "search index");
    std::vector<std::string> indexes;
    must(db::Query(conn,
                   "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'access_logs' AND sql IS NOT NULL",
                   {}, [&](const db::Row& r) { indexes.push_back(r.Text(0)); })
             .has_value(),
         "indexes");
    for (const auto& ix : indexes) must(db::Exec(conn, "DROP INDEX \"" + ix + "\"").has_value(), "drop index");
    must(db::Exec(conn, "CREATE TABLE bench_fill (name TEXT PRIMARY KEY, value INTEGER)").has_value(), "bench_fill");
    setSetting(conn, "rows", rows);
    setSetting(conn, "days", days);
    setSetting(conn, "end", Now().time_since_epoch().count());
    // Fewer, larger merges of the index's segments while it grows; the
    // defaults come back at the end.
    for (const char* sql : {"INSERT INTO access_log_search (access_log_search, rank) VALUES ('hashsize', 268435456)",
                            "INSERT INTO access_log_search (access_log_search, rank) VALUES ('automerge', 16)",
                            "INSERT INTO access_log_search (access_log_search, rank) VALUES ('crisismerge', 64)"}) {
      must(db::Exec(conn, sql).has_value(), sql);
    }
  } else if (setting(conn, "rows") != rows || setting(conn, "days") != days) {
    std::fprintf(stderr, "fill: %s was started with other rows or days\n", path.c_str());
    return 2;
  }
  if (setting(conn, "done") == 1) {
    std::printf("fill: complete already\n");
    return 0;
  }
  // A rollback journal instead of the WAL: a chunk's new pages need no
  // second copy. Sorts go to temporary files (SQLITE_TMPDIR) beyond 20M.
  std::string pragmas = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-2000000; ";
  pragmas += rows > 20'000'000 ? "PRAGMA temp_store=FILE" : "PRAGMA temp_store=MEMORY";
  sqlite3_exec(h, pragmas.c_str(), nullptr, nullptr, nullptr);

  auto have = db::QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
  must(have.has_value() && (*have % kChunk == 0 || *have == rows), "rows so far");
  auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24) * days);
  auto step = span / rows;
  Time begin = Time(Time::duration(setting(conn, "end"))) - span;
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(h,
                          "INSERT INTO access_logs (id, client_id, source_ip, dest_port, protocol, user_agent, path, "
                          "action, rule_id, rule_name, country, province, city, district, bytes, created_at) "
                          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          -1, &st, nullptr) == SQLITE_OK,
       "prepare");
  auto start = Clock::now();
  // Seconds spent in each step, for the progress lines.
  double tRows = 0, tSummaries = 0, tIndex = 0, tCommit = 0;
  const int64_t from = *have;
  std::string created;
  Time lastFormatted{};
  std::vector<models::AccessLog> batch;
  std::optional<Shape> shape;
  for (int64_t first = from, last = 0; first < rows; first = last) {
    // Transactions end on whole multiples of their size, wherever the fill
    // resumed.
    last = std::min(rows, (first / kTransaction + 1) * kTransaction);
    ensureRoom(conn, path, static_cast<double>(last - first) * 400, "the next rows");
    batch.clear();
    auto t = Clock::now();
    must(db::Exec(conn, "BEGIN"), "begin");
    for (int64_t i = first; i < last; ++i) {
      if (i % kChunk == 0) {
        shape.emplace(static_cast<uint64_t>(rows) * 7 + days + static_cast<uint64_t>(i / kChunk) * 1'000'003);
      }
      auto r = shape->next();
      r.ID = static_cast<uint64_t>(i + 1);
      r.CreatedAt = std::chrono::floor<std::chrono::seconds>(begin + step * (i + 1));
      if (r.CreatedAt != lastFormatted) lastFormatted = r.CreatedAt, created = FormatStored(r.CreatedAt);
      auto text = [&](int i, const std::string& s) { sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_TRANSIENT); };
      sqlite3_bind_int64(st, 1, int64_t(r.ID));
      text(2, r.ClientID), text(3, r.SourceIP), sqlite3_bind_int64(st, 4, r.DestPort), text(5, r.Protocol);
      text(6, r.UserAgent), text(7, r.Path), text(8, r.Action), sqlite3_bind_int64(st, 9, int64_t(r.RuleID));
      text(10, r.RuleName), text(11, r.Country), text(12, r.Province), text(13, r.City), text(14, r.District);
      sqlite3_bind_int64(st, 15, r.Bytes), text(16, created);
      must(sqlite3_step(st) == SQLITE_DONE, sqlite3_errmsg(h));
      sqlite3_reset(st);
      batch.push_back(std::move(r));
    }
    tRows += seconds(t), t = Clock::now();
    // The summaries chunk by chunk, the same upkeep calls as ever, so the
    // same summary rows.
    for (size_t at = 0; at < batch.size(); at += kChunk) {
      auto part = std::span(batch).subspan(at, std::min<size_t>(kChunk, batch.size() - at));
      must(store::sqlite::OnLogsStored(conn, part), "summaries");
    }
    tSummaries += seconds(t), t = Clock::now();
    must(db::IndexNewLogs(conn, 1), "search index");
    tIndex += seconds(t), t = Clock::now();
    must(db::Exec(conn, "COMMIT"), "commit");
    tCommit += seconds(t);
    double took = seconds(start);
    std::printf("fill: %lld of %lld rows, %.0f s, %.0f rows/s (rows %.0f s, summaries %.0f s, index %.0f s, "
                "commit %.0f s)\n",
                (long long)last, (long long)rows, took, (last - from) / took, tRows, tSummaries, tIndex, tCommit);
    std::fflush(stdout);
  }
  sqlite3_finalize(st);
  std::printf("fill: rows, summaries and search index in %.1f s\n", seconds(start));

  // The table's indexes come before the substring index's last step, which
  // reads the time index (the times kept beside the index are counted from
  // it); the merge into one segment then needs a second copy of the index.
  ensureRoom(conn, path, static_cast<double>(rows) * (kIndexBytesPerRow + kSearchBytesPerRow),
             "the table's indexes");
  start = Clock::now();
  must(db::MigrateAll(conn), "indexes");
  std::printf("fill: table indexes in %.1f s\n", seconds(start));
  std::fflush(stdout);
  start = Clock::now();
  must(db::Exec(conn, "DELETE FROM access_log_search_config WHERE k IN ('hashsize', 'automerge', 'crisismerge')"),
       "index settings");
  for (const char* table : {"access_log_search", "access_log_search_rule_ips"}) {
    must(db::Exec(conn, fmt::format("INSERT INTO {0} ({0}) VALUES ('optimize')", table)), "optimize");
  }
  std::printf("fill: search index merged in %.1f s\n", seconds(start));
  setSetting(conn, "done", 1);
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
