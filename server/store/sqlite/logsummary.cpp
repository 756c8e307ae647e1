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

#include "server/store/sqlite/summaries.h"

namespace qor::store::sqlite {

namespace {

// Maps keyed by text and looked up by a view of it: a key is copied only when
// it is new.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

template <class V>
V& at(TextMap<V>& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), V{}).first;
  return it->second;
}

struct Group {
  int64_t total = 0;
  std::string last_seen;

  void add(std::string_view created) {
    ++total;
    if (created > last_seen) last_seen = created;
  }
};

struct DailyGroup {
  int64_t total = 0, allow = 0, block = 0;
  std::string last_seen;

  void add(std::string_view action, std::string_view created) {
    ++total;
    allow += action == "allow";
    block += action == "block";
    if (created > last_seen) last_seen = created;
  }
};

using Region = std::array<std::string, 4>;

// Orders regions and views of them alike.
struct RegionLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// The texts of one record the summaries group by, viewed in the caller's
// record.
struct Record {
  std::string_view ip, action, ua, path, rule;
  std::array<std::string_view, 4> region;
  std::string_view created;
  // The UTC date and hour of created_at, "2024-05-01" and "2024-05-01 08";
  // empty when created_at can't be read, and then the record has no daily
  // or hourly address group.
  std::string_view day, hour;
};

// What a set of records contributes to the summaries. The address groups are
// keyed by UTC day (or hour), then address: the records of one transaction
// usually fall in one day and hour.
struct Delta {
  TextMap<int64_t> actions;
  TextMap<TextMap<int64_t>> hourly;  // hour prefix, then action
  TextMap<TextMap<DailyGroup>> daily;
  TextMap<TextMap<DailyGroup>> hourlyIPs;
  // access_log_value_stats rows of the kinds "ip", "path" and "rule".
  TextMap<int64_t> ips, paths, rules;
  TextMap<Group> uas;
  std::map<Region, Group, RegionLess> regions;

  void add(const Record& r) {
    // The summaries describe what the displays count: IPv4 sources only.
    if (r.ip.find(':') != std::string_view::npos) return;
    ++at(actions, r.action);
    ++at(at(hourly, r.created.substr(0, kHourPrefix)), r.action);
    ++at(ips, r.ip);
    ++at(rules, r.rule);
    ++at(paths, r.path);
    if (!r.day.empty()) at(at(daily, r.day), r.ip).add(r.action, r.created);
    if (!r.hour.empty()) at(at(hourlyIPs, r.hour), r.ip).add(r.action, r.created);
    if (!r.ua.empty() && r.ua != "-") at(uas, r.ua).add(r.created);
    if (!r.region[0].empty() && r.region[0] != "-") {
      auto it = regions.find(r.region);
      if (it == regions.end()) {
        Region key;
        std::copy(r.region.begin(), r.region.end(), key.begin());
        it = regions.emplace(std::move(key), Group{}).first;
      }
      it->second.add(r.created);
    }
  }
};

// The group of `key` within `outer`, null when there is none.
template <class V>
const V* find(const TextMap<TextMap<V>>& m, std::string_view outer, std::string_view key) {
  auto o = m.find(outer);
  if (o == m.end()) return nullptr;
  auto it = o->second.find(key);
  return it == o->second.end() ? nullptr : &it->second;
}

