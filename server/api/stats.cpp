// Dashboard and traffic statistics over the access records.

#include <string>
#include <unordered_set>

#include "pkg/common/geo.h"
#include "server/api/handlers.h"
#include "server/api/logquery.h"
#include "server/api/params.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

// Used by IPStats when the days parameter is missing, empty, unreadable or not positive.
constexpr int64_t kDefaultStatsDays = 7;
constexpr int kTopAddresses = 10;
// This limit goes into the store query, before IPStats drops groups that are not IPv4, so the
// answer can hold fewer rows than this.
constexpr int kAddressRows = 100;
constexpr int64_t kRecentLogs = 20;
constexpr int kTopUserAgents = 50;
constexpr int kTopRegions = 30;
constexpr int64_t kDefaultHours = 24;
// 744 hours. A larger request falls back to kDefaultHours instead of being cut to this bound, so
// hours=745 gives 24 entries.
constexpr int64_t kMaxHours = 24 * 31;

}  // namespace

// Each failed store call is replaced by zero or an empty value, so the page still gets a success
// answer with the remaining figures. The counts and the top addresses share one start of day and
// therefore cover the same period.
void StatsHandlers::Dashboard(http::Context& ctx) {
  auto& logs = *logs_;
  Time today = startOfToday(Now());

  store::ClientCounts clients = agents_->Count().value_or(store::ClientCounts{});
  int64_t ruleTotal = rules_->CountEnabled().value_or(0);
  store::LogCounts since = logs.CountSince(today).value_or(store::LogCounts{});

  // Stays null until the first address arrives, so a day without records answers "top_ips":null,
  // while recent_logs is [] when empty.
  Json top = nullptr;
  for (const auto& a : logs.TopAddressesFrom(today, kTopAddresses).value_or(std::vector<store::AddressCount>{})) {
    if (top.is_null()) top = Json::array();
    top.push_back(Object({{"count", a.total}, {"source_ip", a.ip}}));
  }
  auto recent = logs.Recent(kRecentLogs);

  middleware::Success(ctx, Object({{"block_today", since.block},
                                   {"client_online", clients.online},
                                   {"client_total", clients.total},
                                   {"log_today", since.total},
                                   {"recent_logs", recent ? models::ToJson(*recent) : Json::array()},
                                   {"rule_total", ruleTotal},
                                   {"top_ips", top}}));
}

// One reading of the clock sets the period start, the start of today and which block entries are
// still active, so the figures agree even if midnight passes during the request.
void StatsHandlers::IPStats(http::Context& ctx) {
  int64_t days = kDefaultStatsDays;
  if (auto text = ctx.req.Query("days"); text && !text->empty()) {
    // Leading accepts a number followed by other text: "14 days" gives 14, while "abc", "0" and
    // "-3" leave the default of 7.
    auto v = ParseNumber<int64_t>(*text, NumberForm::Leading);
    if (v && *v > 0) days = *v;
  }
  Time now = Now();
  auto& logs = *logs_;
  auto groups = logs.AddressGroupsSince(daysBefore(now, days), kAddressRows).value_or(std::vector<store::AddressGroup>{});
  // Fetched once as a set, so is_blocked is a lookup by exact address text for each row instead of
  // a query.
  auto blocked = blocklist_->ActiveAddresses(now).value_or(std::unordered_set<std::string>{});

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

  // These two counts ignore days: unique_total spans the whole log and can exceed the number of
  // rows listed for the period.
  int64_t uniqueTotal = logs.UniqueAddresses().value_or(0);
  int64_t uniqueToday = logs.UniqueAddressesFrom(startOfToday(now)).value_or(0);
  int64_t blockedCount = blocklist_->CountActive(now).value_or(0);

  middleware::Success(ctx, Object({{"blocked_count", blockedCount},
                                   {"days", days},
                                   {"list", list},
                                   {"unique_today", uniqueToday},
                                   {"unique_total", uniqueTotal}}));
}

// The records of the last `hours` local hours, oldest first, for the
// dashboard's chart; zeros for hours without records.
void StatsHandlers::HourlyStats(http::Context& ctx) {
  int64_t hours = QueryInt(ctx.req, "hours", kDefaultHours, kDefaultHours);
  // Must come before the cast to int below, which then only sees 1 to 744.
  if (hours < 1 || hours > kMaxHours) hours = kDefaultHours;
  auto counts = logs_->CountByHour(Now(), static_cast<int>(hours));
  // Unlike the other handlers here, a failure is reported, so it can't be mistaken for hours
  // without records.
  if (!counts) {
    middleware::Respond(ctx, 500, "查询失败");
    return;
  }
  Json list = Json::array();
  for (const auto& h : *counts)
    list.push_back(Object({{"allow", h.allow}, {"block", h.block}, {"hour", FormatRFC3339(h.start)}, {"total", h.total}}));
  middleware::Success(ctx, list);
}

void StatsHandlers::ListRecentUAs(http::Context& ctx) {
  Json list = Json::array();
  for (const auto& ua : logs_->TopUserAgents(kTopUserAgents).value_or(std::vector<store::UserAgentCount>{})) {
    list.push_back(
        Object({{"last_seen", formatStoredClock(ua.last_seen)}, {"total", ua.total}, {"user_agent", ua.user_agent}}));
  }
  middleware::Success(ctx, list);
}

void StatsHandlers::ListRecentCountries(http::Context& ctx) {
  Json list = Json::array();
  for (const auto& r : logs_->TopRegions(kTopRegions).value_or(std::vector<store::RegionCount>{})) {
    // The initializers are positional, so their order must match GeoLocation's fields. String()
    // joins the parts with colons and leaves out an empty district: CN, 广东, 深圳 becomes "CN:广东:深圳".
    common::GeoLocation loc{r.country, r.province, r.city, r.district};
    list.push_back(Object({{"city", loc.city},
                           {"country", loc.country},
                           {"district", loc.district},
                           {"last_seen", formatStoredClock(r.last_seen)},
                           {"province", loc.province},
                           {"region", common::String(loc)},
                           {"total", r.total}}));
  }
  middleware::Success(ctx, list);
}

}  // namespace qor::api
