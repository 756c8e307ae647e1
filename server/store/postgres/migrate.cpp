// The move from SQLite (migrate.h). Each table is read from the file by
// column name, so that older layouts move too: a column the file lacks takes
// what the server's upgrade would have given it (its default, else NULL), a
// table it lacks is skipped. Rows go in with COPY in text form. Access
// records, agent events and the audit trail, which only grow (retention
// takes their oldest), are copied in id-ordered
// chunks of their own transactions, so that a move cut short resumes above
// the target's newest id; the other tables are small and each is replaced
// whole in one transaction (this also replaces the first administrator and
// settings rows the schema step seeded). Reading the next chunk overlaps
// writing the last one.

#include "server/store/postgres/migrate.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/common/json.h"
#include "server/store/records.h"
#include "server/store/postgres/summaries.h"
#include "server/store/postgres/parts.h"
#include "server/store/postgres/postgres.h"

namespace qor::store::postgres {

namespace {

using db::detail::quoteIdent;
using db::detail::quoteText;
using Clock = std::chrono::steady_clock;

// Rows per chunk of the large tables: a few MiB of COPY text.
constexpr int64_t kChunkRows = 20000;
constexpr auto kProgressEvery = std::chrono::seconds(2);

enum class Kind { Integer, Boolean, Text };

struct ColumnDesc {
  std::string name;
  Kind kind;
  std::string def;  // the column's default as the model writes it; empty for none
};

struct TableDesc {
  std::string name;
  std::vector<ColumnDesc> columns;
  std::string key;        // the key column
  bool ids = false;       // the key is an automatic id with a sequence
  bool appended = false;  // copied in chunks above the target's newest id
};

template <models::Record T>
TableDesc describe(bool appended) {
  const auto& key = models::KeyColumn<T>();
  TableDesc t{std::string(models::Schema<T>::kTable), {}, std::string(key.name), (key.flags & models::kAutoID) != 0,
              appended};
  for (const auto& c : models::ColumnsOf<T>()) {
    Kind kind = std::visit(
        [](auto member) {
          using V = std::remove_cvref_t<decltype(std::declval<T&>().*member)>;
          if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
            return Kind::Integer;
          } else if constexpr (std::is_same_v<V, bool>) {
            return Kind::Boolean;
          } else {
            return Kind::Text;
          }
        },
        c.field);
    t.columns.push_back({std::string(c.name), kind, std::string(c.def)});
  }
  return t;
}

// Every table, in the order the store creates them, the ones that only
// grow last.
std::vector<TableDesc> allTables() {
  using namespace models;
  return {describe<User>(false),           describe<Client>(false),          describe<Rule>(false),
          describe<BlockedIP>(false),      describe<AllowedIP>(false),       describe<BlockPageConfig>(false),
          describe<AutoBlockConfig>(false), describe<IPUnblockGrace>(false), describe<ClientCommand>(false),
          describe<AuditLog>(true),        describe<ClientEvent>(true),      describe<AccessLog>(true)};
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

// A text PostgreSQL's UTF-8 database can hold: bytes that aren't UTF-8
// become U+FFFD exactly where the server's JSON answers put one, so that
// what the console shows stays the same after the move.
std::string asUTF8(std::string_view s) {
  auto back = ParseJson(Dump(Json(std::string(s))));
  return back && back->is_string() ? back->get<std::string>() : std::string();
}

// "YYYY-MM-DD" of a stored time when it starts with a real date.
std::optional<std::string> dayOf(std::string_view created) {
  if (created.size() < 10) return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  std::string day(created.substr(0, 10));
  for (size_t i = 0; i < day.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? day[i] != '-' : (day[i] < '0' || day[i] > '9')) return std::nullopt;
  }
  if (std::sscanf(day.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  if (!std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}.ok()) {
    return std::nullopt;
  }
  return day;
}

// The SQLite file, opened read-only. One statement runs at a time; each is
// its own read transaction.
class Source {
 public:
  static std::expected<std::unique_ptr<Source>, std::string> Open(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(path + ": 文件不存在");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<Source> s(new Source(db, path));
    if (rc != SQLITE_OK) return std::unexpected(s->message());
    sqlite3_busy_timeout(db, 10000);
    auto users = s->Int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'");
    if (!users) return std::unexpected(users.error());
    if (*users == 0) return std::unexpected(path + ": 不是 QOR 服务端的数据库（没有 users 表）");
    return s;
  }
  ~Source() { sqlite3_close(db_); }

  // The columns of `table`; empty when the file has no such table.
  std::expected<std::set<std::string>, std::string> Columns(const std::string& table) {
    std::set<std::string> out;
    auto r = Query("SELECT name FROM pragma_table_info(?)", {table}, [&](sqlite3_stmt* st) {
      out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  std::expected<void, std::string> Query(const std::string& sql, const std::vector<db::Value>& params,
                                         const std::function<void(sqlite3_stmt*)>& onRow) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::unexpected(message());
    for (size_t i = 0; i < params.size(); ++i) {
      int at = static_cast<int>(i + 1);
      if (auto* n = std::get_if<int64_t>(&params[i].get())) sqlite3_bind_int64(st, at, *n);
      if (auto* t = std::get_if<std::string>(&params[i].get())) {
        sqlite3_bind_text(st, at, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
      }
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::unexpected(message());
    return {};
  }

  std::expected<void, std::string> Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(message());
    return {};
  }

  // The first column of the first row; 0 when NULL or when there is no row.
  std::expected<int64_t, std::string> Int(const std::string& sql, const std::vector<db::Value>& params = {}) {
    int64_t v = 0;
    auto r = Query(sql, params, [&](sqlite3_stmt* st) { v = sqlite3_column_int64(st, 0); });
    if (!r) return std::unexpected(r.error());
    return v;
  }

 private:
  Source(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  std::string message() const { return path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"); }

  sqlite3* db_;
  std::string path_;
};

// The progress line of the table being copied, written every two seconds
// by a thread of its own (a slow chunk doesn't hold it back).
class Progress {
 public:
  explicit Progress(std::function<void(std::string_view)> out) : out_(std::move(out)) {
    if (out_) thread_ = std::thread([this] { run(); });
  }
  ~Progress() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A new step: a table's copy of about `total` rows, or (total < 0) work
  // that has no count, named by `what`.
  void Begin(std::string what, int64_t total) {
    std::lock_guard lock(mu_);
    what_ = std::move(what);
    total_ = total;
    done_ = 0;
    start_ = Clock::now();
  }
  void Add(int64_t rows) {
    std::lock_guard lock(mu_);
    done_ += rows;
  }
  void Say(std::string_view line) {
    if (out_) out_(line);
  }

 private:
  static std::string duration(double secs) {
    auto s = static_cast<int64_t>(secs + 0.5);
    if (s >= 3600) return fmt::format("{}时{:02}分", s / 3600, s / 60 % 60);
    if (s >= 60) return fmt::format("{}分{:02}秒", s / 60, s % 60);
    return fmt::format("{}秒", s);
  }

  std::string line() const {
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    if (total_ < 0) return fmt::format("迁移: {}… 已用 {}", what_, duration(secs));
    double rate = secs > 0 ? done_ / secs : 0;
    std::string left = rate > 0 && total_ >= done_ ? "约 " + duration((total_ - done_) / rate) : "未知";
    return fmt::format("迁移 {}: {}/{} 行, {:.0f} 行/秒, 剩余 {}", what_, done_, total_, rate, left);
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, kProgressEvery);
      if (!stop_ && !what_.empty()) out_(line());
    }
  }

  std::function<void(std::string_view)> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::string what_;   // guarded by mu_
  int64_t total_ = 0, done_ = 0;
  Clock::time_point start_;
  std::thread thread_;
};

// Rows of one table read from the source as COPY text.
struct Chunk {
  std::string data;
  int64_t rows = 0;
  int64_t last = 0;           // the last key read (ids only)
  std::set<std::string> days;  // local days of the access records' times
};

class Mover {
 public:
  Mover(Source& src, Conn& conn, const MoveOptions& opts, Progress& progress, bool utf8)
      : src_(src), conn_(conn), opts_(opts), progress_(progress), utf8_(utf8) {}

  std::expected<MovedTable, std::string> Move(const TableDesc& t) {
    MovedTable out{t.name};
    auto have = src_.Columns(t.name);
    if (!have) return std::unexpected(have.error());
    if (have->empty()) {
      out.missing = true;
      return out;
    }
    std::string select = "SELECT ";
    created_ = -1;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const auto& c = t.columns[i];
      if (i) select += ", ";
      if (t.name == "access_logs" && c.name == "created_at") created_ = static_cast<int>(i);
      if (have->contains(c.name)) {
        select += quoteIdent(c.name);
      } else if (c.def.empty()) {
        select += "NULL";
      } else if (c.kind == Kind::Text) {
        select += quoteText(c.def);
      } else if (c.kind == Kind::Boolean) {
        select += c.def == "true" ? "1" : "0";
      } else {
        select += c.def;
      }
    }
    select += " FROM " + quoteIdent(t.name);
    target_ = quoteIdent(t.name) + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) target_ += (i ? ", " : "") + quoteIdent(t.columns[i].name);
    target_ += ")";
    auto copied = t.appended ? appended(t, select) : whole(t, select);
    if (!copied) return std::unexpected(copied.error());
    out.copied = *copied;
    if (t.ids) {
      std::string sql = fmt::format(
          "SELECT setval(pg_get_serial_sequence({}, {}), GREATEST(coalesce(max({}), 0), 1), max({}) IS NOT NULL) FROM {}",
          quoteText(t.name), quoteText(t.key), quoteIdent(t.key), quoteIdent(t.key), quoteIdent(t.name));
      if (auto r = conn_.Run(sql, {}, {}, false); !r) return std::unexpected(r.error().message);
    }
    if (auto r = conn_.Run("ANALYZE " + quoteIdent(t.name), {}, {}, false); !r) {
      return std::unexpected(r.error().message);
    }
    return out;
  }

  // The counts and newest ids of `t` on both sides; the source's up to
  // where its copy stopped.
  std::expected<void, std::string> Check(const TableDesc& t, MovedTable& out) {
    progress_.Begin(t.name + " 校验", -1);
    std::string newest = t.ids ? "coalesce(max(" + quoteIdent(t.key) + "), 0)" : "0";
    std::string head = "SELECT count(*), " + newest + " FROM " + quoteIdent(t.name);
    int64_t srcRows = 0, srcNewest = 0, dstRows = 0, dstNewest = 0;
    // One read transaction: the rows above the bound are counted in the
    // same state of the file as all rows. (A bare count of a table reads its
    // smallest index; a count up to the bound would read the whole table.)
    if (auto b = src_.Exec("BEGIN"); !b) return std::unexpected(b.error());
    auto r = [&]() -> std::expected<void, std::string> {
      if (!t.appended) {
        return src_.Query(head, {}, [&](sqlite3_stmt* st) {
          srcRows = sqlite3_column_int64(st, 0);
          srcNewest = sqlite3_column_int64(st, 1);
        });
      }
      const std::string key = quoteIdent(t.key), table = quoteIdent(t.name);
      const int64_t bound = bound_[t.name];
      auto all = src_.Int("SELECT count(*) FROM " + table);
      if (!all) return std::unexpected(all.error());
      auto newer = src_.Int("SELECT count(*) FROM " + table + " WHERE " + key + " > ?", {bound});
      if (!newer) return std::unexpected(newer.error());
      auto newest = src_.Int("SELECT coalesce(max(" + key + "), 0) FROM " + table + " WHERE " + key + " <= ?", {bound});
      if (!newest) return std::unexpected(newest.error());
      out.newer = *newer;
      srcRows = *all - *newer;
      srcNewest = *newest;
      return {};
    }();
    (void)src_.Exec("COMMIT");
    if (!r) return std::unexpected(r.error());
    auto q = Query(conn_, head, {}, [&](const Row& row) {
      dstRows = row.Int(0);
      dstNewest = row.Int(1);
    });
    if (!q) return std::unexpected(q.error().message);
    if (srcRows != dstRows || srcNewest != dstNewest) {
      return std::unexpected(fmt::format("校验不符: 源库 {} 行、最新 id {}，目标 {} 行、最新 id {}", srcRows, srcNewest,
                                         dstRows, dstNewest));
    }
    out.rows = dstRows;
    out.newest = dstNewest;
    return {};
  }

 private:
  void field(std::string& out, sqlite3_stmt* st, int i, Kind kind) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      // The key of access_logs includes created_at, which can't be NULL;
      // the server reads an empty time as it reads NULL.
      if (i != created_) out += "\\N";
      return;
    }
    switch (kind) {
      case Kind::Integer: out += std::to_string(sqlite3_column_int64(st, i)); break;
      case Kind::Boolean: out += sqlite3_column_int64(st, i) != 0 ? 't' : 'f'; break;
      case Kind::Text: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        if (utf8_ && !validUTF8(s)) {
          AppendCopyText(out, asUTF8(s));
        } else {
          AppendCopyText(out, s);
        }
        break;
      }
    }
  }