db::Result<void> exec(db::Conn& conn, const std::string& sql, const db::Params& params) {
  auto r = db::Exec(conn, sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The bit width of a positive total: the daily groups are indexed by it.
int64_t magnitude(int64_t total) { return total > 0 ? std::bit_width(static_cast<uint64_t>(total)) : 0; }

db::Result<void> addUniqueIPs(db::Conn& conn, int64_t change) {
  if (change == 0) return {};
  return exec(conn, "UPDATE access_log_counters SET value = value + ? WHERE name = 'unique_ips'", {change});
}

// Moves the largest id the summaries cover (see server/store/sqlite/summaries.h)
// up to the newest of the rows the transaction stores, [firstID, lastID].
// Records someone else wrote since the summaries' last move (the sqlite3
// shell beside the running server) have the ids in between: they are merged
// in first, or moving the mark past them would hide them for good.
db::Result<void> coverAdded(db::Conn& conn, uint64_t firstID, uint64_t lastID) {
  auto covered = db::QueryInt(conn, "SELECT value FROM access_log_counters WHERE name = 'last_id'");
  if (!covered && !covered.error().not_found) return std::unexpected(covered.error());
  if (covered && *covered + 1 < static_cast<int64_t>(firstID)) {
    if (auto r = db::AddToSummaries(conn, *covered, static_cast<int64_t>(firstID) - 1); !r) return r;
  }
  return exec(conn, "UPDATE access_log_counters SET value = max(value, ?) WHERE name = 'last_id'",
              {static_cast<int64_t>(lastID)});
}

// Takes the server's own deletions into the changes the summaries account
// for: the schema's triggers count every deleted row in 'changes'.
db::Result<void> coverRemoved(db::Conn& conn, int64_t rows) {
  return exec(conn, "UPDATE access_log_counters SET value = value + ? WHERE name = 'changes_seen'", {rows});
}

// The most rows one set-based statement carries.
constexpr size_t kMaxRows = 128;

// Runs `head`, the rows of `values` (`width` values each, flat) as a VALUES
// list, then `tail`, in as few statements as it takes. Each statement carries
// a power of two rows, at most kMaxRows, so that a statement has at most
// eight texts, each prepared once per connection. `onRow` sees every row the
// statements return.
db::Result<void> forRows(db::Conn& conn, std::string_view head, std::string_view tail, size_t width,
                         std::span<const db::Value> values,
                         const std::function<void(const db::Row&)>& onRow = nullptr) {
  const size_t rows = values.size() / width;
  for (size_t at = 0; at < rows;) {
    const size_t n = std::min(kMaxRows, std::bit_floor(rows - at));
    std::string sql(head);
    sql += " VALUES ";
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ", (?" : "(?";
      for (size_t k = 1; k < width; ++k) sql += ", ?";
      sql += ')';
    }
    sql += ' ';
    sql += tail;
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    // `values` outlive the statement, which goes back to the cache unbound.
    if (auto b = st->Bind(values.subspan(at * width, n * width), true); !b) return b;
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (onRow) onRow(st->row());
    }
    at += n;
  }
  return {};
}

// Daily groups whose total crossed a power of two: rows of day, address and
// the new magnitude.
db::Result<void> moveMagnitudes(db::Conn& conn, const db::Params& moved) {
  return forRows(conn, "UPDATE access_log_daily_ip_stats SET magnitude = m.column3 FROM (",
                 ") AS m WHERE day = m.column1 AND source_ip = m.column2", 3, moved);
}

// The rows of the daily (or hourly) address groups: key, address, total,
// allow and block counts, last seen.
db::Params addressRows(const TextMap<TextMap<DailyGroup>>& groups, bool withMagnitude) {
  db::Params rows;
  for (const auto& [key, byIP] : groups) {
    for (const auto& [ip, g] : byIP) {
      rows.insert(rows.end(), {key, ip, g.total, g.allow, g.block, g.last_seen});
      if (withMagnitude) rows.push_back(magnitude(g.total));
    }
  }
  return rows;
}

// Adds the daily groups. A group the delta creates counts in its day's
// number of addresses. A group's magnitude is worked out again only when its
// total reaches the next power of two (only then its index entry changes).
db::Result<void> addDaily(db::Conn& conn, const Delta& d) {
  static const std::string kUpsert =
      "ON CONFLICT (day, source_ip) DO UPDATE SET total = total + excluded.total, "
      "allow_count = allow_count + excluded.allow_count, block_count = block_count + excluded.block_count, "
      "last_seen = max(last_seen, excluded.last_seen), "
      "magnitude = CASE WHEN total + excluded.total < (1 << magnitude) THEN magnitude ELSE " +
      db::MagnitudeOf("total + excluded.total") + " END RETURNING day, source_ip, total";
  std::map<std::string, int64_t> newGroups;
  auto r = forRows(conn,
                   "INSERT INTO access_log_daily_ip_stats "
                   "(day, source_ip, total, allow_count, block_count, last_seen, magnitude)",
                   kUpsert, 7, addressRows(d.daily, true), [&](const db::Row& row) {
                     // The delta's own count alone means the row is new.
                     std::string day = row.Text(0);
                     const DailyGroup* g = find(d.daily, day, row.Text(1));
                     if (g && g->total == row.Int(2)) ++newGroups[std::move(day)];
                   });
  if (!r) return r;
  db::Params days;
  for (const auto& [day, n] : newGroups) days.insert(days.end(), {day, n});
  return forRows(conn, "INSERT INTO access_log_daily_stats (day, addresses)",
                 "ON CONFLICT (day) DO UPDATE SET addresses = addresses + excluded.addresses", 2, days);
}

// access_log_value_stats rows: kind, value, count.
db::Params valueRows(const Delta& d) {
  db::Params rows;
  for (auto [kind, values] : {std::pair{"ip", &d.ips}, std::pair{"path", &d.paths}, std::pair{"rule", &d.rules}}) {
    for (const auto& [value, n] : *values) rows.insert(rows.end(), {kind, value, n});
  }
  return rows;
}

