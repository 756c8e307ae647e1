// Dashboard and traffic statistics over the access records.

#include <string>
#include <unordered_set>

#include "pkg/common/geo.h"
#include "server/api/handler.h"
#include "server/api/logquery.h"
#include "server/api/logsummary.h"
#include "server/database/records.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

constexpr int64_t kDefaultStatsDays = 7;

// Records of a span of time grouped by address: read from the index that
// starts with created_at and holds the address and action, so that only the
// span is read. Without table statistics the planner would rather walk the
// whole source_ip index to save the grouping sort.
constexpr const char* kSpanByAddress = "access_logs INDEXED BY idx_access_logs_created_at_source_ip_action";

int64_t countOr0(db::Conn& conn, const std::string& sql, const db::Params& params = {}) {
  return db::QueryInt(conn, sql, params).value_or(0);
}

// Active block-list entries: without expiry, or expiring later than now.
constexpr const char* kActiveBlocks = "WHERE expire_at IS NULL OR expire_at > ?";

}  // namespace

void Handler::Dashboard(http::Context& ctx) {
  auto conn = DB->Acquire();
  std::string today = FormatStored(startOfToday(Now()));

  int64_t clientTotal = db::Count<models::Client>(conn).value_or(0);
  int64_t clientOnline =
      db::Count<models::Client>(conn, "WHERE status = ?", {std::string(models::kClientStatusOnline)}).value_or(0);
  int64_t ruleTotal = db::Count<models::Rule>(conn, "WHERE enabled = ?", {true}).value_or(0);
  SinceCounts since = CountLogsSince(conn, today).value_or(SinceCounts{});

  Json top = nullptr;
  (void)db::Query(conn,
                  std::string("SELECT source_ip, count(*) AS n FROM ") + kSpanByAddress +
                      " WHERE created_at >= ? AND source_ip NOT LIKE '%:%' GROUP BY source_ip ORDER BY n DESC LIMIT 10",
                  {today}, [&](const db::Row& row) {
                    if (top.is_null()) top = Json::array();
                    top.push_back(Object({{"count", row.Int(1)}, {"source_ip", row.Text(0)}}));
                  });

  auto recent = db::Select<models::AccessLog>(
      conn, "WHERE source_ip NOT LIKE '%:%' ORDER BY created_at DESC, id DESC LIMIT 20");

  middleware::Success(ctx, Object({{"block_today", since.block},
                                   {"client_online", clientOnline},
                                   {"client_total", clientTotal},
                                   {"log_today", since.total},
                                   {"recent_logs", recent ? models::ToJson(*recent) : Json::array()},
                                   {"rule_total", ruleTotal},
                                   {"top_ips", top}}));
}

void Handler::IPStats(http::Context& ctx) {
  int64_t days = kDefaultStatsDays;
  if (auto text = ctx.req.Query("days"); text && !text->empty()) {
    auto v = parseInt(*text);
    if (v && *v > 0) days = *v;
  }
  Time now = Now();
  std::string since = FormatStored(daysBefore(now, days));
  std::string nowText = FormatStored(now);

  auto conn = DB->Acquire();
  struct Group {
    std::string ip;
    int64_t total, allow, block;
    std::string last;
  };
  std::vector<Group> groups;
  (void)db::Query(conn,
                  std::string("SELECT source_ip, count(*) AS n, coalesce(sum(action = 'allow'), 0), "
                              "coalesce(sum(action = 'block'), 0), max(created_at) FROM ") +
                      kSpanByAddress +
                      " WHERE created_at >= ? AND source_ip NOT LIKE '%:%' GROUP BY source_ip ORDER BY n DESC LIMIT 100",
                  {since}, [&](const db::Row& row) {
                    groups.push_back({row.Text(0), row.Int(1), row.Int(2), row.Int(3), row.Text(4)});
                  });

  std::unordered_set<std::string> blocked;
  (void)db::Query(conn, std::string("SELECT ip FROM blocked_ips ") + kActiveBlocks, {nowText},
                  [&](const db::Row& row) { blocked.insert(row.Text(0)); });

  Json list = Json::array();
  for (const auto& g : groups) {
    if (!common::IsIPv4(g.ip)) continue;
    list.push_back(Object({{"allow_count", g.allow},
                           {"block_count", g.block},
                           {"is_blocked", blocked.contains(g.ip)},
                           {"last_seen", formatStoredClock(g.last)},
                           {"source_ip", g.ip},
                           {"total", g.total}}));
  }

  int64_t uniqueTotal = StoredUniqueIPs(conn).value_or(0);
  int64_t uniqueToday = countOr0(conn,
                                 std::string("SELECT count(DISTINCT source_ip) FROM ") + kSpanByAddress +
                                     " WHERE created_at >= ? AND source_ip NOT LIKE '%:%'",
                                 {FormatStored(startOfToday(now))});
  int64_t blockedCount = db::Count<models::BlockedIP>(conn, kActiveBlocks, {nowText}).value_or(0);

  middleware::Success(ctx, Object({{"blocked_count", blockedCount},
                                   {"days", days},
                                   {"list", list},
                                   {"unique_today", uniqueToday},
                                   {"unique_total", uniqueTotal}}));
}

void Handler::ListRecentUAs(http::Context& ctx) {
  auto conn = DB->Acquire();
  Json list = Json::array();
  (void)db::Query(conn, "SELECT user_agent, total, last_seen FROM access_log_ua_stats ORDER BY total DESC LIMIT 50",
                  {}, [&](const db::Row& row) {
                    list.push_back(Object({{"last_seen", formatStoredClock(row.Text(2))},
                                           {"total", row.Int(1)},
                                           {"user_agent", row.Text(0)}}));
                  });
  middleware::Success(ctx, list);
}

void Handler::ListRecentCountries(http::Context& ctx) {
  auto conn = DB->Acquire();
  Json list = Json::array();
  (void)db::Query(conn,
                  "SELECT country, province, city, district, total, last_seen FROM access_log_region_stats "
                  "ORDER BY total DESC LIMIT 30",
                  {}, [&](const db::Row& row) {
                    common::GeoLocation loc{row.Text(0), row.Text(1), row.Text(2), row.Text(3)};
                    list.push_back(Object({{"city", loc.city},
                                           {"country", loc.country},
                                           {"district", loc.district},
                                           {"last_seen", formatStoredClock(row.Text(5))},
                                           {"province", loc.province},
                                           {"region", common::String(loc)},
                                           {"total", row.Int(4)}}));
                  });
  middleware::Success(ctx, list);
}

}  // namespace qor::api
