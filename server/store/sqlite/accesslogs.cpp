// Access records: table access_logs, with the summary tables beside it
// (logsummary.h).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "pkg/common/logging.h"
#include "server/store/sqlite/searchindex.h"
#include "server/store/records.h"
#include "server/store/sqlite/summaries.h"
#include "server/store/sqlite/logsearch.h"
#include "server/store/sqlite/logsummary.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

using models::AccessLog;

// Every display and count of access records leaves out non-IPv4 sources.
constexpr std::string_view kIPv4Only = "source_ip NOT LIKE '%:%'";

// The count of automatic blocking, with the action and the agents left out
// only when given: without them the count reads the address index alone.
std::string CountSQL(bool action, bool except_clients) {
  std::string sql =
      "SELECT source_ip, count(*) FROM access_logs WHERE source_ip IN (SELECT value FROM json_each(?)) "
      "AND created_at >= ?";
  if (action) sql += " AND action = ?";
  if (except_clients) sql += " AND client_id NOT IN (SELECT value FROM json_each(?))";
  return sql + " GROUP BY source_ip";
}

std::string like(const std::string& value) { return "%" + value + "%"; }

// A filter as SQL: the IPv4 condition and one condition per given field,
// joined by AND. `plain` holds when no field but the action and the time
// bounds is given: the summaries can answer the count. `onlyContains` holds
// when every given field is a "contains" one, which the substring index
// alone may decide.
struct Where {
  std::string sql;
  db::Params params;
  std::optional<std::string> from, to;
  bool plain = true;
  bool onlyContains = true;

  // `addresses`: the stored addresses the ip filter matches, when known
  // (SearchMatch), checked in place of its LIKE.
  explicit Where(const LogFilter& f, const std::optional<std::vector<std::string>>& addresses = std::nullopt)
      : sql(kIPv4Only) {
    enum Kind { kContains, kOther, kSummarised };
    auto add = [&](std::string_view cond, std::initializer_list<db::Value> values, Kind kind) {
      sql += " AND ";
      sql += cond;
      params.insert(params.end(), values);
      if (kind != kSummarised) plain = false;
      if (kind != kContains) onlyContains = false;
    };
    if (addresses) {
      Json list = Json::array();
      for (const auto& ip : *addresses) list.push_back(ip);
      add("source_ip IN (SELECT value FROM json_each(?))", {Dump(list)}, kContains);
    } else if (!f.ip.empty()) {
      add("source_ip LIKE ?", {like(f.ip)}, kContains);
    }
    if (!f.client_id.empty()) add("client_id = ?", {f.client_id}, kOther);
    if (!f.action.empty()) add("action = ?", {f.action}, kSummarised);
    if (!f.ua.empty()) add("user_agent LIKE ?", {like(f.ua)}, kContains);
    if (!f.rule.empty()) add("rule_name LIKE ?", {like(f.rule)}, kContains);
    if (f.port) add("dest_port = ?", {*f.port}, kOther);
    if (!f.country.empty()) add("country LIKE ?", {like(common::ToUpper(f.country))}, kContains);
    if (!f.keyword.empty()) add("(user_agent LIKE ? OR path LIKE ?)", {like(f.keyword), like(f.keyword)}, kContains);
    // Stored times are local-zone text: a bound is written the same way so
    // that the text comparison compares instants.
    if (f.from) from = FormatStored(*f.from), add("created_at >= ?", {*from}, kSummarised);
    if (f.to) to = FormatStored(*f.to), add("created_at <= ?", {*to}, kSummarised);
  }

  std::string where() const { return "WHERE " + sql; }

  // Only the records the index gives and those above its mark, which it
  // does not cover yet, are read, and checked against every condition
  // (which costs nothing for the index's when the match is exact).
  std::string inMatch() const {
    return "WHERE id IN (SELECT rowid FROM access_log_search WHERE access_log_search MATCH ? "
           "UNION ALL SELECT id FROM access_logs WHERE id > ?) AND " + sql;
  }
  // The same with the index's matches given as a JSON list of ids
  // (Search::ids), which spares asking the index again.
  std::string inIds() const {
    return "WHERE id IN (SELECT value FROM json_each(?) UNION ALL SELECT id FROM access_logs WHERE id > ?) AND " + sql;
  }
  // `set`: the query for inMatch, the list for inIds.
  db::Params withMatch(const std::string& set, int64_t mark) const {
    db::Params out{set, mark};
    out.insert(out.end(), params.begin(), params.end());
    return out;
  }

  // Only the records above the mark. NOT INDEXED: through the id range,
  // never a walk of an index of the table.
  std::string aboveMark() const { return "NOT INDEXED WHERE id > ? AND " + sql; }
  db::Params withMark(int64_t mark) const {
    db::Params out{mark};
    out.insert(out.end(), params.begin(), params.end());
    return out;
  }
};

// The planner's thresholds (SearchPlanner, logsearch.h) in what follows:
// sortedMatches (below it a page is read by sorting the matches, from it on
// by reading every record newest first until the page is full),
// walkPerMatch, recordsPerPage and walkedPageEnd (see walkNewest).

// A count from the environment variable `name` when it holds a positive
// one, else `fallback`.
int64_t countFromEnv(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return *end == '\0' && n > 0 ? n : fallback;
}

