#include "server/store/sqlite/searchindex.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "pkg/common/logging.h"

namespace qor::db {

namespace {

// The layout of the index, kept as "search_layout" in access_log_counters.
// An index of any other layout is dropped and made again from the records.
constexpr int64_t kLayout = 8;

// The largest id the index covers, in access_log_counters.
constexpr const char* kMarkName = "search_indexed_to";
const std::string kMark = std::string("(SELECT value FROM access_log_counters WHERE name = '") + kMarkName + "')";

// Whether the index covers a trigger's row.
std::string covered(const std::string& row) { return row + ".id <= " + kMark; }

// The IPv4 condition of every listing, on a trigger's row.
std::string ipv4(const std::string& row) { return row + ".source_ip NOT LIKE '%:%'"; }

// The index's text for a value kept in the terms table: its id written as
// three characters (see TermToken), so a single trigram that no other id
// shares.
std::string token(const char* kind, const std::string& value) {
  return std::string("(SELECT char(") + std::to_string(kTermBase) + " + id / " +
         std::to_string(kTermDigits * kTermDigits) + " % " + std::to_string(kTermDigits) + ", " +
         std::to_string(kTermBase) + " + id / " + std::to_string(kTermDigits) + " % " + std::to_string(kTermDigits) +
         ", " + std::to_string(kTermBase) + " + id % " + std::to_string(kTermDigits) +
         ") FROM access_log_search_terms WHERE kind = '" + kind + "' AND value = " + value + ")";
}

// The index columns of one record; `row` names it (NEW, OLD, or a table).
std::string indexed(const std::string& row) {
  return "lower(" + row + ".source_ip), lower(" + row + ".path), " + token("ua", row + ".user_agent") + ", " +
         token("rule", row + ".rule_name") + ", " + token("country", row + ".country");
}

constexpr const char* kColumns = "source_ip, path, user_agent, rule_name, country";

// The id of a value's row in the terms table, 0 for NULL.
std::string termId(const char* kind, const std::string& value) {
  return std::string("coalesce((SELECT id FROM access_log_search_terms WHERE kind = '") + kind +
         "' AND value = " + value + "), 0)";
}

std::string comboOf(const std::string& row) {
  return termId("ua", row + ".user_agent") + ", " + termId("rule", row + ".rule_name") + ", " +
         termId("country", row + ".country");
}

constexpr const char* kAddToCombo =
    " ON CONFLICT (ua, rule, country) DO UPDATE SET total = total + excluded.total;";

// Counts one record in (`sign` 1) or out (-1) of its combination.
std::string countCombo(const std::string& row, const char* sign, const std::string& also = "") {
  return "INSERT INTO access_log_search_combos (ua, rule, country, total) SELECT " + comboOf(row) + ", " + sign +
         " WHERE " + ipv4(row) + (also.empty() ? "" : " AND " + also) + kAddToCombo;
}

// A record's rowid in access_log_search_rule_ips, and whether it has one
// there.
std::string ruleIpRow(const std::string& row) {
  return termId("rule", row + ".rule_name") + " * " + std::to_string(kRuleStretch) + " + " + row + ".id";
}
std::string ruleIpHeld(const std::string& row) {
  return row + ".rule_name != '' AND " + row + ".id < " + std::to_string(kRuleStretch) + " AND " + ipv4(row);
}

// Adds a record to the index of addresses per rule, or removes it (told
// its values, as removeRow).
std::string addRuleIp(const std::string& row, const std::string& also = "") {
  return "INSERT INTO access_log_search_rule_ips (rowid, source_ip) SELECT " + ruleIpRow(row) + ", lower(" + row +
         ".source_ip) WHERE " + ruleIpHeld(row) + (also.empty() ? "" : " AND " + also) + ";";
}
std::string removeRuleIp(const std::string& row, const std::string& also = "") {
  return "INSERT INTO access_log_search_rule_ips (access_log_search_rule_ips, rowid, source_ip) SELECT 'delete', " +
         ruleIpRow(row) + ", lower(" + row + ".source_ip) WHERE " + ruleIpHeld(row) +
         (also.empty() ? "" : " AND " + also) + ";";
}

constexpr const char* kRaiseNewest = " ON CONFLICT (bucket) DO UPDATE SET newest = max(newest, excluded.newest);";

// Raises the newest time of a record's bucket to the record's.
std::string raiseNewest(const std::string& row, const std::string& also = "") {
  return "INSERT INTO access_log_search_times (bucket, newest) SELECT " + row + ".id / " +
         std::to_string(kTimeBucket) + ", " + row + ".created_at WHERE " + row + ".created_at IS NOT NULL" +
         (also.empty() ? "" : " AND " + also) + kRaiseNewest;
}

std::string addTerms(const std::string& row) {
  return "INSERT OR IGNORE INTO access_log_search_terms (kind, value) "
         "SELECT 'ua', " + row + ".user_agent WHERE " + row + ".user_agent IS NOT NULL "
         "UNION ALL SELECT 'rule', " + row + ".rule_name WHERE " + row + ".rule_name IS NOT NULL "
         "UNION ALL SELECT 'country', " + row + ".country WHERE " + row + ".country IS NOT NULL;";
}

// `also`: a further condition the row must meet, if any.
std::string addRow(const std::string& row, const std::string& also = "") {
  return std::string("INSERT INTO access_log_search (rowid, ") + kColumns + ") SELECT " + row + ".id, " +
         indexed(row) + " WHERE " + ipv4(row) + (also.empty() ? "" : " AND " + also) + ";";
}

// A contentless index forgets a row only when told the values it indexed;
// the terms' ids never change, so the same expressions give them again.
// A row the index does not hold must not be removed from it: a contentless
// index would subtract values it never added.
std::string removeRow(const std::string& row, const std::string& also = "") {
  return std::string("INSERT INTO access_log_search (access_log_search, rowid, ") + kColumns + ") SELECT 'delete', " +
         row + ".id, " + indexed(row) + " WHERE " + ipv4(row) + (also.empty() ? "" : " AND " + also) + ";";
}

// The triggers keep the index in step for the records it covers (ids up to
// the mark), whoever changes them; records above the mark, whoever writes
// them, are taken in by the next IndexNewLogs. An insert at or below the
// mark is rare: a record written with an old id by hand.
const std::string kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS access_logs_search_insert AFTER INSERT ON access_logs WHEN " + covered("NEW") +
        " AND " + ipv4("NEW") + " BEGIN " + addTerms("NEW") + countCombo("NEW", "1") + addRuleIp("NEW") +
        raiseNewest("NEW") + addRow("NEW") + " END",
    "CREATE TRIGGER IF NOT EXISTS access_logs_search_delete AFTER DELETE ON access_logs WHEN " + covered("OLD") +
        " AND " + ipv4("OLD") + " BEGIN " + removeRow("OLD") + countCombo("OLD", "-1") + removeRuleIp("OLD") + " END",
    "CREATE TRIGGER IF NOT EXISTS access_logs_search_update AFTER UPDATE ON access_logs BEGIN " +
        removeRow("OLD", covered("OLD")) + countCombo("OLD", "-1", covered("OLD")) +
        removeRuleIp("OLD", covered("OLD")) + addTerms("NEW") + countCombo("NEW", "1", covered("NEW")) +
        addRuleIp("NEW", covered("NEW")) + raiseNewest("NEW", covered("NEW")) +
        addRow("NEW", covered("NEW")) + " END",
};
constexpr const char* kTriggerNames[] = {"access_logs_search_insert", "access_logs_search_delete",
                                         "access_logs_search_update"};

// The records the index holds, counted per combination of User-Agent, rule
// name and country (their ids in the terms table, 0 for NULL): a filter on
// those alone is counted here at the cost of the combinations, not of the
// records. A count may fall to 0 and stay.
const std::string kCombosTable =
    "CREATE TABLE IF NOT EXISTS access_log_search_combos (ua INTEGER NOT NULL, rule INTEGER NOT NULL, "
    "country INTEGER NOT NULL, total INTEGER NOT NULL, PRIMARY KEY (ua, rule, country)) WITHOUT ROWID";

// The addresses of the records the index holds that have a rule name (not
// NULL or empty: the allowed ones, most of them, have none), lowered as in
// access_log_search, in an index of their own whose rowids put each rule's
// records together: the rule name's id in the terms table times
// kRuleStretch, plus the record's id. A filter of a rule name and a part
// of an address alone is counted there over the rule's stretch of the
// address's lists, where the main index would read the whole long lists of
// its common trigrams. Records with larger ids are left out.
const std::string kRuleIpsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS access_log_search_rule_ips USING fts5(source_ip, content='', "
    "tokenize='trigram case_sensitive 1')";

// The newest time of the records the index holds, per bucket of ids, or a
// later one: raised as records come in or change, never lowered (a record
// that goes leaves it as it was). Indexed by time, so that the buckets
// holding a record newer than a given time are found without reading the
// others.
const std::string kTimesTables[] = {
    "CREATE TABLE IF NOT EXISTS access_log_search_times (bucket INTEGER PRIMARY KEY, newest TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_access_log_search_times_newest ON access_log_search_times (newest)",
};

const std::string kTables[] = {
    "CREATE TABLE IF NOT EXISTS access_log_search_terms (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
    "value TEXT NOT NULL, UNIQUE (kind, value))",
    // case_sensitive: the texts are lowered as LIKE folds case (ASCII letters
    // only), so a phrase of the lowered filter matches exactly what LIKE does.
    std::string("CREATE VIRTUAL TABLE IF NOT EXISTS access_log_search USING fts5(") + kColumns +
        ", content='', tokenize='trigram case_sensitive 1')",
    kCombosTable,
    kRuleIpsTable,
    kTimesTables[0],
    kTimesTables[1],
};

// Indexes the records with ids in (from, to].
const std::string kFillTerms =
    "INSERT OR IGNORE INTO access_log_search_terms (kind, value) "
    "SELECT DISTINCT 'ua', user_agent FROM access_logs WHERE id > ?1 AND id <= ?2 AND " + ipv4("access_logs") +
    " AND user_agent IS NOT NULL "
    "UNION SELECT DISTINCT 'rule', rule_name FROM access_logs WHERE id > ?1 AND id <= ?2 AND " +
    ipv4("access_logs") + " AND rule_name IS NOT NULL "
    "UNION SELECT DISTINCT 'country', country FROM access_logs WHERE id > ?1 AND id <= ?2 AND " +
    ipv4("access_logs") + " AND country IS NOT NULL";
const std::string kFillRows = std::string("INSERT INTO access_log_search (rowid, ") + kColumns +
                              ") SELECT id, " + indexed("access_logs") +
                              " FROM access_logs WHERE id > ?1 AND id <= ?2 AND " + ipv4("access_logs");
const std::string kFillCombos = "INSERT INTO access_log_search_combos (ua, rule, country, total) SELECT " +
                                comboOf("access_logs") + ", count(*) FROM access_logs WHERE id > ?1 AND id <= ?2 AND " +
                                ipv4("access_logs") + " GROUP BY 1, 2, 3" + kAddToCombo;
const std::string kFillRuleIps = "INSERT INTO access_log_search_rule_ips (rowid, source_ip) SELECT " +
                                 ruleIpRow("access_logs") + ", lower(source_ip) FROM access_logs WHERE id > ?1 AND "
                                 "id <= ?2 AND " + ruleIpHeld("access_logs");
const std::string kFillTimes =
    "INSERT INTO access_log_search_times (bucket, newest) SELECT id / " + std::to_string(kTimeBucket) +
    ", max(created_at) FROM access_logs WHERE id > ?1 AND id <= ?2 AND created_at IS NOT NULL GROUP BY 1" +
    kRaiseNewest;
// Empties the index and the tables kept with it.
constexpr const char* kClear[] = {
    "INSERT INTO access_log_search (access_log_search) VALUES ('delete-all')",
    "DELETE FROM access_log_search_terms",
    "DELETE FROM access_log_search_combos",
    "INSERT INTO access_log_search_rule_ips (access_log_search_rule_ips) VALUES ('delete-all')",
    "DELETE FROM access_log_search_times",
};

Result<int64_t> counter(Conn& conn, const char* name) {
  auto v = QueryInt(conn, "SELECT value FROM access_log_counters WHERE name = ?", {name});
  if (!v && v.error().not_found) return -1;
  return v;
}

Result<void> setCounter(Conn& conn, const char* name, int64_t value) {
  auto r = Exec(conn,
                "INSERT INTO access_log_counters (name, value) VALUES (?, ?) "
                "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                {name, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> exists(Conn& conn, const char* type, const char* name) {
  auto n = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?", {type, name});
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

template <typename Statements>
Result<void> execAll(Conn& conn, const Statements& statements) {
  for (const auto& sql : statements) {
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  return {};
}

// Whether the file holds this layout's index with its mark and every
// trigger as this server writes it: anything else may have missed changes.
Result<bool> current(Conn& conn) {
  auto table = exists(conn, "table", "access_log_search");
  auto layout = counter(conn, "search_layout");
  auto mark = counter(conn, kMarkName);
  if (!table || !layout || !mark) return std::unexpected(!table ? table.error() : !layout ? layout.error() : mark.error());
  if (!*table || *layout != kLayout || *mark < 0) return false;
  // SQLite keeps a trigger's text as it was given, "IF NOT EXISTS" left out.
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  for (size_t i = 0; i < std::size(kTriggers); ++i) {
    std::string stored = kTriggers[i];
    stored.erase(stored.find(kIfNotExists), kIfNotExists.size());
    auto same = QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ? AND sql = ?",
                         {kTriggerNames[i], stored});
    if (!same) return std::unexpected(same.error());
    if (!*same) return false;
  }
  return true;
}

// Drops whatever index the file holds and makes an empty one of this
// layout: it covers no record, and IndexNewLogs takes them in from the
// first. Inside a transaction.
Result<void> startOver(Conn& conn) {
  if (auto r = DropLogSearchTriggers(conn); !r) return r;
  for (const char* table : {"access_log_search", "access_log_search_terms", "access_log_search_combos",
                            "access_log_search_rule_ips", "access_log_search_times",
                            "access_log_search_rule_addresses"}) {
    if (auto r = Exec(conn, std::string("DROP TABLE IF EXISTS ") + table); !r) return std::unexpected(r.error());
  }
  if (auto r = execAll(conn, kTables); !r) return r;
  auto counters = Exec(conn, "DELETE FROM access_log_counters WHERE name IN ('search_filled_to', 'search_changes')");
  if (!counters) return std::unexpected(counters.error());
  if (auto r = setCounter(conn, kMarkName, 0); !r) return r;
  if (auto r = setCounter(conn, "search_layout", kLayout); !r) return r;
  return execAll(conn, kTriggers);
}

template <typename F>
Result<void> inTransaction(Conn& conn, F&& body) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = body(); !r) return r;
  return tx->Commit();
}

const std::string kAddressTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS access_log_search_addresses USING fts5(address, tokenize='trigram')";
constexpr const char* kAddressTrigger = "access_log_value_stats_address";
const std::string kAddressTriggerSQL = std::string("CREATE TRIGGER IF NOT EXISTS ") + kAddressTrigger +
                                       " AFTER INSERT ON access_log_value_stats WHEN NEW.kind = 'ip' "
                                       "BEGIN INSERT INTO access_log_search_addresses (address) VALUES (NEW.value); END";

// Brings the address index (searchindex.h) in step with the per-value counts:
// made again from them when it is missing, when its trigger is (it may
// have missed addresses), or when the addresses it kept after their counts
// went make up more than half of it.
Result<void> ensureAddresses(Conn& conn) {
  auto counts = exists(conn, "table", "access_log_value_stats");
  if (!counts || !*counts) return counts ? Result<void>{} : std::unexpected(counts.error());
  auto table = exists(conn, "table", "access_log_search_addresses");
  auto trigger = exists(conn, "trigger", kAddressTrigger);
  if (!table || !trigger) return std::unexpected(!table ? table.error() : trigger.error());
  if (*table && *trigger) {
    auto kept = QueryInt(conn, "SELECT count(*) FROM access_log_search_addresses");
    auto held = QueryInt(conn, "SELECT count(*) FROM access_log_value_stats WHERE kind = 'ip'");
    if (!kept || !held) return std::unexpected(!kept ? kept.error() : held.error());
    if (*kept <= 2 * *held + 1000) return {};
  }
  return inTransaction(conn, [&]() -> Result<void> {
    for (const std::string& sql :
         {kAddressTable, std::string("DELETE FROM access_log_search_addresses"),
          std::string("INSERT INTO access_log_search_addresses (address) "
                      "SELECT value FROM access_log_value_stats WHERE kind = 'ip'"),
          kAddressTriggerSQL}) {
      if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

}  // namespace

Result<void> EnsureLogSearch(Conn& conn) {
  auto kept = current(conn);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) {
    auto large = QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
    if (!large) return std::unexpected(large.error());
    if (*large > 0) log::Printf("访问日志搜索索引不是当前格式，已清空，将在后台重建（{} 条记录）", *large);
    if (auto r = inTransaction(conn, [&] { return startOver(conn); }); !r) return r;
  }
  return ensureAddresses(conn);
}

Result<int64_t> IndexNewLogs(Conn& conn, int64_t atLeast, int64_t atMost) {
  auto mark = counter(conn, kMarkName);
  if (!mark) return std::unexpected(mark.error());
  if (*mark < 0) return 0;
  auto last = QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
  if (!last) return std::unexpected(last.error());
  const int64_t waiting = *last - *mark;
  if (waiting < std::max<int64_t>(atLeast, 1)) return 0;
  const int64_t to = waiting > atMost ? *mark + atMost : *last;
  for (const auto& sql : {kFillTerms, kFillCombos, kFillRuleIps, kFillTimes, kFillRows}) {
    if (auto r = Exec(conn, sql, {*mark, to}); !r) return std::unexpected(r.error());
  }
  if (auto r = setCounter(conn, kMarkName, to); !r) return std::unexpected(r.error());
  return to - *mark;
}

Result<bool> MergeLogSearch(Conn& conn, int64_t pages) {
  bool worked = false;
  for (const char* table : {"access_log_search", "access_log_search_rule_ips"}) {
    const int64_t before = sqlite3_total_changes64(conn.raw());
    auto r = Exec(conn, std::string("INSERT INTO ") + table + " (" + table + ", rank) VALUES ('merge', ?)", {-pages});
    if (!r) return std::unexpected(r.error());
    // FTS5 counts two changes or more when the merge did any work.
    worked = worked || sqlite3_total_changes64(conn.raw()) - before >= 2;
  }
  return worked;
}

Result<int64_t> LogSearchMark(Conn& conn) { return counter(conn, kMarkName); }

std::string TermToken(int64_t id) {
  std::string out;
  for (int64_t digit : {id / (kTermDigits * kTermDigits) % kTermDigits, id / kTermDigits % kTermDigits,
                        id % kTermDigits}) {
    // Three bytes of UTF-8: the code points lie between U+0800 and U+FFFF.
    auto c = static_cast<uint32_t>(kTermBase + digit);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

Result<void> DropLogSearchTriggers(Conn& conn) {
  for (const char* name : kTriggerNames) {
    if (auto r = Exec(conn, std::string("DROP TRIGGER IF EXISTS ") + name); !r) return std::unexpected(r.error());
  }
  return {};
}

// The mark stays: the records to come have larger ids than every one gone
// (AUTOINCREMENT), and any at or below it goes in through the triggers.
Result<void> ClearLogSearch(Conn& conn) {
  auto table = exists(conn, "table", "access_log_search");
  if (!table) return std::unexpected(table.error());
  if (!*table) return {};
  if (auto r = execAll(conn, kClear); !r) return r;
  return execAll(conn, kTriggers);
}

}  // namespace qor::db
