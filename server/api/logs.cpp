// Access-log listing, counters and clearing.

#include <string>
#include <vector>

#include "pkg/common/geo.h"
#include "server/api/handler.h"
#include "server/api/logquery.h"
#include "server/api/logsummary.h"
#include "server/database/records.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

// Every display and count of access records leaves out non-IPv4 sources.
constexpr const char* kIPv4Only = "source_ip NOT LIKE '%:%'";

constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;

std::string like(const std::string& value) { return "%" + value + "%"; }

// The filter of ListLogs: the IPv4 condition and one condition per given
// parameter, joined by AND.
struct LogFilter {
  std::vector<std::string> conditions{kIPv4Only};
  db::Params params;
  // The action and time bounds, when given; `other` is set when any other
  // condition is, and then the summaries can't answer the count.
  std::optional<std::string> action;
  std::optional<std::string> from, to;
  bool other = false;

  void add(std::string condition, db::Params values) {
    conditions.push_back(std::move(condition));
    params.insert(params.end(), values.begin(), values.end());
  }

  std::string where() const {
    std::string sql = "WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (i) sql += " AND ";
      sql += conditions[i];
    }
    return sql;
  }
};

LogFilter buildFilter(const http::Request& req) {
  LogFilter f;
  auto param = [&](std::string_view key) { return req.Query(key).value_or(""); };
  if (auto v = param("ip"); !v.empty()) f.add("source_ip LIKE ?", {like(v)}), f.other = true;
  if (auto v = param("client_id"); !v.empty()) f.add("client_id = ?", {v}), f.other = true;
  if (auto v = param("action"); !v.empty()) f.add("action = ?", {v}), f.action = v;
  if (auto v = param("ua"); !v.empty()) f.add("user_agent LIKE ?", {like(v)}), f.other = true;
  if (auto v = param("rule"); !v.empty()) f.add("rule_name LIKE ?", {like(v)}), f.other = true;
  if (auto v = param("port"); !v.empty()) {
    if (auto port = Atoi(v)) f.add("dest_port = ?", {*port}), f.other = true;
  }
  if (auto v = param("country"); !v.empty()) {
    f.add("country LIKE ?", {like(common::ToUpper(v))}), f.other = true;
  }
  if (auto v = param("keyword"); !v.empty()) {
    f.add("(user_agent LIKE ? OR path LIKE ?)", {like(v), like(v)}), f.other = true;
  }
  // Stored times are local-zone text: a bound is written the same way so
  // that the text comparison compares instants.
  if (auto t = parseLogTime(param("from"), false)) f.from = FormatStored(*t), f.add("created_at >= ?", {*f.from});
  if (auto t = parseLogTime(param("to"), true)) f.to = FormatStored(*t), f.add("created_at <= ?", {*f.to});
  return f;
}

// The number of records the filter matches; the summaries answer the common
// cases without reading the records.
int64_t countMatching(db::Conn& conn, const LogFilter& f) {
  if (!f.other) {
    if (f.from || f.to) return CountLogsBetween(conn, f.from, f.to, f.action).value_or(LogCounts{}).total;
    if (f.action) return StoredActionCount(conn, *f.action).value_or(0);
    auto totals = StoredLogTotals(conn);
    return totals ? totals->total : 0;
  }
  return db::Count<models::AccessLog>(conn, f.where(), f.params).value_or(0);
}

}  // namespace

void Handler::ListLogs(http::Context& ctx) {
  const auto& req = ctx.req;
  int64_t page = Atoi(req.Query("page").value_or("1")).value_or(1);
  if (page < 1) page = 1;
  int64_t size = Atoi(req.Query("size").value_or("50")).value_or(kDefaultPageSize);
  if (size < 1 || size > kMaxPageSize) size = kDefaultPageSize;

  LogFilter f = buildFilter(req);
  auto conn = DB->Acquire();
  int64_t total = countMatching(conn, f);

  // A page far beyond the end skips past every record.
  int64_t offset = (page - 1) > INT64_MAX / size ? INT64_MAX : (page - 1) * size;
  db::Params params = f.params;
  params.push_back(size);
  params.push_back(offset);
  auto rows = db::Select<models::AccessLog>(conn, f.where() + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                                            params);
  Json list = rows ? models::ToJson(*rows) : Json::array();
  middleware::Success(ctx, Object({{"list", list}, {"page", page}, {"size", size}, {"total", total}}));
}

void Handler::LogStats(http::Context& ctx) {
  auto conn = DB->Acquire();
  LogTotals totals = StoredLogTotals(conn).value_or(LogTotals{});
  auto today = CountLogsSince(conn, FormatStored(startOfToday(Now())));
  middleware::Success(ctx, Object({{"allow", totals.allow},
                                   {"block", totals.block},
                                   {"today", today ? today->total : 0},
                                   {"total", totals.total}}));
}

void Handler::ClearLogs(http::Context& ctx) {
  int64_t days = Atoi(ctx.req.Query("days").value_or("30")).value_or(0);
  auto conn = DB->Acquire();
  // The summaries change in the same transaction as the records, so readers
  // never see one without the other.
  auto tx = db::Transaction::Begin(conn);
  if (tx) {
    bool ok = days > 0 ? DeleteLogsBefore(conn, FormatStored(daysBefore(Now(), days))).has_value()
                       : DeleteAllLogs(conn).has_value();
    if (ok) (void)tx->Commit();
  }
  middleware::Respond(ctx, 0, "清理完成");
}

}  // namespace qor::api