// What the substring index says about a filter, and the mark it was read
// at: the records above it are read directly. Read in the same read
// transaction as the records it serves, so that the index and the mark
// agree.
struct Search {
  const SearchPlanner* planner = nullptr;
  SearchMatch match;
  int64_t mark = 0;
  int64_t newer = 0;  // ids above the mark: at most this many records
  int64_t last = 0;   // the largest id
  // The records the index gives for match.query: counted up to
  // planner->sortedMatches (once per request: for a phrase of common trigrams the
  // count is the costly part), or exactly from its index of addresses per
  // rule (`counted`), which spares reading the long lists. Unknown until
  // either (known()).
  int64_t indexed = 0;
  bool counted = false;
  // Their ids, as a JSON list, when fewer than planner->sortedMatches ("[]" when
  // more); collected with the count, or when first needed (collectIds).
  std::optional<std::string> ids;

  bool known() const { return counted || ids.has_value(); }

  // The page was looked for among many candidates (amongMany).
  bool walkedAmongMany = false;
  // The ways the page and the count were found, as LogPage reports them.
  std::vector<std::string> plans;
};

db::Result<void> collectIds(db::Conn& conn, Search& s) {
  if (s.ids) return {};
  int64_t n = 0;
  std::string ids = "[";
  if (!s.match.none && !s.match.query.empty()) {
    auto r = db::Query(conn, "SELECT rowid FROM access_log_search WHERE access_log_search MATCH ? LIMIT ?",
                       {s.match.query, s.planner->sortedMatches},
                       [&](const db::Row& row) { ids += (n++ ? "," : "") + std::to_string(row.Int(0)); });
    if (!r) return std::unexpected(r.error());
  }
  if (!s.counted) s.indexed = n;
  s.ids = n >= s.planner->sortedMatches ? "[]" : ids + "]";
  return {};
}

db::Result<Search> searchFor(db::Conn& conn, const LogFilter& filter, const SearchPlanner& planner) {
  auto mark = db::LogSearchMark(conn);
  if (!mark) return std::unexpected(mark.error());
  auto last = db::QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
  if (!last) return std::unexpected(last.error());
  // Without an index every record is read directly.
  if (*mark < 0) return Search{&planner, {}, 0, *last, *last, 0, false, "[]"};
  auto m = MatchFilter(conn, filter, planner);
  if (!m) return std::unexpected(m.error());
  Search s{&planner, std::move(*m), *mark, std::max<int64_t>(*last - *mark, 0), *last};
  // A rule name and a part of an address: the index would read the long
  // lists of the address's common trigrams to count what its index of
  // addresses per rule tells from the rule's stretch of them.
  if (s.match.exact) {
    auto n = RuleAddressTotal(conn, filter);
    if (!n) return std::unexpected(n.error());
    if (*n) {
      s.indexed = **n, s.counted = true;
      return s;
    }
  }
  // A phrase whose shortest list alone holds more records than are ever
  // collected most likely has that many matches: they are collected only
  // when the page and the count can't do without them.
  if (s.match.textPages < kUnknownPages && s.match.textPages * planner.recordsPerPage >= planner.sortedMatches) {
    return s;
  }
  if (auto r = collectIds(conn, s); !r) return std::unexpected(r.error());
  return s;
}

// The log writer's connection. Every batch touches index and summary pages
// all over the file; a larger cache keeps them in this process instead of
// reading them back from the system's file cache for each transaction. Each
// multi-row statement of a transaction keeps the pages it changes for its own
// rollback; in memory, not in a temporary file written page by page. A
// failure only costs speed.
constexpr const char* kWriterSetup[] = {"PRAGMA cache_size = -65536", "PRAGMA temp_store = MEMORY"};

// A batch of at least this many records is a large one (see Append).
constexpr size_t kLargeBatch = 4096;

// The log writer extends the substring index over the records it stores
// once this many ids wait above its mark, a chunk at a time: the index's
// segments are then written and merged for many records at once instead of
// for each statement. It also does so when it last did kIndexAge ago, so
// that under light traffic the records a search reads directly stay few.
// QOR_SEARCH_CHUNK sets another chunk size (tests make it small, so that
// the records they search lie on both sides of the mark).
constexpr int64_t kIndexChunk = 10'000;
constexpr auto kIndexAge = std::chrono::seconds(1);

int64_t indexChunk() { return countFromEnv("QOR_SEARCH_CHUNK", kIndexChunk); }

// How often the summaries look for records written beside the server (the
// sqlite3 shell, an import): such records reach them within this time.
constexpr auto kFollowEvery = std::chrono::seconds(2);

// The builder's transactions last about this long each, and it pauses a
// quarter of that after each one, so that other writers get the lock.
constexpr auto kBuildStepTime = std::chrono::milliseconds(250);
// The ids a transaction of the builder takes in at most, in chunks.
constexpr int64_t kMaxBuildChunks = 50;
// Pages a step of merging the index's segments writes.
constexpr int64_t kMergePages = 2000;
// A build of more records than this says so on the log, with its progress
// every kBuildReportEvery.
constexpr int64_t kLargeBuild = 100'000;
constexpr auto kBuildReportEvery = std::chrono::seconds(5);