// One statement per summary table (more only past kMaxRows groups), each
// upsert carrying all of the delta's groups of that table.
db::Result<void> applyAdd(db::Conn& conn, const Delta& d) {
  db::Params rows;
  for (const auto& [action, n] : d.actions) rows.insert(rows.end(), {action, n});
  if (auto r = forRows(conn, "INSERT INTO access_log_action_stats (action, total)",
                       "ON CONFLICT (action) DO UPDATE SET total = total + excluded.total", 2, rows);
      !r) {
    return r;
  }
  rows.clear();
  for (const auto& [hour, byAction] : d.hourly) {
    for (const auto& [action, n] : byAction) rows.insert(rows.end(), {hour, action, n});
  }
  if (auto r = forRows(conn, "INSERT INTO access_log_hourly_stats (hour, action, total)",
                       "ON CONFLICT (hour, action) DO UPDATE SET total = total + excluded.total", 3, rows);
      !r) {
    return r;
  }
  if (auto r = addDaily(conn, d); !r) return r;
  if (auto r = forRows(conn,
                       "INSERT INTO access_log_hourly_ip_stats "
                       "(hour, source_ip, total, allow_count, block_count, last_seen)",
                       "ON CONFLICT (hour, source_ip) DO UPDATE SET total = total + excluded.total, "
                       "allow_count = allow_count + excluded.allow_count, "
                       "block_count = block_count + excluded.block_count, "
                       "last_seen = max(last_seen, excluded.last_seen)",
                       6, addressRows(d.hourlyIPs, false));
      !r) {
    return r;
  }
  // An address whose row the delta creates is new to the history.
  int64_t fresh = 0;
  auto r = forRows(conn, "INSERT INTO access_log_value_stats (kind, value, total)",
                   "ON CONFLICT (kind, value) DO UPDATE SET total = total + excluded.total "
                   "RETURNING kind, value, total",
                   3, valueRows(d), [&](const db::Row& row) {
                     if (row.Text(0) != "ip") return;
                     auto it = d.ips.find(row.Text(1));
                     if (it != d.ips.end() && it->second == row.Int(2)) ++fresh;
                   });
  if (!r) return r;
  if (r = addUniqueIPs(conn, fresh); !r) return r;
  rows.clear();
  for (const auto& [ua, g] : d.uas) rows.insert(rows.end(), {ua, g.total, g.last_seen});
  r = forRows(conn, "INSERT INTO access_log_ua_stats (user_agent, total, last_seen)",
              "ON CONFLICT (user_agent) DO UPDATE SET total = total + excluded.total, "
              "last_seen = max(last_seen, excluded.last_seen)",
              3, rows);
  if (!r) return r;
  rows.clear();
  for (const auto& [region, g] : d.regions) {
    rows.insert(rows.end(), {region[0], region[1], region[2], region[3], g.total, g.last_seen});
  }
  return forRows(conn, "INSERT INTO access_log_region_stats (country, province, city, district, total, last_seen)",
                 "ON CONFLICT (country, province, city, district) DO UPDATE SET "
                 "total = total + excluded.total, last_seen = max(last_seen, excluded.last_seen)",
                 6, rows);
}

// Takes counts away from the groups of one summary table and drops the groups
// left with nothing. `rows` hold the key columns `keys`, then the amounts
// taken from the count columns `counts`; the first count decides whether a
// group stays. `changed` sees the rows `returning` names of every group
// changed, `dropped` the key columns of every group dropped.
struct Subtraction {
  const char* table;
  std::vector<std::string> keys, counts;
  std::string returning;  // columns the UPDATE returns, or none
};

db::Result<void> subtractRows(db::Conn& conn, const Subtraction& s, const db::Params& rows,
                              const std::function<void(const db::Row&)>& changed,
                              const std::function<void(const db::Row&)>& dropped) {
  const size_t width = s.keys.size() + s.counts.size();
  std::string set, match, keyList;
  for (size_t i = 0; i < s.counts.size(); ++i) {
    set += fmt::format("{}{} = {} - v.column{}", i ? ", " : "", s.counts[i], s.counts[i], s.keys.size() + i + 1);
  }
  for (size_t i = 0; i < s.keys.size(); ++i) {
    match += fmt::format("{}{} = v.column{}", i ? " AND " : "", s.keys[i], i + 1);
    keyList += (i ? ", " : "") + s.keys[i];
  }
  auto r = forRows(conn, fmt::format("UPDATE {} SET {} FROM (", s.table, set),
                   fmt::format(") AS v WHERE {}{}", match, s.returning.empty() ? "" : " RETURNING " + s.returning),
                   width, rows, changed);
  if (!r) return r;
  db::Params keys;
  keys.reserve(rows.size() / width * s.keys.size());
  for (size_t at = 0; at < rows.size(); at += width) {
    keys.insert(keys.end(), rows.begin() + at, rows.begin() + at + s.keys.size());
  }
  // A row value IN a VALUES list scans the table; IN a SELECT of it seeks
  // the primary key.
  std::string columns;
  for (size_t i = 0; i < s.keys.size(); ++i) columns += fmt::format("{}column{}", i ? ", " : "", i + 1);
  return forRows(conn, fmt::format("DELETE FROM {} WHERE ({}) IN (SELECT {} FROM (", s.table, keyList, columns),
                 fmt::format(")) AND {} <= 0 RETURNING {}", s.counts[0], keyList), s.keys.size(), keys, dropped);
}

