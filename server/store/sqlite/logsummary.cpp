#include "server/store/sqlite/logsummary.h"

#include <algorithm>
#include <functional>
#include <array>
#include <bit>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pkg/common/json.h"

#include "server/database/summaries.h"

namespace qor::store::sqlite {

namespace {

struct Group {
  int64_t total = 0;
  std::string last_seen;

  void add(const std::string& created) {
    ++total;
    if (created > last_seen) last_seen = created;
  }
};

struct DailyGroup {
  int64_t total = 0, allow = 0, block = 0;
  std::string last_seen;
};

using Region = std::array<std::string, 4>;
using DayAddress = std::pair<std::string, std::string>;

// The texts of one record the summaries group by.
struct Record {
  std::string ip, action, ua, path, rule;
  Region region;
  std::string created;
  // The UTC date and hour of created_at, "2024-05-01" and "2024-05-01 08";
  // empty when created_at can't be read, and then the record has no daily
  // or hourly address group.
  std::string day, hour;
};

// What a set of records contributes to the summaries.
struct Delta {
  std::unordered_map<std::string, int64_t> actions;
  std::map<std::pair<std::string, std::string>, int64_t> hourly;
  std::map<DayAddress, DailyGroup> daily;
  std::map<DayAddress, DailyGroup> hourlyIPs;  // keyed by UTC hour and address
  // access_log_value_stats rows: kind, value.
  std::map<std::pair<std::string, std::string>, int64_t> values;
  std::unordered_map<std::string, Group> uas;
  std::map<Region, Group> regions;

