// Access-log listing, counters and clearing.

#include <string>

#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/api/logquery.h"
#include "server/api/params.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

// Answers console requests over the log store: listing turns query parameters into a filter and an
// offset, the counters combine two separate store reads, and clearing picks between deletion by
// age and deletion of everything. Unusable paging values fall back to defaults rather than failing
// the request. Failed reads are answered as zeros or an empty list, while a failed clearing gets
// an error reply.
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;

store::LogFilter readFilter(const http::Request& req) {
  auto param = [&](std::string_view key) { return req.Query(key).value_or(""); };
  // The flag moves a bare date in "to" to the day's last nanosecond, so
  // from=2024-05-01&to=2024-05-01 covers that whole day.
  store::LogFilter f{.ip = param("ip"),
                     .client_id = param("client_id"),
                     .action = param("action"),
                     .ua = param("ua"),
                     .rule = param("rule"),
                     .country = param("country"),
                     .keyword = param("keyword"),
                     .from = parseLogTime(param("from"), false),
                     .to = parseLogTime(param("to"), true)};
  // Text that is no integer, such as "http", leaves the port unfiltered.
  if (auto v = param("port"); !v.empty()) f.port = ParseNumber<int64_t>(v, NumberForm::Integer);
  return f;
}

}  // namespace

void LogHandlers::ListLogs(http::Context& ctx) {
  int64_t page = QueryInt(ctx.req, "page", 1, 1);
  if (page < 1) page = 1;
  int64_t size = QueryInt(ctx.req, "size", kDefaultPageSize, kDefaultPageSize);
  // Out of range means the default, not the nearest limit: size=500 gives 50, not 200.
  if (size < 1 || size > kMaxPageSize) size = kDefaultPageSize;

  store::LogFilter f = readFilter(ctx.req);
  // A page far beyond the end skips past every record.
  int64_t offset = (page - 1) > INT64_MAX / size ? INT64_MAX : (page - 1) * size;
  store::LogPage found = logs_->Page(f, size, offset);
  int64_t total = found.total.value_or(0);
  Json list = found.list ? models::ToJson(*found.list) : Json::array();
  middleware::Success(ctx, Object({{"list", list}, {"page", page}, {"size", size}, {"total", total}}));
}

void LogHandlers::LogStats(http::Context& ctx) {
  store::LogTotals totals = logs_->Totals().value_or(store::LogTotals{});
  auto today = logs_->CountSince(startOfToday(Now()));
  middleware::Success(ctx, Object({{"allow", totals.allow},
                                   {"block", totals.block},
                                   {"today", today ? today->total : 0},
                                   {"total", totals.total}}));
}

void LogHandlers::ClearLogs(http::Context& ctx) {
  // A value that isn't a number clears everything, as 0 and below do.
  int64_t days = QueryInt(ctx.req, "days", 30, 0);
  // Without the parameter, days is 30; days=7 deletes only records older than seven days.
  auto cleared = days > 0 ? logs_->DeleteBefore(daysBefore(Now(), days)) : logs_->DeleteAll();
  if (!cleared) {
    middleware::Respond(ctx, 500, "清理日志失败");
    return;
  }
  // days 0: every record.
  Audit(ctx, "logs.clear", "access_logs", nullptr, Object({{"days", days > 0 ? days : 0}}));
  middleware::Respond(ctx, 0, "清理完成");
}

}  // namespace qor::api