  void row(Chunk& c, sqlite3_stmt* st, const TableDesc& t) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) c.data += '\t';
      field(c.data, st, static_cast<int>(i), t.columns[i].kind);
    }
    c.data += '\n';
    ++c.rows;
    if (t.ids) c.last = sqlite3_column_int64(st, 0);
    if (created_ >= 0 && sqlite3_column_type(st, created_) != SQLITE_NULL) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, created_));
      if (auto day = dayOf(p ? p : "")) c.days.insert(*day);
    }
  }

  // Replaces the table's rows with the source's, in one transaction.
  std::expected<int64_t, std::string> whole(const TableDesc& t, const std::string& select) {
    progress_.Begin(t.name, -1);
    Chunk c;
    auto r = src_.Query(select + " ORDER BY " + quoteIdent(t.key), {}, [&](sqlite3_stmt* st) { row(c, st, t); });
    if (!r) return std::unexpected(r.error());
    auto tx = Transaction::Begin(conn_);
    if (!tx) return std::unexpected(tx.error().message);
    if (auto d = conn_.Run("DELETE FROM " + quoteIdent(t.name), {}, {}, false); !d) {
      return std::unexpected(d.error().message);
    }
    if (c.rows > 0) {
      if (auto w = conn_.Copy(target_, c.data); !w) return std::unexpected(w.error().message);
    }
    if (auto done = tx->Commit(); !done) return std::unexpected(done.error().message);
    return c.rows;
  }

  // Copies the rows above the target's newest id, up to the source's newest
  // id as the copy begins, a chunk per transaction.
  std::expected<int64_t, std::string> appended(const TableDesc& t, const std::string& select) {
    const std::string key = quoteIdent(t.key);
    auto from = QueryInt(conn_, "SELECT coalesce(max(" + key + "), 0) FROM " + quoteIdent(t.name));
    if (!from) return std::unexpected(from.error().message);
    auto bound = src_.Int("SELECT coalesce(max(" + key + "), 0) FROM " + quoteIdent(t.name));
    if (!bound) return std::unexpected(bound.error());
    bound_[t.name] = *bound;
    auto first = src_.Int("SELECT coalesce(min(" + key + "), 0) FROM " + quoteIdent(t.name) + " WHERE " + key + " > ?",
                          {*from});
    if (!first) return std::unexpected(first.error());
    // Ids rarely have gaps (retention removes the oldest): a close estimate.
    int64_t estimate = *first > 0 && *bound >= *first ? *bound - *first + 1 : 0;
    progress_.Begin(t.name, estimate);

    const std::string sql = select + " WHERE " + key + " > ? AND " + key + " <= ? ORDER BY " + key + " LIMIT ?";
    const bool records = created_ >= 0;
    auto read = [&, sql](int64_t after, int64_t limit) -> std::expected<Chunk, std::string> {
      Chunk c;
      c.data.reserve(static_cast<size_t>(limit) * 160);
      auto r = src_.Query(sql, {after, *bound, limit}, [&](sqlite3_stmt* st) { row(c, st, t); });
      if (!r) return std::unexpected(r.error());
      return c;
    };
    int64_t copied = 0;
    auto limitAfter = [&](int64_t done) {
      if (!records || opts_.stop_after_records <= 0) return kChunkRows;
      return std::min(kChunkRows, opts_.stop_after_records - done);
    };
    auto next = std::async(std::launch::async, read, *from, limitAfter(0));
    while (true) {
      auto chunk = next.get();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->rows == 0) break;
      bool stop = records && opts_.stop_after_records > 0 && copied + chunk->rows >= opts_.stop_after_records;
      std::erase_if(chunk->days, [&](const std::string& day) { return made_.contains(day); });
      if (!stop) next = std::async(std::launch::async, read, chunk->last, limitAfter(copied + chunk->rows));
      auto tx = Transaction::Begin(conn_);
      if (!tx) return std::unexpected(tx.error().message);
      if (!chunk->days.empty()) {
        if (auto made = EnsureLogPartitions(conn_, chunk->days); !made) return std::unexpected(made.error().message);
      }
      if (auto w = conn_.Copy(target_, chunk->data); !w) return std::unexpected(w.error().message);
      if (auto done = tx->Commit(); !done) return std::unexpected(done.error().message);
      made_.insert(chunk->days.begin(), chunk->days.end());
      copied += chunk->rows;
      progress_.Add(chunk->rows);
      if (stop) {
        return std::unexpected(fmt::format("已复制 {} 条访问记录，按 QOR_MIGRATE_STOP_AFTER 中止", copied));
      }
    }
    return copied;
  }

  Source& src_;
  Conn& conn_;
  const MoveOptions& opts_;
  Progress& progress_;
  const bool utf8_;
  std::string target_;       // "table (columns)" of the COPY
  int created_ = -1;         // column of the access records' time, -1 for other tables
  std::set<std::string> made_;  // days whose partition exists (the writer's side only)
  std::map<std::string, int64_t> bound_;  // newest source id each appended table's copy went up to
};