  void add(Record r) {
    // The summaries describe what the displays count: IPv4 sources only.
    if (r.ip.find(':') != std::string::npos) return;
    ++actions[r.action];
    ++hourly[{r.created.substr(0, kHourPrefix), r.action}];
    ++values[{"ip", r.ip}];
    ++values[{"rule", std::move(r.rule)}];
    ++values[{"path", std::move(r.path)}];
    auto group = [&](DailyGroup& g) {
      ++g.total;
      g.allow += r.action == "allow";
      g.block += r.action == "block";
      if (r.created > g.last_seen) g.last_seen = r.created;
    };
    if (!r.day.empty()) group(daily[{r.day, r.ip}]);
    if (!r.hour.empty()) group(hourlyIPs[{r.hour, r.ip}]);
    if (!r.ua.empty() && r.ua != "-") uas[r.ua].add(r.created);
    if (!r.region[0].empty() && r.region[0] != "-") regions[std::move(r.region)].add(r.created);
  }
};

db::Result<void> exec(db::Conn& conn, const std::string& sql, const db::Params& params) {
  auto r = db::Exec(conn, sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs an UPDATE/UPSERT ... RETURNING total; the new total, nullopt when no
// row was touched.
db::Result<std::optional<int64_t>> returningTotal(db::Conn& conn, const std::string& sql,
                                                  const db::Params& params) {
  std::optional<int64_t> total;
  auto r = db::Query(conn, sql, params, [&](const db::Row& row) { total = row.Int(0); });
  if (!r) return std::unexpected(r.error());
  return total;
}

// The bit width of a positive total: the daily groups are indexed by it.
int64_t magnitude(int64_t total) { return total > 0 ? std::bit_width(static_cast<uint64_t>(total)) : 0; }

// Runs an INSERT/UPDATE of one daily group that returns its total and stored
// magnitude, and brings the magnitude up to date when the total crossed a
// power of two. The new total; nullopt when no row was touched.
db::Result<std::optional<int64_t>> changeDailyGroup(db::Conn& conn, const std::string& sql, const db::Params& params,
                                                    const DayAddress& key) {
  std::optional<std::pair<int64_t, int64_t>> changed;
  auto r = db::Query(conn, sql, params, [&](const db::Row& row) { changed = {row.Int(0), row.Int(1)}; });
  if (!r) return std::unexpected(r.error());
  if (!changed) return std::nullopt;
  auto [total, stored] = *changed;
  if (total > 0 && magnitude(total) != stored) {
    auto u = exec(conn, "UPDATE access_log_daily_ip_stats SET magnitude = ? WHERE day = ? AND source_ip = ?",
                  {magnitude(total), key.first, key.second});
    if (!u) return std::unexpected(u.error());
  }
  return total;
}

db::Result<void> addUniqueIPs(db::Conn& conn, int64_t change) {
  if (change == 0) return {};
  return exec(conn, "UPDATE access_log_counters SET value = value + ? WHERE name = 'unique_ips'", {change});
}

// Moves the largest id the summaries cover (see server/database/summaries.h)
// up to the newest of the rows the transaction stores.
db::Result<void> coverAdded(db::Conn& conn, uint64_t lastID) {
  return exec(conn, "UPDATE access_log_counters SET value = max(value, ?) WHERE name = 'last_id'",
              {static_cast<int64_t>(lastID)});
}

// Takes the server's own deletions into the changes the summaries account
// for: the schema's triggers count every deleted row in 'changes'.
db::Result<void> coverRemoved(db::Conn& conn, int64_t rows) {
  return exec(conn, "UPDATE access_log_counters SET value = value + ? WHERE name = 'changes_seen'", {rows});
}

db::Result<void> applyAdd(db::Conn& conn, const Delta& d) {
  for (const auto& [action, n] : d.actions) {
    auto r = exec(conn,
                  "INSERT INTO access_log_action_stats (action, total) VALUES (?, ?) "
                  "ON CONFLICT (action) DO UPDATE SET total = total + excluded.total",
                  {action, n});
    if (!r) return r;
  }
  for (const auto& [key, n] : d.hourly) {
    auto r = exec(conn,
                  "INSERT INTO access_log_hourly_stats (hour, action, total) VALUES (?, ?, ?) "
                  "ON CONFLICT (hour, action) DO UPDATE SET total = total + excluded.total",
                  {key.first, key.second, n});
    if (!r) return r;
  }
  std::map<std::string, int64_t> newGroups;
  for (const auto& [key, g] : d.daily) {
    auto total = changeDailyGroup(conn,
                                  "INSERT INTO access_log_daily_ip_stats "
                                  "(day, source_ip, total, allow_count, block_count, last_seen, magnitude) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?) "
                                  "ON CONFLICT (day, source_ip) DO UPDATE SET total = total + excluded.total, "
                                  "allow_count = allow_count + excluded.allow_count, "
                                  "block_count = block_count + excluded.block_count, "
                                  "last_seen = max(last_seen, excluded.last_seen) RETURNING total, magnitude",
                                  {key.first, key.second, g.total, g.allow, g.block, g.last_seen, magnitude(g.total)},
                                  key);
    if (!total) return std::unexpected(total.error());
    // An upsert always returns its row; the batch's own count alone means
    // the row is new.
    if (total->value_or(0) == g.total) ++newGroups[key.first];
  }
  for (const auto& [day, n] : newGroups) {
    auto r = exec(conn,
                  "INSERT INTO access_log_daily_stats (day, addresses) VALUES (?, ?) "
                  "ON CONFLICT (day) DO UPDATE SET addresses = addresses + excluded.addresses",
                  {day, n});
    if (!r) return r;
  }
  for (const auto& [key, g] : d.hourlyIPs) {
    auto r = exec(conn,
                  "INSERT INTO access_log_hourly_ip_stats (hour, source_ip, total, allow_count, block_count, last_seen) "
                  "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (hour, source_ip) DO UPDATE SET total = total + excluded.total, "
                  "allow_count = allow_count + excluded.allow_count, block_count = block_count + excluded.block_count, "
                  "last_seen = max(last_seen, excluded.last_seen)",
                  {key.first, key.second, g.total, g.allow, g.block, g.last_seen});
    if (!r) return r;
  }
  // An address whose row the batch creates is new to the history.
  int64_t fresh = 0;
  for (const auto& [key, n] : d.values) {
    auto total = returningTotal(conn,
                                "INSERT INTO access_log_value_stats (kind, value, total) VALUES (?, ?, ?) "
                                "ON CONFLICT (kind, value) DO UPDATE SET total = total + excluded.total RETURNING total",
                                {key.first, key.second, n});
    if (!total) return std::unexpected(total.error());
    if (key.first == "ip" && total->value_or(0) == n) ++fresh;
  }
  if (auto r = addUniqueIPs(conn, fresh); !r) return r;
  for (const auto& [ua, g] : d.uas) {
    auto r = exec(conn,
                  "INSERT INTO access_log_ua_stats (user_agent, total, last_seen) VALUES (?, ?, ?) "
                  "ON CONFLICT (user_agent) DO UPDATE SET total = total + excluded.total, "
                  "last_seen = max(last_seen, excluded.last_seen)",
                  {ua, g.total, g.last_seen});
    if (!r) return r;
  }
  for (const auto& [region, g] : d.regions) {
    auto r = exec(conn,
                  "INSERT INTO access_log_region_stats (country, province, city, district, total, last_seen) "
                  "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (country, province, city, district) DO UPDATE SET "
                  "total = total + excluded.total, last_seen = max(last_seen, excluded.last_seen)",
                  {region[0], region[1], region[2], region[3], g.total, g.last_seen});
    if (!r) return r;
  }
  return {};
}

// Lowers one group's total (or other count `column`) by n and drops the group
// when nothing is left.
// true when it was dropped.
db::Result<bool> subtract(db::Conn& conn, const std::string& table, const std::string& where,
                          db::Params params, int64_t n, const std::string& column = "total") {
  db::Params withN{n};
  withN.insert(withN.end(), params.begin(), params.end());
  auto total = returningTotal(
      conn, "UPDATE " + table + " SET " + column + " = " + column + " - ? WHERE " + where + " RETURNING " + column,
      withN);
  if (!total) return std::unexpected(total.error());
  if (!*total || **total > 0) return false;
  if (auto r = exec(conn, "DELETE FROM " + table + " WHERE " + where, params); !r) return std::unexpected(r.error());
  return true;
}

// The newest record of a group is never among those taken away (they are all
// older than every record that stays), so last_seen stays as it is. Runs after
// the records are deleted.
db::Result<void> applySubtract(db::Conn& conn, const Delta& d) {
  for (const auto& [action, n] : d.actions) {
    if (auto r = subtract(conn, "access_log_action_stats", "action = ?", {action}, n); !r) return std::unexpected(r.error());
  }
  for (const auto& [key, n] : d.hourly) {
    auto r = subtract(conn, "access_log_hourly_stats", "hour = ? AND action = ?", {key.first, key.second}, n);
    if (!r) return std::unexpected(r.error());
  }
  // An address is gone from the history when its row is.
  int64_t gone = 0;
  for (const auto& [key, n] : d.values) {
    auto dropped = subtract(conn, "access_log_value_stats", "kind = ? AND value = ?", {key.first, key.second}, n);
    if (!dropped) return std::unexpected(dropped.error());
    if (key.first == "ip" && *dropped) ++gone;
  }
  if (auto r = addUniqueIPs(conn, -gone); !r) return r;
  for (const auto& [key, g] : d.hourlyIPs) {
    auto total = returningTotal(conn,
                                "UPDATE access_log_hourly_ip_stats SET total = total - ?, allow_count = allow_count - ?, "
                                "block_count = block_count - ? WHERE hour = ? AND source_ip = ? RETURNING total",
                                {g.total, g.allow, g.block, key.first, key.second});
    if (!total) return std::unexpected(total.error());
    if (!*total || **total > 0) continue;
    auto r = exec(conn, "DELETE FROM access_log_hourly_ip_stats WHERE hour = ? AND source_ip = ?", {key.first, key.second});
    if (!r) return r;
  }
  std::map<std::string, int64_t> goneGroups;
  for (const auto& [key, g] : d.daily) {
    auto total = changeDailyGroup(conn,
                                  "UPDATE access_log_daily_ip_stats SET total = total - ?, "
                                  "allow_count = allow_count - ?, block_count = block_count - ? "
                                  "WHERE day = ? AND source_ip = ? RETURNING total, magnitude",
                                  {g.total, g.allow, g.block, key.first, key.second}, key);
    if (!total) return std::unexpected(total.error());
    if (!*total || **total > 0) continue;
    auto r = exec(conn, "DELETE FROM access_log_daily_ip_stats WHERE day = ? AND source_ip = ?", {key.first, key.second});
    if (!r) return r;
    ++goneGroups[key.first];
  }
  for (const auto& [day, n] : goneGroups) {
    if (auto r = subtract(conn, "access_log_daily_stats", "day = ?", {day}, n, "addresses"); !r) {
      return std::unexpected(r.error());
    }
  }
  for (const auto& [ua, g] : d.uas) {
    if (auto r = subtract(conn, "access_log_ua_stats", "user_agent = ?", {ua}, g.total); !r) {
      return std::unexpected(r.error());
    }
  }
  for (const auto& [region, g] : d.regions) {
    auto r = subtract(conn, "access_log_region_stats", "country = ? AND province = ? AND city = ? AND district = ?",
                      {region[0], region[1], region[2], region[3]}, g.total);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

db::Result<int64_t> countOr0(db::Conn& conn, const std::string& sql, const db::Params& params) {
  auto n = db::QueryInt(conn, sql, params);
  if (!n && n.error().not_found) return 0;
  return n;
}

}  // namespace

db::Result<void> OnLogsStored(db::Conn& conn, std::span<const std::span<const models::AccessLog>> batches) {
  Delta d;
  bool any = false;
  uint64_t lastID = 0;
  // A batch is stamped with one time; format each distinct time once.
  std::optional<Time> lastTime;
  std::string created, day, hour;
  for (auto rows : batches) {
    for (const auto& r : rows) {
      if (!lastTime || *lastTime != r.CreatedAt) {
        lastTime = r.CreatedAt;
        created = FormatStored(r.CreatedAt);
        day = UTCDay(r.CreatedAt);
        hour = UTCHour(r.CreatedAt);
      }
      any = true;
      lastID = std::max(lastID, r.ID);
      d.add({r.SourceIP, r.Action, r.UserAgent, r.Path, r.RuleName, {r.Country, r.Province, r.City, r.District},
             created, day, hour});
    }
  }
  if (!any) return {};
  if (auto r = coverAdded(conn, lastID); !r) return r;
  return applyAdd(conn, d);
}

db::Result<void> OnLogsStored(db::Conn& conn, std::span<const models::AccessLog> rows) {
  return OnLogsStored(conn, std::span(&rows, 1));
}

db::Result<void> DeleteLogsBefore(db::Conn& conn, const std::string& cutoff) {
  Delta d;
  auto r = db::Query(conn,
                     "SELECT source_ip, action, user_agent, path, rule_name, country, province, city, district, "
                     "created_at, coalesce(date(created_at), ''), coalesce(strftime('%Y-%m-%d %H', created_at), '') "
                     "FROM access_logs WHERE created_at < ? AND source_ip NOT LIKE '%:%'",
                     {cutoff}, [&](const db::Row& row) {
                       d.add({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                              {row.Text(5), row.Text(6), row.Text(7), row.Text(8)}, row.Text(9), row.Text(10),
                              row.Text(11)});
                     });
  if (!r) return r;
  auto del = db::Exec(conn, "DELETE FROM access_logs WHERE created_at < ?", {cutoff});
  if (!del) return std::unexpected(del.error());
  if (auto c = coverRemoved(conn, *del); !c) return c;
  return applySubtract(conn, d);
}

db::Result<void> DeleteAllLogs(db::Conn& conn) {
  if (auto r = db::TruncateAccessLogs(conn); !r) return r;
  for (const char* sql : {"DELETE FROM access_log_action_stats",
                          "DELETE FROM access_log_hourly_stats", "DELETE FROM access_log_ua_stats",
                          "DELETE FROM access_log_region_stats", "DELETE FROM access_log_daily_ip_stats",
                          "DELETE FROM access_log_daily_stats", "DELETE FROM access_log_hourly_ip_stats",
                          "DELETE FROM access_log_value_stats",
                          "UPDATE access_log_counters SET value = 0 WHERE name = 'unique_ips'"}) {
    if (auto r = exec(conn, sql, {}); !r) return r;
  }
  return {};
}

db::Result<LogTotals> StoredLogTotals(db::Conn& conn) {
  LogTotals t;
  auto r = db::Query(conn, "SELECT action, total FROM access_log_action_stats", {}, [&](const db::Row& row) {
    int64_t n = row.Int(1);
    t.total += n;
    std::string action = row.Text(0);
    if (action == "allow") t.allow = n;
    if (action == "block") t.block = n;
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

db::Result<int64_t> StoredActionCount(db::Conn& conn, const std::string& action) {
  return countOr0(conn, "SELECT total FROM access_log_action_stats WHERE action = ?", {action});
}

db::Result<int64_t> StoredUniqueIPs(db::Conn& conn) {
  return countOr0(conn, "SELECT value FROM access_log_counters WHERE name = 'unique_ips'", {});
}

namespace {

// Above every text that starts with the hour prefix.
std::string hourEnd(const std::string& hour) { return hour + "\xFF"; }

// Whether a record of any source has a created_at text meeting `cond`.
db::Result<bool> anyRecord(db::Conn& conn, const std::string& cond, const db::Params& params) {
  auto n = db::QueryInt(conn, "SELECT EXISTS (SELECT 1 FROM access_logs WHERE " + cond + ")", params);
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

// Whether the hour `from` falls in has records before it; when not, the
// whole hour is at or after `from` and its summary counts.
db::Result<bool> splitsHourFrom(db::Conn& conn, const std::string& from) {
  return anyRecord(conn, "created_at >= ? AND created_at < ?", {from.substr(0, kHourPrefix), from});
}

// The same for records after `to` in its hour.
db::Result<bool> splitsHourTo(db::Conn& conn, const std::string& to) {
  return anyRecord(conn, "created_at > ? AND created_at < ?", {to, hourEnd(to.substr(0, kHourPrefix))});
}

}  // namespace

// A record whose hour prefix lies strictly between those of the bounds lies
// between the bounds (a text with a greater prefix is greater), so whole
// hours come from the hourly summary. So does a bound's own hour when none of
// its records lies beyond the bound (the usual case: bounds on the hour);
// otherwise its records are compared with the bound itself.
db::Result<LogCounts> CountLogsBetween(db::Conn& conn, const std::optional<std::string>& from,
                                       const std::optional<std::string>& to, const std::optional<std::string>& action) {
  LogCounts c;
  if (from && to && *from > *to) return c;
  std::optional<std::string> fromHour, toHour;
  bool fromSplit = false, toSplit = false;
  if (from) {
    fromHour = from->substr(0, kHourPrefix);
    auto split = splitsHourFrom(conn, *from);
    if (!split) return std::unexpected(split.error());
    fromSplit = *split;
  }
  if (to) {
    toHour = to->substr(0, kHourPrefix);
    auto split = splitsHourTo(conn, *to);
    if (!split) return std::unexpected(split.error());
    toSplit = *split;
  }

  std::string actionCond = action ? " AND action = ?" : "";
  auto withAction = [&](db::Params params) {
    if (action) params.push_back(*action);
    return params;
  };
  // Both counts in one pass over each source.
  auto add = [&](const db::Row& row) {
    c.total += row.Int(0);
    c.block += row.Int(1);
  };
  auto records = [&](const std::string& lo, const std::string& hi) {
    return db::Query(conn,
                     "SELECT count(*), coalesce(sum(action = 'block'), 0) FROM access_logs "
                     "WHERE created_at >= ? AND created_at <= ? AND source_ip NOT LIKE '%:%'" + actionCond,
                     withAction({lo, hi}), add);
  };

  if (fromHour && toHour && *fromHour == *toHour && (fromSplit || toSplit)) {
    if (auto r = records(*from, *to); !r) return std::unexpected(r.error());
    return c;
  }

  std::string where = "1";
  db::Params params;
  if (fromHour) where += fromSplit ? " AND hour > ?" : " AND hour >= ?", params.push_back(*fromHour);
  if (toHour) where += toSplit ? " AND hour < ?" : " AND hour <= ?", params.push_back(*toHour);
  auto r = db::Query(conn,
                     "SELECT coalesce(sum(total), 0), coalesce(sum(CASE WHEN action = 'block' THEN total END), 0) "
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

db::Result<LogCounts> CountLogsSince(db::Conn& conn, const std::string& from) {
  return CountLogsBetween(conn, from, std::nullopt, std::nullopt);
}

std::string UTCDay(Time t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string UTCHour(Time t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  return fmt::format("{} {:02}", UTCDay(t), std::chrono::floor<std::chrono::hours>(t - day).count());
}

namespace {

// Whether records dated after `day` exist: only when the clock was set back.
// Without them a day's summary rows answer for "that day and later" alone.
db::Result<bool> hasDaysAfter(db::Conn& conn, const std::string& day) {
  auto n = db::QueryInt(conn, "SELECT EXISTS (SELECT 1 FROM access_log_daily_stats WHERE day > ?)", {day});
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

}  // namespace

namespace {

// The `limit` largest groups of one UTC day, largest first. The largest
// groups have the largest magnitudes: every group of the top `limit` has at
// least the magnitude of the limit-th largest one, so only the groups from
// that magnitude up are read, from the index.
db::Result<std::vector<AddressCount>> topOfDay(db::Conn& conn, const std::string& day, int limit) {
  std::vector<AddressCount> out;
  auto r = db::Query(conn,
                     "SELECT source_ip, total FROM access_log_daily_ip_stats WHERE day = ? AND magnitude >= "
                     "coalesce((SELECT magnitude FROM access_log_daily_ip_stats WHERE day = ? "
                     "ORDER BY magnitude DESC LIMIT 1 OFFSET ?), 0) ORDER BY total DESC LIMIT ?",
                     {day, day, int64_t{limit - 1}, int64_t{limit}},
                     [&](const db::Row& row) { out.push_back({row.Text(0), row.Int(1)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

db::Result<std::vector<AddressCount>> TopAddressesFrom(db::Conn& conn, const std::string& day, int limit) {
  auto later = hasDaysAfter(conn, day);
  if (!later) return std::unexpected(later.error());
  if (!*later) return topOfDay(conn, day, limit);
  std::vector<AddressCount> out;
  auto r = db::Query(conn,
                     "SELECT source_ip, sum(total) AS n FROM access_log_daily_ip_stats WHERE day >= ? "
                     "GROUP BY source_ip ORDER BY n DESC LIMIT ?",
                     {day, int64_t{limit}}, [&](const db::Row& row) { out.push_back({row.Text(0), row.Int(1)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

db::Result<int64_t> UniqueIPsFrom(db::Conn& conn, const std::string& day) {
  auto later = hasDaysAfter(conn, day);
  if (!later) return std::unexpected(later.error());
  if (*later) {
    return db::QueryInt(conn, "SELECT count(DISTINCT source_ip) FROM access_log_daily_ip_stats WHERE day >= ?",
                        {day});
  }
  return countOr0(conn, "SELECT addresses FROM access_log_daily_stats WHERE day = ?", {day});
}

namespace {

// Every address's figures over the records created at or after `since`: the
// daily groups of the UTC days after since's own day; of since's own day the
// hourly groups of the UTC hours after since's hour; and of since's hour
// whichever side of `since` is the shorter one read from the records
// (through the index that starts with the address, so only those
// addresses' records are read): the records after it, or the hour's group
// less the records before it.
struct Period {
  Time since;
  std::string day;                     // since's UTC day
  std::vector<std::string> laterDays;  // the days after `day` that have records, oldest first
};

db::Result<std::unordered_map<std::string, AddressGroup>> exactGroups(db::Conn& conn, const Period& p,
                                                                      const std::vector<std::string>& ips) {
  std::unordered_map<std::string, AddressGroup> out;
  if (ips.empty()) return out;
  using std::chrono::hours;
  const Time hourStart = std::chrono::floor<hours>(p.since);
  const Time nextDay = std::chrono::floor<std::chrono::days>(p.since) + std::chrono::days(1);
  Json ipList = Json::array(), dayList = Json::array(), hourList = Json::array();
  for (const auto& ip : ips) ipList.push_back(ip);
  for (const auto& d : p.laterDays) dayList.push_back(d);
  for (Time h = hourStart + hours(1); h < nextDay; h += hours(1)) hourList.push_back(UTCHour(h));
  const std::string ipsJSON = Dump(ipList);
  auto add = [&](const db::Row& row) {
    AddressGroup& g = out[row.Text(0)];
    g.ip = row.Text(0);
    g.total += row.Int(1), g.allow += row.Int(2), g.block += row.Int(3);
    g.last_seen = std::max(g.last_seen, row.Text(4));
  };
  for (auto [table, key, list] : {std::tuple{"access_log_daily_ip_stats", "day", &dayList},
                                  std::tuple{"access_log_hourly_ip_stats", "hour", &hourList}}) {
    if (list->empty()) continue;
    auto r = db::Query(conn,
                       std::string("SELECT source_ip, sum(total), sum(allow_count), sum(block_count), max(last_seen) "
                                   "FROM ") + table + " WHERE " + key + " IN (SELECT value FROM json_each(?)) "
                                   "AND source_ip IN (SELECT value FROM json_each(?)) GROUP BY source_ip",
                       {Dump(*list), ipsJSON}, add);
    if (!r) return std::unexpected(r.error());
  }
  auto records = [&](Time from, Time to, const std::function<void(const db::Row&)>& each) {
    return db::Query(conn,
                     "SELECT source_ip, count(*), coalesce(sum(action = 'allow'), 0), "
                     "coalesce(sum(action = 'block'), 0), max(created_at) FROM access_logs "
                     "INDEXED BY idx_access_logs_source_ip_created_at "
                     "WHERE source_ip IN (SELECT value FROM json_each(?)) AND created_at >= ? AND created_at < ? "
                     "AND source_ip NOT LIKE '%:%' GROUP BY source_ip",
                     {ipsJSON, FormatStored(from), FormatStored(to)}, each);
  };
  if (p.since - hourStart >= std::chrono::minutes(30)) {
    if (auto r = records(p.since, hourStart + hours(1), add); !r) return std::unexpected(r.error());
    return out;
  }
  std::unordered_map<std::string, AddressGroup> hour;
  auto r = db::Query(conn,
                     "SELECT source_ip, total, allow_count, block_count, last_seen FROM access_log_hourly_ip_stats "
                     "WHERE hour = ? AND source_ip IN (SELECT value FROM json_each(?))",
                     {UTCHour(p.since), ipsJSON}, [&](const db::Row& row) {
                       hour[row.Text(0)] = {row.Text(0), row.Int(1), row.Int(2), row.Int(3), row.Text(4)};
                     });
  if (!r) return std::unexpected(r.error());
  r = records(hourStart, p.since, [&](const db::Row& row) {
    AddressGroup& g = hour[row.Text(0)];
    g.total -= row.Int(1), g.allow -= row.Int(2), g.block -= row.Int(3);
  });
  if (!r) return std::unexpected(r.error());
  // What is left of the hour is at or after since, and so is its newest
  // record.
  for (auto& [ip, g] : hour) {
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
db::Result<std::vector<AddressGroup>> AddressGroupsSince(db::Conn& conn, Time since, int limit) {
  Period p{since, UTCDay(since), {}};
  auto r = db::Query(conn, "SELECT day FROM access_log_daily_stats WHERE day > ? ORDER BY day", {p.day},
                     [&](const db::Row& row) { p.laterDays.push_back(row.Text(0)); });
  if (!r) return std::unexpected(r.error());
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
    std::vector<int64_t> totals;
    for (const auto& [ip, g] : *groups) totals.push_back(g.total);
    std::nth_element(totals.begin(), totals.begin() + (limit - 1), totals.end(), std::greater<>());
    const int64_t bound = totals[limit - 1];
    const int64_t share = (bound + int64_t(days.size()) - 1) / int64_t(days.size());
    std::vector<std::string> more;
    for (const auto& day : days) {
      auto q = db::Query(conn,
                         "SELECT source_ip FROM access_log_daily_ip_stats WHERE day = ? AND magnitude >= ? "
                         "AND total >= ?",
                         {day, magnitude(share), share}, [&](const db::Row& row) {
                           std::string ip = row.Text(0);
                           if (seen.insert(ip).second) more.push_back(std::move(ip));
                         });
      if (!q) return std::unexpected(q.error());
    }
    auto extra = exactGroups(conn, p, more);
    if (!extra) return std::unexpected(extra.error());
    groups->merge(*extra);
  }

  std::vector<AddressGroup> out;
  for (auto& [ip, g] : *groups) {
    if (g.total > 0) out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.total > b.total; });
  if (out.size() > size_t(limit)) out.resize(limit);
  return out;
}

}  // namespace qor::store::sqlite
