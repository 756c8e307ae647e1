#include "server/database/logsearch.h"

#include <algorithm>
#include <string>

#include "pkg/common/logging.h"

namespace qor::db {

namespace {

// Records indexed per transaction while filling the index at start.
constexpr int64_t kFillStep = 500'000;

// The layout of the index, kept as "search_layout" in access_log_counters.
constexpr int64_t kLayout = 2;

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

std::string addTerms(const std::string& row) {
  return "INSERT OR IGNORE INTO access_log_search_terms (kind, value) "
         "SELECT 'ua', " + row + ".user_agent WHERE " + row + ".user_agent IS NOT NULL "
         "UNION ALL SELECT 'rule', " + row + ".rule_name WHERE " + row + ".rule_name IS NOT NULL "
         "UNION ALL SELECT 'country', " + row + ".country WHERE " + row + ".country IS NOT NULL;";
}

std::string addRow(const std::string& row) {
  return std::string("INSERT INTO access_log_search (rowid, ") + kColumns + ") SELECT " + row + ".id, " +
         indexed(row) + " WHERE " + ipv4(row) + ";";
}

// A contentless index forgets a row only when told the values it indexed;
// the terms' ids never change, so the same expressions give them again.
std::string removeRow(const std::string& row) {
  return std::string("INSERT INTO access_log_search (access_log_search, rowid, ") + kColumns + ") SELECT 'delete', " +
         row + ".id, " + indexed(row) + " WHERE " + ipv4(row) + ";";
}

const std::string kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS access_logs_search_insert AFTER INSERT ON access_logs WHEN " + ipv4("NEW") +
        " BEGIN " + addTerms("NEW") + addRow("NEW") + " END",
    "CREATE TRIGGER IF NOT EXISTS access_logs_search_delete AFTER DELETE ON access_logs WHEN " + ipv4("OLD") +
        " BEGIN " + removeRow("OLD") + " END",
    "CREATE TRIGGER IF NOT EXISTS access_logs_search_update AFTER UPDATE ON access_logs BEGIN " + removeRow("OLD") +
        addTerms("NEW") + addRow("NEW") + " END",
};
constexpr const char* kTriggerNames[] = {"access_logs_search_insert", "access_logs_search_delete",
                                         "access_logs_search_update"};

const std::string kTables[] = {
    "CREATE TABLE IF NOT EXISTS access_log_search_terms (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
    "value TEXT NOT NULL, UNIQUE (kind, value))",
    // case_sensitive: the texts are lowered as LIKE folds case (ASCII letters
    // only), so a phrase of the lowered filter matches exactly what LIKE does.
    std::string("CREATE VIRTUAL TABLE IF NOT EXISTS access_log_search USING fts5(") + kColumns +
        ", content='', tokenize='trigram case_sensitive 1')",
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

// Empties the index and starts its fill over: every record is to be indexed,
// and "changes" (see summaries.h) as it is now is what the fill starts from.
Result<void> restartFill(Conn& conn) {
  for (const char* sql : {"INSERT INTO access_log_search (access_log_search) VALUES ('delete-all')",
                          "DELETE FROM access_log_search_terms"}) {
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  auto changes = counter(conn, "changes");
  if (!changes) return std::unexpected(changes.error());
  if (auto r = setCounter(conn, "search_filled_to", 0); !r) return r;
  return setCounter(conn, "search_changes", *changes);
}

template <typename F>
Result<void> inTransaction(Conn& conn, F&& body) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = body(); !r) return r;
  return tx->Commit();
}

}  // namespace