// Every index of access_logs but its key goes before the copy and is built
// again after it (buildLogIndexes): building an index over millions of
// records at once is many times faster than keeping it up to date record by
// record, the trigram indexes above all. So do the summaries' triggers:
// the summaries are counted once from every record when they come back.
Result<void> dropLogIndexes(Conn& conn) {
  if (auto r = DropLogSummaryTriggers(conn); !r) return r;
  std::vector<std::string> names;
  auto r = Query(conn,
                 "SELECT i.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
                 "WHERE x.indrelid = 'access_logs'::regclass AND NOT x.indisprimary",
                 {}, [&](const Row& row) { names.push_back(row.Text(0)); });
  if (!r) return r;
  for (const auto& name : names) {
    if (auto d = Exec(conn, "DROP INDEX IF EXISTS " + quoteIdent(name)); !d) return std::unexpected(d.error());
  }
  return {};
}

// The indexes of access_logs as the store declares them, with memory for
// the sorts; a move stopped before this step leaves them to the resumed
// move or to the next start of a server.
Result<void> buildLogIndexes(Conn& conn) {
  if (auto r = Exec(conn, "SET maintenance_work_mem = '256MB'"); !r) return std::unexpected(r.error());
  auto tx = Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = MigrateAccessLogs(conn); !r) return r;
  return tx->Commit();
}

}  // namespace