db::Result<void> subtractRows(db::Conn& conn, const Subtraction& s, const db::Params& rows,
                              const std::function<void(const db::Row&)>& dropped = nullptr) {
  return subtractRows(conn, s, rows, nullptr, dropped);
}

// The newest record of a group is never among those taken away (they are all
// older than every record that stays), so last_seen stays as it is. Runs after
// the records are deleted.
db::Result<void> applySubtract(db::Conn& conn, const Delta& d) {
  db::Params rows;
  for (const auto& [action, n] : d.actions) rows.insert(rows.end(), {action, n});
  if (auto r = subtractRows(conn, {"access_log_action_stats", {"action"}, {"total"}, ""}, rows); !r) return r;
  rows.clear();
  for (const auto& [hour, byAction] : d.hourly) {
    for (const auto& [action, n] : byAction) rows.insert(rows.end(), {hour, action, n});
  }
  if (auto r = subtractRows(conn, {"access_log_hourly_stats", {"hour", "action"}, {"total"}, ""}, rows); !r) return r;
  // An address is gone from the history when its row is.
  int64_t gone = 0;
  auto r = subtractRows(conn, {"access_log_value_stats", {"kind", "value"}, {"total"}, ""}, valueRows(d),
                        [&](const db::Row& row) { gone += row.Text(0) == "ip"; });
  if (!r) return r;
  if (r = addUniqueIPs(conn, -gone); !r) return r;
  const std::vector<std::string> addressCounts{"total", "allow_count", "block_count"};
  auto countRows = [](const TextMap<TextMap<DailyGroup>>& groups) {
    db::Params rows;
    for (const auto& [key, byIP] : groups) {
      for (const auto& [ip, g] : byIP) rows.insert(rows.end(), {key, ip, g.total, g.allow, g.block});
    }
    return rows;
  };
  r = subtractRows(conn, {"access_log_hourly_ip_stats", {"hour", "source_ip"}, addressCounts, ""},
                   countRows(d.hourlyIPs));
  if (!r) return r;
  rows = countRows(d.daily);
  std::map<std::string, int64_t> goneGroups;
  db::Params moved;
  r = subtractRows(
      conn, {"access_log_daily_ip_stats", {"day", "source_ip"}, addressCounts, "day, source_ip, total, magnitude"},
      rows,
      [&](const db::Row& row) {
        const int64_t total = row.Int(2);
        if (total > 0 && magnitude(total) != row.Int(3)) {
          moved.insert(moved.end(), {row.Text(0), row.Text(1), magnitude(total)});
        }
      },
      [&](const db::Row& row) { ++goneGroups[row.Text(0)]; });
  if (!r) return r;
  if (r = moveMagnitudes(conn, moved); !r) return r;
  rows.clear();
  for (const auto& [day, n] : goneGroups) rows.insert(rows.end(), {day, n});
  if (r = subtractRows(conn, {"access_log_daily_stats", {"day"}, {"addresses"}, ""}, rows); !r) return r;
  rows.clear();
  for (const auto& [ua, g] : d.uas) rows.insert(rows.end(), {ua, g.total});
  if (r = subtractRows(conn, {"access_log_ua_stats", {"user_agent"}, {"total"}, ""}, rows); !r) return r;
  rows.clear();
  for (const auto& [region, g] : d.regions) {
    rows.insert(rows.end(), {region[0], region[1], region[2], region[3], g.total});
  }
  return subtractRows(conn, {"access_log_region_stats", {"country", "province", "city", "district"}, {"total"}, ""},
                      rows);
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
  uint64_t firstID = UINT64_MAX, lastID = 0;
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
      firstID = std::min(firstID, r.ID);
      lastID = std::max(lastID, r.ID);
      d.add({r.SourceIP, r.Action, r.UserAgent, r.Path, r.RuleName, {r.Country, r.Province, r.City, r.District},
             created, day, hour});
    }
  }
  if (!any) return {};
  if (auto r = coverAdded(conn, firstID, lastID); !r) return r;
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
// (from the index of address, time and action alone, so only those
// addresses' entries are read and never the rows): the records after it,
// or the hour's group less the records before it.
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
                     "INDEXED BY idx_access_logs_source_ip_created_at_id_action "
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
    // With fewer than `limit` of the seeds after since, the limit-th largest
    // total is 0 and any address with a record may belong.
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