Result<void> EnsureLogSearch(Conn& conn) {
  auto table = exists(conn, "table", "access_log_search");
  if (!table) return std::unexpected(table.error());
  // An index of an earlier layout (its terms written as "^<id>$") is dropped
  // and filled again.
  auto layout = counter(conn, "search_layout");
  if (!layout) return std::unexpected(layout.error());
  if (*table && *layout != kLayout) {
    auto dropped = inTransaction(conn, [&]() -> Result<void> {
      if (auto r = DropLogSearchTriggers(conn); !r) return r;
      for (const char* sql : {"DROP TABLE access_log_search", "DROP TABLE IF EXISTS access_log_search_terms"}) {
        if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!dropped) return dropped;
    *table = false;
  }
  auto triggers = exists(conn, "trigger", kTriggerNames[0]);
  if (!triggers) return std::unexpected(triggers.error());
  if (*table && *triggers) return {};

  // The fill's state lives in access_log_counters: "search_filled_to", the
  // largest id indexed so far, and "search_changes", the value of "changes"
  // when it began. A record deleted or rewritten meanwhile (by another
  // program while this one was stopped) may sit in the index with its old
  // values, so such a fill starts over.
  auto started = inTransaction(conn, [&]() -> Result<void> {
    if (!*table) {
      if (auto r = execAll(conn, kTables); !r) return r;
      if (auto r = setCounter(conn, "search_layout", kLayout); !r) return r;
      return restartFill(conn);
    }
    auto filled = counter(conn, "search_filled_to");
    auto since = counter(conn, "search_changes");
    auto changes = counter(conn, "changes");
    if (!filled || !since || !changes) return std::unexpected(!filled ? filled.error() : !since ? since.error() : changes.error());
    if (*filled < 0 || *since != *changes) return restartFill(conn);
    return {};
  });
  if (!started) return started;

  for (;;) {
    auto filled = counter(conn, "search_filled_to");
    auto last = QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
    if (!filled || !last) return std::unexpected(!filled ? filled.error() : last.error());
    const bool large = *last - *filled > kFillStep;
    if (large) log::Printf("建立访问日志搜索索引：共 {} 条记录待处理", *last - *filled);
    int64_t from = *filled;
    while (from < *last) {
      int64_t to = std::min(from + kFillStep, *last);
      auto step = inTransaction(conn, [&]() -> Result<void> {
        for (const auto& sql : {kFillTerms, kFillRows}) {
          if (auto r = Exec(conn, sql, {from, to}); !r) return std::unexpected(r.error());
        }
        return setCounter(conn, "search_filled_to", to);
      });
      if (!step) return step;
      from = to;
      if (large) log::Printf("建立访问日志搜索索引：{}%", (from - *filled) * 100 / (*last - *filled));
    }
    // The records that came meanwhile, and the triggers, in one transaction,
    // unless the fill has to start over.
    bool done = false;
    auto finish = inTransaction(conn, [&]() -> Result<void> {
      auto since = counter(conn, "search_changes");
      auto changes = counter(conn, "changes");
      if (!since || !changes) return std::unexpected(!since ? since.error() : changes.error());
      if (*since != *changes) return restartFill(conn);
      auto now = QueryInt(conn, "SELECT coalesce(max(id), 0) FROM access_logs");
      if (!now) return std::unexpected(now.error());
      for (const auto& sql : {kFillTerms, kFillRows}) {
        if (auto r = Exec(conn, sql, {from, *now}); !r) return std::unexpected(r.error());
      }
      if (auto r = execAll(conn, kTriggers); !r) return r;
      auto r = Exec(conn, "DELETE FROM access_log_counters WHERE name IN ('search_filled_to', 'search_changes')");
      if (!r) return std::unexpected(r.error());
      done = true;
      return {};
    });
    if (!finish) return finish;
    if (!done) continue;
    // One segment instead of one per step: a query then reads each trigram's
    // list once instead of once per segment.
    if (large) {
      if (auto r = Exec(conn, "INSERT INTO access_log_search (access_log_search) VALUES ('optimize')"); !r) {
        return std::unexpected(r.error());
      }
      log::Printf("建立访问日志搜索索引：完成");
    }
    return {};
  }
}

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

Result<void> ClearLogSearch(Conn& conn) {
  auto table = exists(conn, "table", "access_log_search");
  if (!table) return std::unexpected(table.error());
  if (!*table) return {};
  for (const char* sql : {"INSERT INTO access_log_search (access_log_search) VALUES ('delete-all')",
                          "DELETE FROM access_log_search_terms",
                          "DELETE FROM access_log_counters WHERE name IN ('search_filled_to', 'search_changes')"}) {
    if (auto r = Exec(conn, sql); !r) return std::unexpected(r.error());
  }
  return execAll(conn, kTriggers);
}

}  // namespace qor::db