std::expected<std::vector<MovedTable>, std::string> MoveFromSQLite(const config::Config& cfg,
                                                                   const MoveOptions& opts) {
  if (cfg.Database.Driver != config::kDriverPostgres) {
    return std::unexpected("配置文件的 database.driver 不是 postgres: 迁移的目标是它指定的 PostgreSQL 数据库");
  }
  auto src = Source::Open(opts.source);
  if (!src) return std::unexpected(src.error());
  auto pool = Pool::Open(cfg.Database.DSN, 1);
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->Acquire();
  auto made = QueryInt(conn, "SELECT count(*) FROM pg_class WHERE oid = to_regclass('access_logs')");
  if (!made) return std::unexpected(made.error().message);
  // The schema, made as a starting server makes it; a resumed move finds it
  // made (a start would build the record indexes the cut-short move
  // dropped, only for the move to drop them again).
  if (!opts.resume || *made == 0) {
    auto store = Open(cfg);
    if (!store) return std::unexpected(store.error());
  }
  // A chunk lost to a crash of the database server is copied again by a
  // resumed move: commits need not wait for the disk.
  if (auto r = Exec(conn, "SET synchronous_commit = off"); !r) return std::unexpected(r.error().message);
  std::string encoding;
  if (auto r = Query(conn, "SHOW server_encoding", {}, [&](const Row& row) { encoding = row.Text(0); }); !r) {
    return std::unexpected(r.error().message);
  }
  const auto tables = allTables();
  if (!opts.resume) {
    std::string holding;
    for (const auto& t : tables) {
      bool seeded = t.name == "users" || t.name == "block_page_configs" || t.name == "auto_block_configs";
      if (seeded) continue;
      auto n = QueryInt(conn, "SELECT count(*) FROM (SELECT 1 FROM " + quoteIdent(t.name) + " LIMIT 1) AS one");
      if (!n) return std::unexpected(t.name + ": " + n.error().message);
      if (*n > 0) holding += (holding.empty() ? "" : ", ") + t.name;
    }
    if (!holding.empty()) {
      return std::unexpected("目标数据库已有数据（" + holding +
                             "），不迁移；继续一次中断的迁移请加 -migrate-resume");
    }
  }

  Progress progress(opts.progress);
  Mover mover(**src, conn, opts, progress, encoding != "SQL_ASCII");
  std::vector<MovedTable> out;
  for (const auto& t : tables) {
    const bool records = t.name == "access_logs";
    if (records) {
      if (auto r = dropLogIndexes(conn); !r) return std::unexpected(t.name + ": " + r.error().message);
    }
    auto moved = mover.Move(t);
    if (!moved) return std::unexpected(t.name + ": " + moved.error());
    progress.Say(fmt::format("迁移 {}: 复制 {} 行", t.name, moved->copied));
    if (records) {
      progress.Begin("access_logs 建立索引", -1);
      if (auto r = buildLogIndexes(conn); !r) return std::unexpected(t.name + ": " + r.error().message);
    }
    out.push_back(std::move(*moved));
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    if (out[i].missing) continue;
    if (auto r = mover.Check(tables[i], out[i]); !r) return std::unexpected(tables[i].name + ": " + r.error());
  }
  return out;
}

}  // namespace qor::store::postgres