class AccessLogs final : public AccessLogStore {
 public:
  AccessLogs(std::shared_ptr<db::Database> db, SearchPlanner planner)
      : db_(std::move(db)), planner_(planner), chunk_(indexChunk()) {
    follower_ = std::thread([this] { follow(); });
    // Nothing waits for the index (the usual start): no builder.
    {
      db::Conn conn = db_->Acquire();
      building_ = !db::LogSearchMark(conn).has_value() || left(conn) > 0;
    }
    if (building_) builder_ = std::thread([this] { build(); });
  }

  ~AccessLogs() override {
    {
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    follower_.join();
    if (builder_.joinable()) builder_.join();
  }

  Result<void> Append(std::span<std::vector<AccessLog>* const> batches) override {
    std::lock_guard lock(write_mu_);
    if (!writer_) {
      writer_.emplace(db_->Acquire());
      for (const char* sql : kWriterSetup) (void)db::Exec(*writer_, sql);
    }
    db::Conn& conn = *writer_;
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::span<const AccessLog>> stored;
    bool large = false;
    for (auto* rows : batches) {
      if (auto r = db::InsertBatch(conn, *rows); !r) return r;
      stored.emplace_back(*rows);
      large = large || rows->size() >= kLargeBatch;
    }
    if (auto r = OnLogsStored(conn, stored); !r) return r;
    const auto now = std::chrono::steady_clock::now();
    const bool due = now - indexed_at_ >= kIndexAge;
    // While the builder takes in what a start found, the records stored
    // meanwhile are left to it too.
    auto indexed = building_ ? db::Result<int64_t>(0) : db::IndexNewLogs(conn, due ? 1 : chunk_, chunk_);
    if (!indexed) return std::unexpected(indexed.error());
    auto committed = tx->Commit();
    if (committed && *indexed > 0) indexed_at_ = now;
    // A large batch leaves tens of MiB of pages in the cache. Any other
    // connection's write (heartbeats come every few seconds) makes them
    // stale, and they are dropped at this connection's next transaction;
    // they go now instead, so that the memory goes back to the system with
    // the batch's own.
    if (large) sqlite3_db_release_memory(conn.raw());
    return committed;
  }

  Result<void> DeleteBefore(Time cutoff) override {
    return inTransaction([&](db::Conn& conn) { return DeleteLogsBefore(conn, FormatStored(cutoff)); });
  }

  Result<void> DeleteAll() override {
    return inTransaction([](db::Conn& conn) { return DeleteAllLogs(conn); });
  }

  Result<std::vector<AccessLog>> List(const LogFilter& filter, int64_t limit, int64_t offset) override {
    auto conn = db_->Acquire();
    auto snapshot = db::ReadTransaction::Begin(conn);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto s = searchFor(conn, filter, planner_);
    if (!s) return std::unexpected(s.error());
    return list(conn, *s, filter, limit, offset);
  }

  Result<int64_t> Count(const LogFilter& filter) override {
    auto conn = db_->Acquire();
    // The summaries answer the common cases without the index.
    if (Where(filter).plain) {
      Search unread;
      return count(conn, unread, filter);
    }
    auto snapshot = db::ReadTransaction::Begin(conn);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto s = searchFor(conn, filter, planner_);
    if (!s) return std::unexpected(s.error());
    return count(conn, *s, filter);
  }

  // The index is asked once for both, and both come from one snapshot.
  LogPage Page(const LogFilter& filter, int64_t limit, int64_t offset) override {
    auto conn = db_->Acquire();
    auto snapshot = db::ReadTransaction::Begin(conn);
    if (!snapshot) return {std::unexpected(snapshot.error()), std::unexpected(snapshot.error())};
    auto s = searchFor(conn, filter, planner_);
    if (!s) return {std::unexpected(s.error()), std::unexpected(s.error())};
    // Left uncounted as likely many: the page is looked for among the
    // newest records first, which needs neither the count nor the ids.
    if (!s->known()) {
      auto walked = amongMany(conn, *s, Where(filter), limit, offset);
      if (!walked) return {std::unexpected(walked.error()), std::unexpected(walked.error())};
      if (*walked) {
        s->plans.push_back("list: newest among many");
        return answered(count(conn, *s, filter), std::move(**walked), *s);
      }
      if (auto r = collectIds(conn, *s); !r) return {std::unexpected(r.error()), std::unexpected(r.error())};
    }
    if (fewMatches(*s, filter)) return pageOfFew(conn, *s, filter, limit, offset);
    auto total = count(conn, *s, filter);
    auto page = list(conn, *s, filter, limit, offset);
    return answered(std::move(total), std::move(page), *s);
  }

  Result<std::vector<AccessLog>> Recent(int64_t limit) override {
    auto conn = db_->Acquire();
    return db::Select<AccessLog>(conn, "WHERE " + std::string(kIPv4Only) + " ORDER BY created_at DESC, id DESC LIMIT ?",
                                 {limit});
  }

  Result<LogTotals> Totals() override {
    auto conn = db_->Acquire();
    return StoredLogTotals(conn);
  }

  Result<LogCounts> CountSince(Time from) override {
    auto conn = db_->Acquire();
    return CountLogsSince(conn, FormatStored(from));
  }

  Result<int64_t> UniqueAddresses() override {
    auto conn = db_->Acquire();
    return StoredUniqueIPs(conn);
  }

  Result<int64_t> UniqueAddressesFrom(Time day) override {
    auto conn = db_->Acquire();
    return UniqueIPsFrom(conn, UTCDay(day));
  }

  Result<std::vector<AddressCount>> TopAddressesFrom(Time day, int limit) override {
    auto conn = db_->Acquire();
    return sqlite::TopAddressesFrom(conn, UTCDay(day), limit);
  }

  Result<std::vector<AddressGroup>> AddressGroupsSince(Time since, int limit) override {
    auto conn = db_->Acquire();
    return sqlite::AddressGroupsSince(conn, since, limit);
  }

  Result<std::vector<UserAgentCount>> TopUserAgents(int limit) override {
    std::vector<UserAgentCount> out;
    auto conn = db_->Acquire();
    auto r = db::Query(conn, "SELECT user_agent, total, last_seen FROM access_log_ua_stats ORDER BY total DESC LIMIT ?",
                       {int64_t{limit}},
                       [&](const db::Row& row) { out.push_back({row.Text(0), row.Int(1), row.Text(2)}); });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  Result<std::vector<RegionCount>> TopRegions(int limit) override {
    std::vector<RegionCount> out;
    auto conn = db_->Acquire();
    auto r = db::Query(conn,
                       "SELECT country, province, city, district, total, last_seen FROM access_log_region_stats "
                       "ORDER BY total DESC LIMIT ?",
                       {int64_t{limit}}, [&](const db::Row& row) {
                         out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4), row.Text(5)});
                       });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // Hours are the hour prefixes of the stored local time texts, as the hourly
  // summary keys them; stepping back an hour at a time from the start of the
  // current local hour keeps to the starts of local hours.
  Result<std::vector<HourCount>> CountByHour(Time now, int hours) override {
    std::string nowText = FormatStored(now);
    std::string offset = nowText.substr(nowText.size() - 6);
    Time current = ParseStored(nowText.substr(0, kHourPrefix) + ":00:00" + offset).value_or(now);
    std::vector<HourCount> out;
    std::unordered_map<std::string, size_t> byHour;
    for (int i = hours - 1; i >= 0; --i) {
      Time start = current - std::chrono::hours(i);
      byHour.emplace(FormatStored(start).substr(0, kHourPrefix), out.size());
      out.push_back({start});
    }
    auto conn = db_->Acquire();
    auto r = db::Query(conn, "SELECT hour, action, total FROM access_log_hourly_stats WHERE hour >= ? AND hour <= ?",
                       {FormatStored(out.front().start).substr(0, kHourPrefix),
                        FormatStored(out.back().start).substr(0, kHourPrefix)},
                       [&](const db::Row& row) {
                         auto it = byHour.find(row.Text(0));
                         if (it == byHour.end()) return;
                         HourCount& h = out[it->second];
                         std::string action = row.Text(1);
                         h.total += row.Int(2);
                         if (action == "allow") h.allow += row.Int(2);
                         if (action == "block") h.block += row.Int(2);
                       });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  Result<AddressHistory> History(const std::string& ip, int64_t recent) override {
    AddressHistory h;
    const std::string where = "WHERE source_ip = ? AND " + std::string(kIPv4Only);
    auto conn = db_->Acquire();
    auto total = db::Count<AccessLog>(conn, where, {ip});
    if (!total) return std::unexpected(total.error());
    auto blocks = db::Count<AccessLog>(conn, where + " AND action = ?", {ip, "block"});
    if (!blocks) return std::unexpected(blocks.error());
    auto rows = db::Select<AccessLog>(conn, where + " ORDER BY created_at DESC, id DESC LIMIT ?", {ip, recent});
    if (!rows) return std::unexpected(rows.error());
    return AddressHistory{*total, *blocks, std::move(*rows)};
  }

  Result<std::vector<CountryCount>> TopCountries(int limit) override {
    std::vector<CountryCount> out;
    auto conn = db_->Acquire();
    auto r = db::Query(conn,
                       "SELECT country, count(*) AS total FROM access_logs WHERE country != '' AND country != '-' "
                       "GROUP BY country ORDER BY total DESC LIMIT ?",
                       {int64_t{limit}}, [&](const db::Row& row) { out.push_back({row.Text(0), row.Int(1)}); });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  Result<std::unordered_map<std::string, int64_t>> CountBySource(
      const std::vector<std::string>& ips, Time since, const std::optional<std::string>& action,
      const std::vector<std::string>& except_clients) override {
    db::Params params{Dump(Json(ips)), FormatStored(since)};
    if (action) params.emplace_back(*action);
    if (!except_clients.empty()) params.emplace_back(Dump(Json(except_clients)));
    std::unordered_map<std::string, int64_t> counts;
    auto conn = db_->Acquire();
    auto r = db::Query(conn, CountSQL(action.has_value(), !except_clients.empty()), params,
                       [&](const db::Row& row) { counts[row.Text(0)] = row.Int(1); });
    if (!r) return std::unexpected(r.error());
    return counts;
  }

 private:
  // A page of the records the filter matches, with what the index says of
  // it (`s`), read in the caller's read transaction.
  static Result<std::vector<AccessLog>> list(db::Conn& conn, Search& s, const LogFilter& filter, int64_t limit,
                                             int64_t offset) {
    const SearchMatch& m = s.match;
    Where w(filter, m.addresses);
    const std::string order = " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
    auto paged = [&](db::Params params) {
      params.push_back(limit);
      params.push_back(offset);
      return params;
    };
    if (m.none) {
      s.plans.push_back("list: none indexed");
      return db::Select<AccessLog>(conn, w.aboveMark() + order, paged(w.withMark(s.mark)));
    }
    // Few matches: their records are read by id and sorted. Nothing when
    // there are many.
    auto readFew = [&]() -> Result<std::optional<std::vector<AccessLog>>> {
      if (m.query.empty()) return std::nullopt;
      // Counted first when left uncounted; the ids then also when the count
      // came from the index of addresses per rule.
      if (!s.known()) {
        if (auto r = collectIds(conn, s); !r) return std::unexpected(r.error());
      }
      if (s.indexed + s.newer >= s.planner->sortedMatches) return std::nullopt;
      if (auto r = collectIds(conn, s); !r) return std::unexpected(r.error());
      // NOT INDEXED keeps the planner from walking an index of the table
      // instead of looking the matches up by id.
      s.plans.push_back("list: few by id");
      return db::Select<AccessLog>(conn, "NOT INDEXED " + w.inIds() + order, paged(w.withMatch(*s.ids, s.mark)));
    };
    // Unless the index was left uncounted, as likely to give many.
    if (s.known()) {
      auto few = readFew();
      if (!few) return std::unexpected(few.error());
      if (*few) return std::move(**few);
    }
    auto walked = amongMany(conn, s, w, limit, offset);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) {
      s.plans.push_back("list: newest among many");
      return std::move(**walked);
    }
    if (!s.known()) {
      auto few = readFew();
      if (!few) return std::unexpected(few.error());
      if (*few) return std::move(**few);
    }
    // The records of a few addresses are read through the address index and
    // sorted; those of many by walking the time index newest first until
    // the page is full.
    if (m.addresses) {
      const bool few = m.addressRecords < s.planner->sortedMatches;
      s.plans.push_back(few ? "list: few addresses" : "list: many addresses");
      const char* index = few ? "INDEXED BY idx_access_logs_source_ip_created_at_id_action "
                              : "INDEXED BY idx_access_logs_created_at ";
      return db::Select<AccessLog>(conn, index + w.where() + order, paged(w.params));
    }
    s.plans.push_back(m.query.empty() ? "list: every record" : "list: every record, many matches");
    return db::Select<AccessLog>(conn, w.where() + order, paged(w.params));
  }

  // The page among many candidates, few of them in each stretch of the
  // newest records when the index's lists are short against the table:
  // looked for among the newest, as for few (walkNewest). Nothing when that
  // is not worth it or found too few, and at a second ask for `s`.
  static Result<std::optional<std::vector<AccessLog>>> amongMany(db::Conn& conn, Search& s, const Where& w,
                                                                 int64_t limit, int64_t offset) {
    const SearchMatch& m = s.match;
    const int64_t pageEnd = offset + limit;
    if (s.walkedAmongMany || m.query.empty() || m.addresses || pageEnd > s.planner->walkedPageEnd ||
        m.textPages >= kUnknownPages) {
      return std::nullopt;
    }
    s.walkedAmongMany = true;
    const int64_t candidates = std::max<int64_t>(m.textPages * s.planner->recordsPerPage, 1);
    const double budget = double(s.planner->walkPerMatch) * double(pageEnd) * double(s.last) / double(candidates);
    if (budget >= double(s.last)) return std::nullopt;
    return walkNewest(conn, s, w, !(m.exact && w.onlyContains), int64_t(budget), limit, offset);
  }

  // Whether the index narrows the filter to so few records that they are
  // all read, or their page is looked for among the newest (pageOfFew).
  static bool fewMatches(const Search& s, const LogFilter& filter) {
    const SearchMatch& m = s.match;
    if (m.none || m.query.empty() || m.addresses || Where(filter).plain || !s.known()) return false;
    return s.indexed + s.newer < s.planner->sortedMatches;
  }

  // The page and the total of those few records. The page is looked for
  // first among the newest records (walkNewest): matches spread over the
  // whole table are found there after far fewer reads than all of them
  // take, each a seek of its own; the total is then the index's count when
  // it decides the filter, else count's. When the walk comes back without
  // the page, both come from one read of the matches: the ids of all that
  // match, newest first (their number is the total), then the records of
  // the page's ids.
  static LogPage pageOfFew(db::Conn& conn, Search& s, const LogFilter& filter, int64_t limit, int64_t offset) {
    Where w(filter);
    const int64_t matches = s.indexed + s.newer;
    // The walk is worth it when the newest records it may walk hold the
    // page's matches, were they spread evenly.
    const double budget = double(matches) * double(s.planner->walkPerMatch);
    if (offset + limit <= matches && budget * double(matches) >= double(offset + limit) * double(s.last)) {
      const bool decided = s.match.exact && w.onlyContains;
      auto walked = walkNewest(conn, s, w, !decided, int64_t(budget), limit, offset);
      if (!walked) return {std::unexpected(walked.error()), std::unexpected(walked.error())};
      if (*walked) {
        s.plans.push_back("page: newest among few");
        return answered(count(conn, s, filter), std::move(**walked), s);
      }
    }
    s.plans.push_back("page: few sorted");
    if (auto c = collectIds(conn, s); !c) return {std::unexpected(c.error()), std::unexpected(c.error())};
    std::vector<int64_t> ids;
    auto r = db::Query(conn, "SELECT id FROM access_logs NOT INDEXED " + w.inIds() + " ORDER BY created_at DESC, id DESC",
                       w.withMatch(*s.ids, s.mark), [&](const db::Row& row) { ids.push_back(row.Int(0)); });
    if (!r) return {std::unexpected(r.error()), std::unexpected(r.error())};
    const int64_t total = static_cast<int64_t>(ids.size());
    const int64_t begin = std::clamp<int64_t>(offset, 0, total);
    const int64_t end = begin + std::clamp<int64_t>(limit, 0, total - begin);
    if (begin == end) return answered(total, std::vector<AccessLog>{}, s);
    Json page = Json::array();
    for (int64_t i = begin; i < end; ++i) page.push_back(ids[size_t(i)]);
    return answered(total,
                    db::Select<AccessLog>(
                        conn, "WHERE id IN (SELECT value FROM json_each(?)) ORDER BY created_at DESC, id DESC",
                        {Dump(page)}),
                    s);
  }

  // The page of the records `w` selects, newest first, looked for among the
  // newest records: those whose ids are at most `budget` below the largest.
  // Their candidates are the index's (the ids it gave, `s.ids`; when it only
  // counted them or gave too many, those it gives from the stretch's first
  // id on) and the records above its mark; each is read by id, and unless
  // the index decides `w` (`check`) checked against it. The stretch starts
  // at a sixteenth of `budget` and grows fourfold while it holds too few
  // matches for the page; nothing when even `budget` does, unless the
  // stretch is the whole table.
  // The index is asked for its ids newest first: it finds the first id at
  // or above `from` by stepping through each term's list from its start,
  // milliseconds for a term of a hundred million records, while from the
  // end it stops at `from`.
  // Records are stored as they come, with the time of their storing, so a
  // record below the stretch is older than those in it; one that is newer
  // than the page's last (the clock was set back) would have been missed:
  // nothing, too. The index's newest times per bucket of ids tell that.
  static Result<std::optional<std::vector<AccessLog>>> walkNewest(db::Conn& conn, const Search& s, const Where& w,
                                                                  bool check, int64_t budget, int64_t limit,
                                                                  int64_t offset) {
    const bool listed = s.ids && s.indexed < s.planner->sortedMatches;
    const std::string sql =
        "SELECT id, created_at FROM access_logs NOT INDEXED WHERE id IN (" +
        std::string(listed ? "SELECT value FROM json_each(?) WHERE value >= ?"
                           : "SELECT rowid FROM (SELECT rowid FROM access_log_search WHERE access_log_search "
                             "MATCH ? AND rowid >= ? ORDER BY rowid DESC)") +
        " UNION ALL SELECT id FROM access_logs " + w.aboveMark() + ")" + (check ? " AND " + w.sql : "") +
        " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
    for (int64_t stretch = std::max<int64_t>(budget / 16, 1);; stretch *= 4) {
      const int64_t from = std::max<int64_t>(s.last - std::min(stretch, budget), 0);
      db::Params params{listed ? *s.ids : s.match.query, from};
      for (auto& p : w.withMark(s.mark)) params.push_back(std::move(p));
      if (check) params.insert(params.end(), w.params.begin(), w.params.end());
      params.emplace_back(limit);
      params.emplace_back(offset);
      std::string page = "[", oldest;
      int64_t found = 0;
      auto r = db::Query(conn, sql, params, [&](const db::Row& row) {
        page += (found++ ? "," : "") + std::to_string(row.Int(0));
        oldest = row.Text(1);
      });
      if (!r) return std::unexpected(r.error());
      if (found < limit && from > 0) {
        if (stretch >= budget) return std::nullopt;
        continue;
      }
      // Past the mark the records are read whatever their ids. Below it,
      // the newest times of the whole buckets below `bound`, and the
      // records of the bucket it falls in.
      const int64_t bound = std::min(from, s.mark + 1);
      if (bound > 0 && found > 0) {
        const int64_t bucket = bound / db::kTimeBucket;
        auto missed = db::QueryInt(conn,
                                   "SELECT EXISTS (SELECT 1 FROM access_log_search_times INDEXED BY "
                                   "idx_access_log_search_times_newest WHERE newest >= ?1 AND bucket < ?2) "
                                   "OR EXISTS (SELECT 1 FROM access_logs NOT INDEXED WHERE id >= ?3 AND id < ?4 "
                                   "AND created_at >= ?1)",
                                   {oldest, bucket, bucket * db::kTimeBucket, bound});
        if (!missed) return std::unexpected(missed.error());
        if (*missed) return std::nullopt;
      }
      return db::Select<AccessLog>(conn,
                                   "WHERE id IN (SELECT value FROM json_each(?)) ORDER BY created_at DESC, id DESC",
                                   {page + "]"});
    }
  }

  // The number of records the filter matches, likewise; `s` is not read
  // when the summaries answer, and its ids are collected when they are
  // needed and were not.
  static Result<int64_t> count(db::Conn& conn, Search& s, const LogFilter& filter) {
    Where w(filter);
    // The summaries answer the common cases without reading the records.
    if (w.plain) {
      // Records written beside the server reach the summaries within
      // seconds (follow); until then the records are counted.
      auto current = db::SummariesCurrent(conn);
      if (!current) return std::unexpected(current.error());
      if (!*current) {
        s.plans.push_back("count: every record");
        return db::Count<AccessLog>(conn, w.where(), w.params);
      }
      std::optional<std::string> action;
      if (!filter.action.empty()) action = filter.action;
      s.plans.push_back("count: summaries");
      if (w.from || w.to) {
        auto c = CountLogsBetween(conn, w.from, w.to, action);
        if (!c) return std::unexpected(c.error());
        return c->total;
      }
      if (action) return StoredActionCount(conn, *action);
      auto totals = StoredLogTotals(conn);
      if (!totals) return std::unexpected(totals.error());
      return totals->total;
    }
    const SearchMatch& m = s.match;
    // The index's count, which decides the filter, plus the records above
    // its mark.
    auto withNewer = [&](int64_t indexed) -> Result<int64_t> {
      auto newer = db::Count<AccessLog>(conn, w.aboveMark(), w.withMark(s.mark));
      if (!newer) return std::unexpected(newer.error());
      return indexed + *newer;
    };
    auto plan = [&](const char* name) { s.plans.push_back(name); };
    if (m.none) return plan("count: none indexed"), withNewer(0);
    // Counted per rule, exactly.
    if (s.counted) return plan("count: addresses per rule"), withNewer(s.indexed);
    if (m.addresses) {
      Where byAddress(filter, m.addresses);
      if (OneContainsCondition(filter)) return plan("count: addresses' summaries"), m.addressRecords;
      if (m.query.empty()) {
        plan("count: addresses' records");
        return db::Count<AccessLog>(
            conn, "INDEXED BY idx_access_logs_source_ip_created_at_id_action " + byAddress.where(), byAddress.params);
      }
      w = std::move(byAddress);
    }
    const bool exact = m.exact && w.onlyContains;
    // Few matches in the index that decides the filter: counted there.
    const bool few = !m.query.empty() && s.known() && s.indexed < s.planner->sortedMatches;
    if (few && exact) return plan("count: few in the index"), withNewer(s.indexed);
    // The per-value counts of the summaries, or the index's counts per
    // combination or its index of addresses per rule (which decides a rule
    // and an address where the main index may not), when they can tell.
    auto summarised = SummarisedTotal(conn, filter);
    if (!summarised) return std::unexpected(summarised.error());
    if (*summarised) return plan("count: per-value summaries"), **summarised;
    for (auto [counted, name] : {std::pair{&CombinedTotal, "count: combinations"},
                                 std::pair{&RuleAddressTotal, "count: addresses per rule"}}) {
      auto n = counted(conn, filter);
      if (!n) return std::unexpected(n.error());
      if (*n) return plan(name), withNewer(**n);
    }
    // Left uncounted as likely many (searchFor): counted now.
    if (!s.known()) {
      if (auto r = collectIds(conn, s); !r) return std::unexpected(r.error());
    }
    // Few: in the index when it decides the filter, otherwise by checking
    // each.
    if (!m.query.empty() && s.indexed < s.planner->sortedMatches) {
      if (exact) return plan("count: few in the index"), withNewer(s.indexed);
      plan("count: few checked");
      return db::Count<AccessLog>(conn, w.inIds(), w.withMatch(*s.ids, s.mark));
    }
    if (exact) {
      plan("count: many in the index");
      auto indexed =
          db::QueryInt(conn, "SELECT count(*) FROM access_log_search WHERE access_log_search MATCH ?", {m.query});
      if (!indexed) return std::unexpected(indexed.error());
      return withNewer(*indexed);
    }
    if (!m.query.empty()) {
      plan("count: many checked");
      return db::Count<AccessLog>(conn, w.inMatch(), w.withMatch(m.query, s.mark));
    }
    plan("count: every record");
    return db::Count<AccessLog>(conn, w.where(), w.params);
  }

  // A page with the plans that found it.
  static LogPage answered(Result<int64_t> total, Result<std::vector<AccessLog>> list, const Search& s) {
    return {std::move(total), std::move(list), s.plans};
  }

  // The follower's loop (its own thread and connection): every kFollowEvery,
  // when the file changed since the last look (PRAGMA data_version, which
  // costs no read: it moves with every commit of another connection), and
  // the summaries then miss records or changes, brings them in line as a
  // start would. Nothing is read while nothing changes.
  void follow() {
    db::Conn conn = db_->Acquire();
    int64_t seen = -1;
    std::unique_lock lock(stop_mu_);
    while (!stop_cv_.wait_for(lock, kFollowEvery, [this] { return stopping_; })) {
      lock.unlock();
      auto version = db::QueryInt(conn, "PRAGMA data_version");
      if (version && *version != seen) {
        seen = *version;
        auto current = db::SummariesCurrent(conn);
        if (current && !*current) catchUp(conn);
      }
      lock.lock();
    }
  }

  // A failure is logged by its statement and tried again at the next change.
  void catchUp(db::Conn& conn) {
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return;
    auto checked = db::EnsureLogSummaries(conn);
    if (checked && tx->Commit()) {
      log::Printf("访问日志汇总与记录不符，已{}",
                  *checked == db::SummaryCheck::Added ? "补入新增记录" : "重新统计");
    }
  }

  // The builder's loop (its own thread and connection): takes the records a
  // start found above the index's mark in, a transaction of about
  // kBuildStepTime at a time, until none is left; the log writer leaves the
  // records it stores meanwhile to it (building_). Searches read the records
  // it has not reached directly. Then, after a large build, merges the
  // index's segments a step at a time. Each transaction holds the log
  // writer's lock, so that ingestion goes on between them; a failure is
  // logged by its statement and tried again a few seconds later.
  void build() {
    db::Conn conn = db_->Acquire();
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    auto reported = begun;
    const int64_t total = left(conn);
    const bool large = total > kLargeBuild;
    if (large) log::Printf("建立访问日志搜索索引：{} 条记录待处理，其间搜索直接读取未入索引的记录", total);
    int64_t step = chunk_, done = 0;
    while (building_) {
      const auto t = Clock::now();
      db::Result<int64_t> took = 0;
      {
        std::lock_guard lock(write_mu_);
        took = inWrite(conn, [&] { return db::IndexNewLogs(conn, 1, step); });
        // Caught up: the log writer takes over from its next batch.
        if (took && *took < step) building_ = false;
      }
      if (!took) {
        if (pause(std::chrono::seconds(5))) return;
        continue;
      }
      done += *took;
      if (!large) continue;
      const auto now = Clock::now();
      if (building_ && now - reported >= kBuildReportEvery) {
        reported = now;
        const double rate = double(done) / std::chrono::duration<double>(now - begun).count();
        const int64_t rest = left(conn);
        log::Printf("建立访问日志搜索索引：已完成 {} 条，每秒 {:.0f} 条，剩余 {} 条，约需 {:.0f} 秒", done, rate, rest,
                    double(rest) / std::max(rate, 1.0));
      }
      // Transactions of about kBuildStepTime, of one to kMaxBuildChunks
      // chunks.
      const auto spent = std::max(Clock::now() - t, Clock::duration(1));
      step = std::clamp<int64_t>(step * kBuildStepTime / spent, chunk_, chunk_ * kMaxBuildChunks);
      if (building_ && pause((Clock::now() - t) / 4)) return;
    }
    if (!large) return;
    log::Printf("建立访问日志搜索索引：{} 条记录已入索引，用时 {:.0f} 秒；合并索引分段", done,
                std::chrono::duration<double>(Clock::now() - begun).count());
    for (;;) {
      const auto t = Clock::now();
      db::Result<bool> more = false;
      {
        std::lock_guard lock(write_mu_);
        more = inWrite(conn, [&] { return db::MergeLogSearch(conn, kMergePages); });
      }
      if (more && !*more) break;
      if (pause(more ? (Clock::now() - t) / 4 : std::chrono::seconds(5))) return;
    }
    log::Printf("建立访问日志搜索索引：完成，用时 {:.0f} 秒", std::chrono::duration<double>(Clock::now() - begun).count());
  }

  // The ids above the index's mark: at most this many records wait for it.
  static int64_t left(db::Conn& conn) {
    auto mark = db::LogSearchMark(conn);
    auto last = db::QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
    return mark && last && *mark >= 0 ? std::max<int64_t>(*last - *mark, 0) : 0;
  }

  // Waits `d`; gives whether the store is stopping.
  template <class D>
  bool pause(D d) {
    std::unique_lock lock(stop_mu_);
    return stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  // `body` in a write transaction on `conn`.
  template <class F>
  static auto inWrite(db::Conn& conn, F&& body) -> decltype(body()) {
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto r = body();
    if (!r) return r;
    if (auto c = tx->Commit(); !c) return std::unexpected(c.error());
    return r;
  }

  template <class F>
  Result<void> inTransaction(F&& body) {
    auto conn = db_->Acquire();
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = body(conn); !r) return r;
    return tx->Commit();
  }

  std::shared_ptr<db::Database> db_;
  const SearchPlanner planner_;
  // Ingested batches all go through one connection kept for log writes, so
  // that its page cache stays warm from one batch to the next.
  std::mutex write_mu_;
  std::optional<db::Conn> writer_;  // guarded by write_mu_; taken at the first write, kept for good
  const int64_t chunk_;              // ids the index takes in at a time
  std::chrono::steady_clock::time_point indexed_at_{};  // the last time it did; guarded by write_mu_
  // Whether the builder still takes in what the start found; guarded by
  // write_mu_ (the writer reads it under its lock).
  bool building_ = false;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  // Last, so that they start after the members they use.
  std::thread follower_;  // runs follow()
  std::thread builder_;   // runs build(), when the start found records to index
};

}  // namespace

std::shared_ptr<AccessLogStore> NewAccessLogStore(std::shared_ptr<db::Database> db) {
  return std::make_shared<AccessLogs>(std::move(db), PlannerFromEnv());
}

std::shared_ptr<AccessLogStore> NewAccessLogStore(std::shared_ptr<db::Database> db, SearchPlanner planner) {
  return std::make_shared<AccessLogs>(std::move(db), planner);
}

}  // namespace qor::store::sqlite
