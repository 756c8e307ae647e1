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
constexpr int kTopAddresses = 10;
constexpr int kAddressRows = 100;

// Active block-list entries: without expiry, or expiring later than now.
constexpr const char* kActiveBlocks = "WHERE expire_at IS NULL OR expire_at > ?";

}  // namespace

void Handler::Dashboard(http::Context& ctx) {
  auto conn = DB->Acquire();
  Time today = startOfToday(Now());

  int64_t clientTotal = db::Count<models::Client>(conn).value_or(0);
  int64_t clientOnline =
      db::Count<models::Client>(conn, "WHERE status = ?", {std::string(models::kClientStatusOnline)}).value_or(0);
  int64_t ruleTotal = db::Count<models::Rule>(conn, "WHERE enabled = ?", {true}).value_or(0);
  LogCounts since = CountLogsSince(conn, FormatStored(today)).value_or(LogCounts{});

  Json top = nullptr;
  for (const auto& a : TopAddressesFrom(conn, UTCDay(today), kTopAddresses).value_or(std::vector<AddressCount>{})) {
    if (top.is_null()) top = Json::array();
    top.push_back(Object({{"count", a.total}, {"source_ip", a.ip}}));
  }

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
  std::string nowText = FormatStored(now);

  auto conn = DB->Acquire();
  auto groups = AddressGroupsSince(conn, daysBefore(now, days), kAddressRows).value_or(std::vector<AddressGroup>{});

  std::unordered_set<std::string> blocked;
  (void)db::Query(conn, std::string("SELECT ip FROM blocked_ips ") + kActiveBlocks, {nowText},
                  [&](const db::Row& row) { blocked.insert(row.Text(0)); });

  Json list = Json::array();
  for (const auto& g : groups) {
    if (!common::IsIPv4(g.ip)) continue;
    list.push_back(Object({{"allow_count", g.allow},
                           {"block_count", g.block},
                           {"is_blocked", blocked.contains(g.ip)},
                           {"last_seen", formatStoredClock(g.last_seen)},
                           {"source_ip", g.ip},
                           {"total", g.total}}));
  }

  int64_t uniqueTotal = StoredUniqueIPs(conn).value_or(0);
  int64_t uniqueToday = UniqueIPsFrom(conn, UTCDay(startOfToday(now))).value_or(0);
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
