// Access records: table access_logs, keyed by (id, created_at) and
// partitioned by the local day of created_at (one partition per day,
// access_logs_pYYYYMMDD, made by the writer in the transaction that stores a
// day's first records, of whatever day), so that retention drops whole days.
// A default partition takes records written into the table by other means.
// The figures come from summary tables kept by the table's own triggers
// (summaries.h); listings and the counts the summaries can't tell read the
// records, substring filters through trigram indexes.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/common/geo.h"
#include "pkg/common/logging.h"
#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"
#include "server/store/postgres/summaries.h"

namespace qor::store::postgres {

namespace {

using models::AccessLog;

constexpr std::string_view kIPv4Only = "source_ip NOT LIKE '%:%'";
// Length of the hour prefix of a stored time text: "2024-05-01 08".
constexpr size_t kHourPrefix = 13;
constexpr std::string_view kPartitionPrefix = "access_logs_p";
// Takes records of days that have no partition yet (written by other means
// than the store's writer); the writer moves a day's records out of it when
// it makes that day's partition.
constexpr std::string_view kDefaultPartition = "access_logs_default";
// Log writes that run side by side: one per core of a small database host.
constexpr int kWriters = 2;

// A LIKE pattern that finds `value` anywhere. As on SQLite, '%' and '_'
// inside it keep their wildcard meaning and nothing else is special: the
// statements say ESCAPE '' so that a backslash is an ordinary character.
std::string contains(const std::string& value) { return "%" + value + "%"; }

// "YYYY-MM-DD" as a day; absent when the text isn't exactly a date.
std::optional<std::chrono::sys_days> parseDay(const std::string& day) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::string dayText(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// The day after "YYYY-MM-DD"; empty when the text isn't a date.
std::string nextDay(const std::string& day) {
  auto d = parseDay(day);
  return d ? dayText(*d + std::chrono::days(1)) : std::string();
}

std::string partitionName(const std::string& day) {
  std::string name(kPartitionPrefix);
  for (char c : day) {
    if (c != '-') name += c;
  }
  return name;
}

// The day of a partition's name; empty for other tables.
std::string partitionDay(const std::string& name) {
  if (!name.starts_with(kPartitionPrefix) || name.size() != kPartitionPrefix.size() + 8) return {};
  std::string digits = name.substr(kPartitionPrefix.size());
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

// A filter as SQL: the IPv4 condition and one condition per given field.
// Substrings match regardless of ASCII case, as SQLite's LIKE does.
struct Where {
  std::string sql;
  Params params;

  explicit Where(const LogFilter& f) : sql("WHERE " + std::string(kIPv4Only)) {
    auto add = [&](std::string_view cond, std::initializer_list<Value> values) {
      sql += " AND ";
      sql += cond;
      params.insert(params.end(), values);
    };
    if (!f.ip.empty()) add("source_ip ILIKE ? ESCAPE ''", {contains(f.ip)});
    if (!f.client_id.empty()) add("client_id = ?", {f.client_id});
    if (!f.action.empty()) add("action = ?", {f.action});
    if (!f.ua.empty()) add("user_agent ILIKE ? ESCAPE ''", {contains(f.ua)});
    if (!f.rule.empty()) add("rule_name ILIKE ? ESCAPE ''", {contains(f.rule)});
    if (f.port) add("dest_port = ?", {*f.port});
    if (!f.country.empty()) add("country ILIKE ? ESCAPE ''", {contains(common::ToUpper(f.country))});
    if (!f.keyword.empty()) add("(user_agent ILIKE ? ESCAPE '' OR path ILIKE ? ESCAPE '')", {contains(f.keyword), contains(f.keyword)});
    if (f.from) add("created_at >= ?", {*f.from});
    if (f.to) add("created_at <= ?", {*f.to});
  }
};

const std::string kColumns = db::ColumnList<AccessLog>();

class AccessLogs final : public AccessLogStore {
 public:
  explicit AccessLogs(Shared s) : s_(std::move(s)) {}

  // The rows take ids from the table's sequence in one round trip, then go
  // in with COPY, inside one transaction. Writers of one table don't wait
  // for each other on PostgreSQL: index upkeep, most of the cost of a row,
  // runs on a core per writer.
  Result<void> Append(std::span<std::vector<AccessLog>* const> batches) override {
    auto r = appendOnce(batches);
    if (r) return r;
    // A partition this process made may have been dropped by another one
    // (its records then went to the default partition, but the write may
    // have met the drop halfway).
    forgetDays();
    return appendOnce(batches);
  }

  int ConcurrentAppends() const override { return kWriters; }

  Result<void> DeleteBefore(Time cutoff) override {
    std::string text = FormatStored(cutoff);
    auto conn = s_.pool->Acquire();
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::string> parts;
    auto listed = Query(conn,
                        "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                        "WHERE i.inhparent = 'access_logs'::regclass",
                        {}, [&](const Row& row) { parts.push_back(row.Text(0)); });
    if (!listed) return std::unexpected(listed.error());
    // A day whose every record is before the cutoff goes whole.
    for (const auto& name : parts) {
      std::string day = partitionDay(name);
      std::string end = day.empty() ? std::string() : nextDay(day);
      if (end.empty() || end > text) continue;
      const std::string quoted = db::detail::quoteIdent(name);
      if (auto d = SubtractFromSummaries(conn, quoted); !d) return d;
      if (auto d = Exec(conn, "DROP TABLE " + quoted); !d) return std::unexpected(d.error());
    }
    if (auto d = Exec(conn, "DELETE FROM access_logs WHERE created_at < ?", {text}); !d) {
      return std::unexpected(d.error());
    }
    if (auto c = tx->Commit(); !c) return c;
    forgetDays();
    return {};
  }

  Result<void> DeleteAll() override {
    auto conn = s_.pool->Acquire();
    if (auto r = Exec(conn, "TRUNCATE access_logs"); !r) return std::unexpected(r.error());
    return {};
  }

  Result<std::vector<AccessLog>> List(const LogFilter& filter, int64_t limit, int64_t offset) override {
    Where w(filter);
    Params params = w.params;
    params.push_back(limit < 0 ? Value() : Value(limit));
    params.push_back(std::max<int64_t>(offset, 0));
    auto conn = s_.pool->Acquire();
    return Select<AccessLog>(conn, w.sql + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", params);
  }

  Result<int64_t> Count(const LogFilter& filter) override {
    auto conn = s_.pool->Acquire();
    if (auto n = SummaryCount(conn, filter)) return std::move(*n);
    Where w(filter);
    return postgres::Count<AccessLog>(conn, w.sql, w.params);
  }

  Result<std::vector<AccessLog>> Recent(int64_t limit) override {
    auto conn = s_.pool->Acquire();
    return Select<AccessLog>(conn, "WHERE " + std::string(kIPv4Only) + " ORDER BY created_at DESC, id DESC LIMIT ?",
                             {limit < 0 ? Value() : Value(limit)});
  }

  Result<LogTotals> Totals() override {
    auto conn = s_.pool->Acquire();
    return SummaryTotals(conn);
  }

  Result<LogCounts> CountSince(Time from) override {
    auto conn = s_.pool->Acquire();
    return SummaryCountBetween(conn, FormatStored(from), std::nullopt, std::nullopt);
  }

  Result<int64_t> UniqueAddresses() override {
    auto conn = s_.pool->Acquire();
    return SummaryUniqueIPs(conn);
  }

  Result<int64_t> UniqueAddressesFrom(Time day) override {
    auto conn = s_.pool->Acquire();
    return SummaryUniqueIPsFrom(conn, UTCDay(day));
  }

  Result<std::vector<AddressCount>> TopAddressesFrom(Time day, int limit) override {
    auto conn = s_.pool->Acquire();
    return SummaryTopAddressesFrom(conn, UTCDay(day), limit);
  }

  Result<std::vector<AddressGroup>> AddressGroupsSince(Time since, int limit) override {
    auto conn = s_.pool->Acquire();
    return SummaryAddressGroupsSince(conn, since, limit);
  }

  Result<std::vector<UserAgentCount>> TopUserAgents(int limit) override {
    auto conn = s_.pool->Acquire();
    return SummaryTopUserAgents(conn, limit);
  }

  Result<std::vector<RegionCount>> TopRegions(int limit) override {
    auto conn = s_.pool->Acquire();
    return SummaryTopRegions(conn, limit);
  }

  // Hours are the hour prefixes of the stored local time texts; stepping
  // back an hour at a time from the start of the current local hour keeps
  // to the starts of local hours.
  Result<std::vector<HourCount>> CountByHour(Time now, int hours) override {
    std::string nowText = FormatStored(now);
    std::string offset = nowText.substr(nowText.size() - 6);
    Time current = ParseStored(nowText.substr(0, kHourPrefix) + ":00:00" + offset).value_or(now);
    std::vector<HourCount> out;
    std::unordered_map<std::string, size_t> byHour;
    for (int i = std::max(hours, 1) - 1; i >= 0; --i) {
      Time start = current - std::chrono::hours(i);
      byHour.emplace(FormatStored(start).substr(0, kHourPrefix), out.size());
      out.push_back({start});
    }
    std::string first = FormatStored(out.front().start).substr(0, kHourPrefix);
    std::string last = FormatStored(out.back().start).substr(0, kHourPrefix);
    auto conn = s_.pool->Acquire();
    auto r = Query(conn, "SELECT hour, action, total FROM access_log_hourly_stats WHERE hour >= ? AND hour <= ?",
                   {first, last}, [&](const Row& row) {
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
    auto conn = s_.pool->Acquire();
    auto r = Query(conn, "SELECT count(*), count(*) FILTER (WHERE action = 'block') FROM access_logs " + where, {ip},
                   [&](const Row& row) {
                     h.total = row.Int(0);
                     h.blocks = row.Int(1);
                   });
    if (!r) return std::unexpected(r.error());
    auto rows = Select<AccessLog>(conn, where + " ORDER BY created_at DESC, id DESC LIMIT ?",
                                  {ip, recent < 0 ? Value() : Value(recent)});
    if (!rows) return std::unexpected(rows.error());
    h.recent = std::move(*rows);
    return h;
  }

  Result<std::vector<CountryCount>> TopCountries(int limit) override {
    std::vector<CountryCount> out;
    auto conn = s_.pool->Acquire();
    auto r = Query(conn,
                   "SELECT country, count(*) FROM access_logs WHERE country NOT IN ('', '-') "
                   "GROUP BY country ORDER BY 2 DESC, country LIMIT ?",
                   {int64_t{limit}}, [&](const Row& row) { out.push_back({row.Text(0), row.Int(1)}); });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // One count per address, each a range of the (source_ip, created_at)
  // index: the plan stays that whether or not the day's partition has its
  // statistics yet (a count over the whole list lets a fresh partition's
  // planner scan every recent record instead).
  Result<std::unordered_map<std::string, int64_t>> CountBySource(
      const std::vector<std::string>& ips, Time since, const std::optional<std::string>& action,
      const std::vector<std::string>& except_clients) override {
    Params params{since};
    std::string count = "SELECT count(*) FROM access_logs WHERE source_ip = ip AND created_at >= ?";
    if (action) {
      count += " AND action = ?";
      params.emplace_back(*action);
    }
    if (!except_clients.empty()) {
      count += " AND client_id <> ALL (?::text[])";
      params.emplace_back(ArrayLiteral(except_clients));
    }
    params.emplace_back(ArrayLiteral(ips));
    std::unordered_map<std::string, int64_t> counts;
    auto conn = s_.pool->Acquire();
    auto r = Query(conn, "SELECT ip, (" + count + ") FROM unnest(?::text[]) AS a(ip)", params, [&](const Row& row) {
      if (row.Int(1) > 0) counts[row.Text(0)] = row.Int(1);
    });
    if (!r) return std::unexpected(r.error());
    return counts;
  }

 private:
  void forgetDays() {
    std::lock_guard lock(days_mu_);
    days_.clear();
  }

  Result<void> appendOnce(std::span<std::vector<AccessLog>* const> batches) {
    size_t n = 0;
    for (auto* rows : batches) n += rows->size();
    if (n == 0) return {};
    Time now = Now();
    std::vector<AccessLog> stored;
    stored.reserve(n);
    std::set<std::string> days;
    for (auto* rows : batches) {
      for (auto rec : *rows) {
        db::detail::applyInsertRules(rec, now);
        stored.push_back(std::move(rec));
      }
    }
    std::vector<std::string> created(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      created[i] = FormatStored(stored[i].CreatedAt);
      days.insert(created[i].substr(0, 10));
    }

    auto conn = s_.pool->Acquire();
    {
      std::lock_guard lock(days_mu_);
      std::erase_if(days, [&](const std::string& day) { return days_.contains(day); });
    }
    // The group's ids form one run, so that a batch's records keep
    // consecutive ids while another writer draws from the same sequence. The
    // statement runs on its own, outside the transaction: its lock ends with
    // it, and ids are never given back anyway.
    std::vector<uint64_t> ids;
    ids.reserve(n);
    auto r = Query(conn,
                   "WITH run AS MATERIALIZED (SELECT pg_advisory_xact_lock(hashtext('access_logs ids'))) "
                   "SELECT nextval('access_logs_id_seq') FROM run, generate_series(1, ?)",
                   {int64_t(n)}, [&](const Row& row) { ids.push_back(row.UInt(0)); });
    if (!r) return r;
    if (ids.size() != n) return std::unexpected(Error{false, "access_logs_id_seq: too few ids"});
    // A day's partition is made in the transaction that stores its first
    // records: both commit, or neither does.
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (!days.empty()) {
      if (auto made = EnsureLogPartitions(conn, days); !made) return made;
    }
    std::string data;
    data.reserve(n * 160);
    for (size_t i = 0; i < n; ++i) {
      auto& rec = stored[i];
      if (rec.ID == 0) rec.ID = ids[i];
      data += std::to_string(rec.ID);
      for (const std::string* s : {&rec.ClientID, &rec.SourceIP}) {
        data += '\t';
        AppendCopyText(data, *s);
      }
      data += '\t' + std::to_string(rec.DestPort);
      for (const std::string* s : {&rec.Protocol, &rec.UserAgent, &rec.Path, &rec.Action}) {
        data += '\t';
        AppendCopyText(data, *s);
      }
      data += '\t' + std::to_string(static_cast<int64_t>(rec.RuleID));
      for (const std::string* s : {&rec.RuleName, &rec.Country, &rec.Province, &rec.City, &rec.District}) {
        data += '\t';
        AppendCopyText(data, *s);
      }
      data += '\t' + std::to_string(rec.Bytes);
      data += '\t';
      AppendCopyText(data, created[i]);
      data += '\n';
    }
    if (auto c = conn.Copy("access_logs (" + kColumns + ")", data); !c) return c;
    if (auto c = tx->Commit(); !c) return c;
    if (!days.empty()) {
      std::lock_guard lock(days_mu_);
      days_.insert(days.begin(), days.end());
    }
    size_t at = 0;
    for (auto* rows : batches) {
      for (auto& rec : *rows) rec = std::move(stored[at++]);
    }
    return {};
  }

  Shared s_;
  std::mutex days_mu_;
  std::set<std::string> days_;  // days whose partition this process made or found; guarded by days_mu_
};

}  // namespace

namespace {

// Makes the partition of `day` unless it exists, moving the day's records
// out of the default partition into it. Runs in the caller's transaction,
// which holds the partitions lock: the parent and the default partition are
// locked first, in the order every maker takes them, so that no lock is
// raised halfway against a writer or the retention.
Result<void> makePartition(Conn& conn, std::chrono::sys_days day) {
  std::string name = partitionName(dayText(day));
  auto exists = QueryInt(conn, "SELECT count(*) FROM pg_class WHERE oid = to_regclass(?)", {name});
  if (!exists) return std::unexpected(exists.error());
  if (*exists > 0) return {};
  std::string from = dayText(day), to = dayText(day + std::chrono::days(1));
  std::string quoted = db::detail::quoteIdent(name);
  for (std::string sql : {
           std::string("LOCK TABLE access_logs IN SHARE UPDATE EXCLUSIVE MODE"),
           "LOCK TABLE " + std::string(kDefaultPartition) + " IN ACCESS EXCLUSIVE MODE",
       }) {
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  // Statements naming the day run unprepared: each runs once.
  const std::vector<std::pair<std::string, Params>> steps = {
      {"CREATE TABLE " + quoted + " (LIKE access_logs INCLUDING DEFAULTS)", {}},
      {"WITH moved AS (DELETE FROM " + std::string(kDefaultPartition) +
           " WHERE created_at >= ? AND created_at < ? RETURNING *) INSERT INTO " + quoted + " (" + kColumns +
           ") SELECT " + kColumns + " FROM moved",
       {from, to}},
      {fmt::format("ALTER TABLE access_logs ATTACH PARTITION {} FOR VALUES FROM ('{}') TO ('{}')", quoted, from, to),
       {}},
  };
  for (const auto& [sql, params] : steps) {
    if (auto r = conn.Run(sql, params, {}, false); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

Result<void> EnsureLogPartitions(Conn& conn, const std::set<std::string>& days) {
  std::vector<std::chrono::sys_days> parsed;
  for (const auto& text : days) {
    auto day = parseDay(text);
    if (!day) return std::unexpected(Error{false, "access record with an unreadable time: " + text});
    parsed.push_back(*day);
  }
  if (parsed.empty()) return {};
  std::optional<Transaction> own;
  if (!conn.InTransaction()) {
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    own.emplace(std::move(*tx));
  }
  if (auto r = Exec(conn, "SELECT pg_advisory_xact_lock(hashtext('access_logs partitions'))"); !r) {
    return std::unexpected(r.error());
  }
  for (auto day : parsed) {
    if (auto r = makePartition(conn, day); !r) return r;
  }
  return own ? own->Commit() : Result<void>{};
}

// The table with its sequence and key, the default partition, the indexes
// of every partition and the trigram indexes behind the substring filters
// (when pg_trgm can be had). A table made before the key existed gets it
// here; should its records hold a duplicate key, the server starts without
// it rather than not at all.
Result<void> MigrateAccessLogs(Conn& conn) {
  if (auto r = Exec(conn, "CREATE SEQUENCE IF NOT EXISTS access_logs_id_seq"); !r) return std::unexpected(r.error());
  std::string create = "CREATE TABLE IF NOT EXISTS access_logs (";
  for (const auto& c : models::ColumnsOf<AccessLog>()) {
    create += detail::columnDef(c, "bigint NOT NULL DEFAULT nextval('access_logs_id_seq')");
    create += ", ";
  }
  create += "PRIMARY KEY (id, created_at)) PARTITION BY RANGE (created_at)";
  if (auto r = Migrate<AccessLog>(conn, create); !r) return r;
  if (auto r = Exec(conn, "ALTER SEQUENCE access_logs_id_seq OWNED BY access_logs.id"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = Exec(conn, "CREATE TABLE IF NOT EXISTS " + std::string(kDefaultPartition) +
                              " PARTITION OF access_logs DEFAULT");
      !r) {
    return std::unexpected(r.error());
  }
  auto keyed = QueryInt(conn, "SELECT count(*) FROM pg_constraint WHERE conrelid = 'access_logs'::regclass AND contype = 'p'");
  if (!keyed) return std::unexpected(keyed.error());
  if (*keyed == 0) {
    log::Print("PostgreSQL: 为 access_logs 建立主键 (id, created_at)");
    if (auto r = Exec(conn, "SAVEPOINT access_logs_key"); !r) return std::unexpected(r.error());
    auto added = Exec(conn, "ALTER TABLE access_logs ADD PRIMARY KEY (id, created_at)");
    if (!added) {
      log::Print("PostgreSQL: access_logs 主键未能建立: " + added.error().message);
      if (auto r = Exec(conn, "ROLLBACK TO SAVEPOINT access_logs_key"); !r) return std::unexpected(r.error());
    }
  }
  if (auto r = MigrateLogSummaries(conn); !r) return r;
  auto trgm = QueryInt(conn, "SELECT count(*) FROM pg_extension WHERE extname = 'pg_trgm'");
  if (!trgm) return std::unexpected(trgm.error());
  if (*trgm == 0) return {};
  for (const char* column : {"source_ip", "user_agent", "path", "rule_name", "country"}) {
    std::string sql = fmt::format("CREATE INDEX IF NOT EXISTS idx_access_logs_{}_trgm ON access_logs USING gin ({} gin_trgm_ops)",
                                  column, column);
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  return {};
}

void AppendCopyText(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the run of bytes that go in as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const char* escaped;
    switch (s[i]) {
      case '\0': escaped = ""; break;
      case '\\': escaped = "\\\\"; break;
      case '\t': escaped = "\\t"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      default: continue;
    }
    out.append(s.data() + plain, i - plain);
    out += escaped;
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

std::shared_ptr<AccessLogStore> NewAccessLogStore(Shared s) { return std::make_shared<AccessLogs>(std::move(s)); }

}  // namespace qor::store::postgres
