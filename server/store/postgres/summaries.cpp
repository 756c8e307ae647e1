#include "server/store/postgres/summaries.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/common/geo.h"
#include "pkg/common/logging.h"

namespace qor::store::postgres {

namespace {

constexpr std::string_view kIPv4Only = "source_ip NOT LIKE '%:%'";
// Length of the hour prefix of a stored time text: "2024-05-01 08".
constexpr size_t kHourPrefix = 13;

// One summary table: its key columns with the expressions over a record
// that give them, its count columns likewise (the first one, "total",
// decides whether a group stays), which records it holds, and whether it
// keeps last_seen and magnitude.
struct Summary {
  const char* table;
  std::vector<std::pair<std::string, std::string>> keys, counts;
  std::string where;
  bool lastSeen = false;
  bool magnitude = false;
};

const std::pair<std::string, std::string> kTotal{"total", "count(*)"};

const std::vector<Summary>& summaries() {
  static const std::vector<Summary> all = {
      {"access_log_hourly_stats",
       {{"hour", "substr(created_at, 1, 13)"}, {"action", "coalesce(action, '')"}},
       {kTotal},
       std::string(kIPv4Only)},
      {"access_log_ip_stats", {{"source_ip", "source_ip"}}, {kTotal}, std::string(kIPv4Only)},
      {"access_log_daily_ip_stats",
       {{"day", "access_log_utc_day(created_at)"}, {"source_ip", "source_ip"}},
       {kTotal,
        {"allow_count", "count(*) FILTER (WHERE action = 'allow')"},
        {"block_count", "count(*) FILTER (WHERE action = 'block')"}},
       std::string(kIPv4Only),
       true,
       true},
      {"access_log_ua_stats",
       {{"user_agent", "user_agent"}},
       {kTotal},
       std::string(kIPv4Only) + " AND user_agent NOT IN ('', '-')",
       true},
      {"access_log_region_stats",
       {{"country", "country"},
        {"province", "coalesce(province, '')"},
        {"city", "coalesce(city, '')"},
        {"district", "coalesce(district, '')"}},
       {kTotal},
       std::string(kIPv4Only) + " AND country NOT IN ('', '-')",
       true},
  };
  return all;
}

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS access_log_hourly_stats (hour text COLLATE \"C\" NOT NULL, "
    "action text COLLATE \"C\" NOT NULL, total bigint NOT NULL, PRIMARY KEY (hour, action))",
    "CREATE TABLE IF NOT EXISTS access_log_ip_stats (source_ip text COLLATE \"C\" NOT NULL PRIMARY KEY, "
    "total bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS access_log_daily_ip_stats (day text COLLATE \"C\" NOT NULL, "
    "source_ip text COLLATE \"C\" NOT NULL, total bigint NOT NULL, allow_count bigint NOT NULL, "
    "block_count bigint NOT NULL, last_seen text COLLATE \"C\" NOT NULL, magnitude integer NOT NULL, "
    "PRIMARY KEY (day, source_ip))",
    "CREATE INDEX IF NOT EXISTS idx_access_log_daily_ip_stats_day_magnitude "
    "ON access_log_daily_ip_stats (day, magnitude)",
    "CREATE TABLE IF NOT EXISTS access_log_ua_stats (user_agent text COLLATE \"C\" NOT NULL PRIMARY KEY, "
    "total bigint NOT NULL, last_seen text COLLATE \"C\" NOT NULL)",
    "CREATE TABLE IF NOT EXISTS access_log_region_stats (country text COLLATE \"C\" NOT NULL, "
    "province text COLLATE \"C\" NOT NULL, city text COLLATE \"C\" NOT NULL, "
    "district text COLLATE \"C\" NOT NULL, total bigint NOT NULL, last_seen text COLLATE \"C\" NOT NULL, "
    "PRIMARY KEY (country, province, city, district))",
};

// The UTC date of a stored time text, NULL when it can't be read (such a
// record has no daily group); and the bit width of a positive count, as
// std::bit_width gives it.
constexpr const char* kFunctions[] = {
    "CREATE OR REPLACE FUNCTION access_log_utc_day(t text) RETURNS text LANGUAGE plpgsql STABLE AS $$ "
    "BEGIN RETURN to_char(t::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD'); "
    "EXCEPTION WHEN others THEN RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION access_log_magnitude(n bigint) RETURNS integer LANGUAGE sql IMMUTABLE AS $$ "
    "SELECT CASE WHEN n > 0 THEN 65 - position('1' in n::bit(64)::text) ELSE 0 END $$",
};

std::string joined(const std::vector<std::pair<std::string, std::string>>& cols,
                   const std::function<std::string(const std::pair<std::string, std::string>&)>& each,
                   std::string_view sep = ", ") {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += sep;
    out += each(c);
  }
  return out;
}

// The groups of `rel`'s records: key and count columns by name, and "last".
std::string groups(const Summary& s, const std::string& rel) {
  auto named = [](const auto& c) { return c.second + " AS " + c.first; };
  std::string sql = "SELECT " + joined(s.keys, named) + ", " + joined(s.counts, named) +
                    ", max(created_at) AS last FROM " + rel + " WHERE " + s.where + " GROUP BY ";
  for (size_t i = 0; i < s.keys.size(); ++i) sql += (i ? ", " : "") + std::to_string(i + 1);
  return sql;
}

// Adds `rel`'s records, the groups in key order so that two writers take
// their rows' locks in the same order.
std::string addSQL(const Summary& s, const std::string& rel) {
  auto name = [](const auto& c) { return c.first; };
  std::string cols = joined(s.keys, name) + ", " + joined(s.counts, name);
  std::string values = cols;
  if (s.lastSeen) cols += ", last_seen", values += ", last";
  if (s.magnitude) cols += ", magnitude", values += ", access_log_magnitude(total)";
  std::string sql = fmt::format("INSERT INTO {} AS s ({}) SELECT {} FROM ({}) AS g WHERE ({}) IS NOT NULL ORDER BY ",
                                s.table, cols, values, groups(s, rel), joined(s.keys, name));
  for (size_t i = 0; i < s.keys.size(); ++i) sql += (i ? ", " : "") + s.keys[i].first;
  sql += " ON CONFLICT (" + joined(s.keys, name) + ") DO UPDATE SET ";
  sql += joined(s.counts, [](const auto& c) { return c.first + " = s." + c.first + " + excluded." + c.first; });
  if (s.lastSeen) sql += ", last_seen = greatest(s.last_seen, excluded.last_seen)";
  if (s.magnitude) sql += ", magnitude = access_log_magnitude(s.total + excluded.total)";
  return sql;
}

// Takes `rel`'s records away, then drops the groups left with nothing.
std::vector<std::string> subtractSQL(const Summary& s, const std::string& rel) {
  auto match = [](const auto& c) { return "s." + c.first + " = g." + c.first; };
  std::string update = fmt::format(
      "UPDATE {} AS s SET {}{} FROM ({}) AS g WHERE {}", s.table,
      joined(s.counts, [](const auto& c) { return c.first + " = s." + c.first + " - g." + c.first; }),
      s.magnitude ? ", magnitude = access_log_magnitude(s.total - g.total)" : "", groups(s, rel),
      joined(s.keys, match, " AND "));
  std::string drop = fmt::format("DELETE FROM {} AS s USING ({}) AS g WHERE {} AND s.total <= 0", s.table,
                                 groups(s, rel), joined(s.keys, match, " AND "));
  return {update, drop};
}

std::vector<std::string> addAll(const std::string& rel) {
  std::vector<std::string> out;
  for (const auto& s : summaries()) out.push_back(addSQL(s, rel));
  return out;
}

std::vector<std::string> subtractAll(const std::string& rel) {
  std::vector<std::string> out;
  for (const auto& s : summaries()) {
    for (auto& sql : subtractSQL(s, rel)) out.push_back(std::move(sql));
  }
  return out;
}

std::vector<std::string> emptyAll() {
  std::vector<std::string> out;
  for (const auto& s : summaries()) out.push_back(std::string("DELETE FROM ") + s.table);
  return out;
}

// The trigger functions and triggers, by the event they follow.
struct Trigger {
  const char* name;
  const char* event;
  const char* transitions;  // the REFERENCING clause
  std::vector<std::string> body;
};

std::vector<Trigger> triggers() {
  std::vector<std::string> update = subtractAll("old_rows");
  for (auto& sql : addAll("new_rows")) update.push_back(std::move(sql));
  return {
      {"access_logs_summaries_insert", "INSERT", "REFERENCING NEW TABLE AS new_rows", addAll("new_rows")},
      {"access_logs_summaries_delete", "DELETE", "REFERENCING OLD TABLE AS old_rows", subtractAll("old_rows")},
      {"access_logs_summaries_update", "UPDATE", "REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows", update},
      {"access_logs_summaries_truncate", "TRUNCATE", "", emptyAll()},
  };
}

Result<void> run(Conn& conn, const std::string& sql) {
  // Each runs once: not prepared.
  if (auto r = conn.Run(sql, {}, {}, false); !r) return std::unexpected(r.error());
  return {};
}

Result<void> runAll(Conn& conn, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) {
    if (auto r = run(conn, sql); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> MigrateLogSummaries(Conn& conn) {
  for (const char* sql : kTables) {
    if (auto r = run(conn, sql); !r) return r;
  }
  for (const char* sql : kFunctions) {
    if (auto r = run(conn, sql); !r) return r;
  }
  const auto all = triggers();
  for (const auto& t : all) {
    std::string body;
    for (const auto& sql : t.body) body += sql + "; ";
    auto r = run(conn, fmt::format("CREATE OR REPLACE FUNCTION {}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN {}"
                                   "RETURN NULL; END $$",
                                   t.name, body));
    if (!r) return r;
  }
  std::string names;
  for (const auto& t : all) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", t.name);
  auto have = QueryInt(conn, "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'access_logs'::regclass AND tgname IN (" +
                                 names + ")");
  if (!have) return std::unexpected(have.error());
  if (*have == static_cast<int64_t>(all.size())) return {};

  // Writers wait until the summaries hold every record and the triggers
  // keep them.
  if (auto r = run(conn, "LOCK TABLE access_logs IN SHARE ROW EXCLUSIVE MODE"); !r) return r;
  if (auto r = DropLogSummaryTriggers(conn); !r) return r;
  auto any = QueryInt(conn, "SELECT count(*) FROM (SELECT 1 FROM access_logs LIMIT 1) AS one");
  if (!any) return std::unexpected(any.error());
  if (auto r = runAll(conn, emptyAll()); !r) return r;
  if (*any > 0) {
    log::Print("PostgreSQL: 统计访问日志汇总");
    // Memory for the groups of every record, this transaction only.
    if (auto r = run(conn, "SET LOCAL work_mem = '256MB'"); !r) return r;
    if (auto r = runAll(conn, addAll("access_logs")); !r) return r;
  }
  for (const auto& t : all) {
    auto r = run(conn, fmt::format("CREATE TRIGGER {} AFTER {} ON access_logs {} FOR EACH STATEMENT EXECUTE FUNCTION {}()",
                                   t.name, t.event, t.transitions, t.name));
    if (!r) return r;
  }
  return {};
}

Result<void> DropLogSummaryTriggers(Conn& conn) {
  for (const auto& t : triggers()) {
    if (auto r = run(conn, fmt::format("DROP TRIGGER IF EXISTS {} ON access_logs", t.name)); !r) return r;
  }
  return {};
}

Result<void> SubtractFromSummaries(Conn& conn, const std::string& relation) {
  return runAll(conn, subtractAll(relation));
}

Result<LogTotals> SummaryTotals(Conn& conn) {
  LogTotals t;
  auto r = Query(conn, "SELECT action, sum(total) FROM access_log_hourly_stats GROUP BY action", {},
                 [&](const Row& row) {
                   const int64_t n = row.Int(1);
                   t.total += n;
                   const std::string action = row.Text(0);
                   if (action == "allow") t.allow = n;
                   if (action == "block") t.block = n;
                 });
  if (!r) return std::unexpected(r.error());
  return t;
}

namespace {

// Above every stored time text of the hour: ';' follows ':'.
std::string hourEnd(const std::string& hour) { return hour + ";"; }

Result<bool> anyRecord(Conn& conn, const std::string& cond, const Params& params) {
  auto n = QueryInt(conn, "SELECT count(*) FROM (SELECT 1 FROM access_logs WHERE " + cond + " LIMIT 1) AS one", params);
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

}  // namespace

// A record whose hour prefix lies strictly between those of the bounds lies
// between the bounds, so whole hours come from the hourly summary. So does a
// bound's own hour when none of its records lies beyond the bound (the usual
// case: bounds on the hour); otherwise its records are compared with the
// bound itself.
Result<LogCounts> SummaryCountBetween(Conn& conn, const std::optional<std::string>& from,
                                      const std::optional<std::string>& to, const std::optional<std::string>& action) {
  LogCounts c;
  if (from && to && *from > *to) return c;
  std::optional<std::string> fromHour, toHour;
  bool fromSplit = false, toSplit = false;
  if (from) {
    fromHour = from->substr(0, kHourPrefix);
    auto split = anyRecord(conn, "created_at >= ? AND created_at < ?", {*fromHour, *from});
    if (!split) return std::unexpected(split.error());
    fromSplit = *split;
  }
  if (to) {
    toHour = to->substr(0, kHourPrefix);
    auto split = anyRecord(conn, "created_at > ? AND created_at < ?", {*to, hourEnd(*toHour)});
    if (!split) return std::unexpected(split.error());
    toSplit = *split;
  }
  const std::string actionCond = action ? " AND action = ?" : "";
  auto withAction = [&](Params params) {
    if (action) params.push_back(*action);
    return params;
  };
  auto add = [&](const Row& row) {
    c.total += row.Int(0);
    c.block += row.Int(1);
  };
  auto records = [&](const std::string& lo, const std::string& hi) {
    return Query(conn,
                 "SELECT count(*), count(*) FILTER (WHERE action = 'block') FROM access_logs "
                 "WHERE created_at >= ? AND created_at <= ? AND " + std::string(kIPv4Only) + actionCond,
                 withAction({lo, hi}), add);
  };
  if (fromHour && toHour && *fromHour == *toHour && (fromSplit || toSplit)) {
    if (auto r = records(*from, *to); !r) return std::unexpected(r.error());
    return c;
  }
  std::string where = "true";
  Params params;
  if (fromHour) where += fromSplit ? " AND hour > ?" : " AND hour >= ?", params.push_back(*fromHour);
  if (toHour) where += toSplit ? " AND hour < ?" : " AND hour <= ?", params.push_back(*toHour);
  auto r = Query(conn,
                 "SELECT coalesce(sum(total), 0), coalesce(sum(total) FILTER (WHERE action = 'block'), 0) "
                 "FROM access_log_hourly_stats WHERE " + where + actionCond,
                 withAction(params), add);
  if (!r) return std::unexpected(r.error());
  if (fromSplit) {
    if (auto e = records(*from, hourEnd(*fromHour)); !e) return std::unexpected(e.error());
  }
  if (toSplit) {
    if (auto e = records(*toHour, *to); !e) return std::unexpected(e.error());
  }
  return c;
}

namespace {

std::string contains(const std::string& value) { return "%" + value + "%"; }

// The sum of `table`'s totals whose `column` contains `value`, unless the
// pattern also matches "" or "-", which the table leaves out.
std::optional<Result<int64_t>> summed(Conn& conn, const char* table, const char* column, const std::string& value) {
  const std::string pattern = contains(value);
  auto excluded = QueryInt(conn, "SELECT ('' ILIKE ? ESCAPE '' OR '-' ILIKE ? ESCAPE '')::int", {pattern, pattern});
  if (!excluded) return Result<int64_t>(std::unexpected(excluded.error()));
  if (*excluded) return std::nullopt;
  return QueryInt(conn,
                  fmt::format("SELECT coalesce(sum(total), 0) FROM {} WHERE {} ILIKE ? ESCAPE ''", table, column),
                  {pattern});
}

}  // namespace

std::optional<Result<int64_t>> SummaryCount(Conn& conn, const LogFilter& f) {
  const bool others = !f.client_id.empty() || !f.rule.empty() || f.port || !f.keyword.empty();
  if (others) return std::nullopt;
  const int substrings = !f.ip.empty() + !f.ua.empty() + !f.country.empty();
  if (substrings == 0) {
    auto c = SummaryCountBetween(conn, f.from ? std::optional(FormatStored(*f.from)) : std::nullopt,
                                 f.to ? std::optional(FormatStored(*f.to)) : std::nullopt,
                                 f.action.empty() ? std::nullopt : std::optional(f.action));
    if (!c) return Result<int64_t>(std::unexpected(c.error()));
    return c->total;
  }
  if (substrings > 1 || !f.action.empty() || f.from || f.to) return std::nullopt;
  if (!f.ip.empty()) return summed(conn, "access_log_ip_stats", "source_ip", f.ip);
  if (!f.ua.empty()) return summed(conn, "access_log_ua_stats", "user_agent", f.ua);
  return summed(conn, "access_log_region_stats", "country", common::ToUpper(f.country));
}

Result<int64_t> SummaryUniqueIPs(Conn& conn) { return QueryInt(conn, "SELECT count(*) FROM access_log_ip_stats"); }

namespace {

// Whether records dated after `day` exist: only when the clock was set back.
// Without them a day's rows answer for "that day and later" alone.
Result<bool> hasDaysAfter(Conn& conn, const std::string& day) {
  auto n = QueryInt(conn, "SELECT count(*) FROM (SELECT 1 FROM access_log_daily_ip_stats WHERE day > ? LIMIT 1) AS one",
                    {day});
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

// The days after `day` that have records, oldest first: one index probe
// per day.
Result<std::vector<std::string>> daysAfter(Conn& conn, const std::string& day) {
  std::vector<std::string> out;
  auto r = Query(conn,
                 "WITH RECURSIVE d (day) AS (SELECT min(day) FROM access_log_daily_ip_stats WHERE day > ? "
                 "UNION ALL SELECT (SELECT min(day) FROM access_log_daily_ip_stats WHERE day > d.day) FROM d "
                 "WHERE d.day IS NOT NULL) SELECT day FROM d WHERE day IS NOT NULL",
                 {day}, [&](const Row& row) { out.push_back(row.Text(0)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

int magnitude(int64_t total) { return total > 0 ? std::bit_width(static_cast<uint64_t>(total)) : 0; }

// The `limit` largest groups of one UTC day, largest first. Every group of
// the top `limit` has at least the magnitude of the limit-th largest one,
// so only the groups from that magnitude up are read, from the index.
Result<std::vector<AddressCount>> topOfDay(Conn& conn, const std::string& day, int limit) {
  std::vector<AddressCount> out;
  auto r = Query(conn,
                 "SELECT source_ip, total FROM access_log_daily_ip_stats WHERE day = ? AND magnitude >= "
                 "coalesce((SELECT magnitude FROM access_log_daily_ip_stats WHERE day = ? "
                 "ORDER BY magnitude DESC LIMIT 1 OFFSET ?), 0) ORDER BY total DESC, source_ip LIMIT ?",
                 {day, day, int64_t{limit - 1}, int64_t{limit}},
                 [&](const Row& row) { out.push_back({row.Text(0), row.Int(1)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<int64_t> SummaryUniqueIPsFrom(Conn& conn, const std::string& day) {
  auto later = hasDaysAfter(conn, day);
  if (!later) return std::unexpected(later.error());
  if (*later) {
    return QueryInt(conn, "SELECT count(DISTINCT source_ip) FROM access_log_daily_ip_stats WHERE day >= ?", {day});
  }
  return QueryInt(conn, "SELECT count(*) FROM access_log_daily_ip_stats WHERE day = ?", {day});
}

Result<std::vector<AddressCount>> SummaryTopAddressesFrom(Conn& conn, const std::string& day, int limit) {
  limit = std::max(limit, 1);
  auto later = hasDaysAfter(conn, day);
  if (!later) return std::unexpected(later.error());
  if (!*later) return topOfDay(conn, day, limit);
  std::vector<AddressCount> out;
  auto r = Query(conn,
                 "SELECT source_ip, sum(total) AS n FROM access_log_daily_ip_stats WHERE day >= ? "
                 "GROUP BY source_ip ORDER BY n DESC, source_ip LIMIT ?",
                 {day, int64_t{limit}}, [&](const Row& row) { out.push_back({row.Text(0), row.Int(1)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

// Every address's figures over the records created at or after `since`: the
// daily groups of the UTC days after since's own day, and of since's day
// whichever side of `since` is the shorter one read from the records (from
// the index of address and time): the records after it, or the day's group
// less the records before it.
struct Period {
  Time since;
  std::string day;                     // since's UTC day
  std::vector<std::string> laterDays;  // the days after `day` that have records
};

using Groups = std::unordered_map<std::string, AddressGroup>;

Result<Groups> exactGroups(Conn& conn, const Period& p, const std::vector<std::string>& ips) {
  Groups out;
  if (ips.empty()) return out;
  const std::string ipList = ArrayLiteral(ips);
  auto add = [&](const Row& row) {
    AddressGroup& g = out[row.Text(0)];
    g.ip = row.Text(0);
    g.total += row.Int(1), g.allow += row.Int(2), g.block += row.Int(3);
    g.last_seen = std::max(g.last_seen, row.Text(4));
  };
  if (!p.laterDays.empty()) {
    auto r = Query(conn,
                   "SELECT source_ip, sum(total), sum(allow_count), sum(block_count), max(last_seen) "
                   "FROM access_log_daily_ip_stats WHERE day = ANY(?::text[]) AND source_ip = ANY(?::text[]) "
                   "GROUP BY source_ip",
                   {ArrayLiteral(p.laterDays), ipList}, add);
    if (!r) return std::unexpected(r.error());
  }
  const Time dayStart = std::chrono::floor<std::chrono::days>(p.since);
  const Time dayEnd = dayStart + std::chrono::days(1);
  auto records = [&](Time from, Time to, const std::function<void(const Row&)>& each) {
    return Query(conn,
                 "SELECT source_ip, count(*), count(*) FILTER (WHERE action = 'allow'), "
                 "count(*) FILTER (WHERE action = 'block'), max(created_at) FROM access_logs "
                 "WHERE source_ip = ANY(?::text[]) AND created_at >= ? AND created_at < ? AND " +
                     std::string(kIPv4Only) + " GROUP BY source_ip",
                 {ipList, FormatStored(from), FormatStored(to)}, each);
  };
  if (dayEnd - p.since <= std::chrono::hours(12)) {
    if (auto r = records(p.since, dayEnd, add); !r) return std::unexpected(r.error());
    return out;
  }
  Groups day;
  auto r = Query(conn,
                 "SELECT source_ip, total, allow_count, block_count, last_seen FROM access_log_daily_ip_stats "
                 "WHERE day = ? AND source_ip = ANY(?::text[])",
                 {p.day, ipList}, [&](const Row& row) {
                   day[row.Text(0)] = {row.Text(0), row.Int(1), row.Int(2), row.Int(3), row.Text(4)};
                 });
  if (!r) return std::unexpected(r.error());
  r = records(dayStart, p.since, [&](const Row& row) {
    AddressGroup& g = day[row.Text(0)];
    g.total -= row.Int(1), g.allow -= row.Int(2), g.block -= row.Int(3);
  });
  if (!r) return std::unexpected(r.error());
  // What is left of the day is at or after since, and so is its newest
  // record.
  for (auto& [ip, g] : day) {
    if (g.total <= 0) continue;
    AddressGroup& o = out[ip];
    o.ip = ip;
    o.total += g.total, o.allow += g.allow, o.block += g.block;
    o.last_seen = std::max(o.last_seen, g.last_seen);
  }
  return out;
}

}  // namespace

// The largest groups without adding up every address of the period: any
// `limit` addresses' exact totals give a bound the limit-th largest total
// reaches, and an address at or above that bound has at least its share of
// it (the bound over the number of days) on one of the days, counted by that
// day's group (since's own day counts no less than its part after since).
// So the candidates are the days' largest groups, read from the index by
// magnitude, and only they are added up.
Result<std::vector<AddressGroup>> SummaryAddressGroupsSince(Conn& conn, Time since, int limit) {
  limit = std::max(limit, 1);
  Period p{since, UTCDay(since), {}};
  auto later = daysAfter(conn, p.day);
  if (!later) return std::unexpected(later.error());
  p.laterDays = std::move(*later);
  std::vector<std::string> days = p.laterDays;
  days.push_back(p.day);

  // Seeds: each day's `limit` largest groups. Fewer than `limit` of them
  // means every day had fewer groups, so they are every address there is.
  std::unordered_set<std::string> seen;
  std::vector<std::string> seeds;
  for (const auto& day : days) {
    auto top = topOfDay(conn, day, limit);
    if (!top) return std::unexpected(top.error());
    for (auto& a : *top) {
      if (seen.insert(a.ip).second) seeds.push_back(a.ip);
    }
  }
  auto groups = exactGroups(conn, p, seeds);
  if (!groups) return std::unexpected(groups.error());

  if (seeds.size() >= size_t(limit)) {
    // With fewer than `limit` addresses after since among the seeds, the
    // limit-th largest total is 0 and any address with a record may belong.
    int64_t bound = 1;
    std::vector<int64_t> totals;
    for (const auto& [ip, g] : *groups) {
      if (g.total > 0) totals.push_back(g.total);
    }
    if (totals.size() >= size_t(limit)) {
      std::nth_element(totals.begin(), totals.begin() + (limit - 1), totals.end(), std::greater<>());
      bound = totals[limit - 1];
    }
    const int64_t share = (bound + int64_t(days.size()) - 1) / int64_t(days.size());
    std::vector<std::string> more;
    auto r = Query(conn,
                   "SELECT source_ip FROM access_log_daily_ip_stats WHERE day = ANY(?::text[]) AND magnitude >= ? "
                   "AND total >= ?",
                   {ArrayLiteral(days), int64_t{magnitude(share)}, share}, [&](const Row& row) {
                     std::string ip = row.Text(0);
                     if (seen.insert(ip).second) more.push_back(std::move(ip));
                   });
    if (!r) return std::unexpected(r.error());
    auto extra = exactGroups(conn, p, more);
    if (!extra) return std::unexpected(extra.error());
    groups->merge(*extra);
  }

  std::vector<AddressGroup> out;
  for (auto& [ip, g] : *groups) {
    if (g.total > 0) out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.total != b.total ? a.total > b.total : a.ip < b.ip;
  });
  if (out.size() > size_t(limit)) out.resize(limit);
  return out;
}

Result<std::vector<UserAgentCount>> SummaryTopUserAgents(Conn& conn, int limit) {
  std::vector<UserAgentCount> out;
  auto r = Query(conn,
                 "SELECT user_agent, total, last_seen FROM access_log_ua_stats ORDER BY total DESC, user_agent LIMIT ?",
                 {int64_t{limit}}, [&](const Row& row) { out.push_back({row.Text(0), row.Int(1), row.Text(2)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<RegionCount>> SummaryTopRegions(Conn& conn, int limit) {
  std::vector<RegionCount> out;
  auto r = Query(conn,
                 "SELECT country, province, city, district, total, last_seen FROM access_log_region_stats "
                 "ORDER BY total DESC, 1, 2, 3, 4 LIMIT ?",
                 {int64_t{limit}}, [&](const Row& row) {
                   out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4), row.Text(5)});
                 });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace qor::store::postgres
