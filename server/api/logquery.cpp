#include "server/api/logquery.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "pkg/common/geo.h"

namespace qor::api {

namespace {

using namespace std::chrono;

bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Seconds since 1970 as a Time, held inside the range Time can count (about
// the years 1678 to 2262): a bound beyond it selects the same records.
Time clamped(time_t t) {
  constexpr auto kMin = ceil<seconds>(Time::min()).time_since_epoch().count() + 1;
  // Two days short of the end, so that the end of a day can still be added.
  constexpr auto kMax = floor<seconds>(Time::max()).time_since_epoch().count() - 2 * 86400;
  if (t < kMin) t = kMin;
  if (t > kMax) t = kMax;
  return Time(seconds(t));
}

// The instant of a local clock time of the server's zone.
std::optional<Time> localTime(int year, int month, int day, int hour, int minute) {
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59) return std::nullopt;
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_isdst = -1;
  return clamped(mktime(&fields));
}

// "YYYY-MM-DD" at the start of s.
bool date(std::string_view s, int& y, int& m, int& d) {
  return digits(s, 0, 4, y) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' &&
         digits(s, 8, 2, d);
}

}  // namespace

std::optional<Time> parseLogTime(std::string_view text, bool endOfDay) {
  std::string_view s = common::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(s)) return t;
  int y, m, d, hh, mm;
  if (s.size() == 16 && date(s, y, m, d) && s[10] == 'T' && digits(s, 11, 2, hh) && s[13] == ':' &&
      digits(s, 14, 2, mm)) {
    return localTime(y, m, d, hh, mm);
  }
  if (s.size() == 10 && date(s, y, m, d)) {
    auto t = localTime(y, m, d, 0, 0);
    if (t && endOfDay) *t += nanoseconds(86'399'999'999'999);
    return t;
  }
  return std::nullopt;
}

Time startOfToday(Time now) { return Time(floor<days>(now)); }

Time daysBefore(Time now, int64_t days) {
  // Beyond ±100 000 days (about 270 years) every stored time is on one side.
  constexpr int64_t kLimit = 100'000;
  if (days > kLimit) days = kLimit;
  if (days < -kLimit) days = -kLimit;
  auto secs = floor<seconds>(now);
  auto frac = now - secs;
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  tm fields{};
  localtime_r(&tt, &fields);
  fields.tm_mday -= static_cast<int>(days);
  fields.tm_isdst = -1;
  Time moved = clamped(mktime(&fields));
  return moved + frac;
}

std::string formatClock(Time t) {
  time_t tt = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  tm f{};
  localtime_r(&tt, &f);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                        f.tm_hour, f.tm_min, f.tm_sec);
  return std::string(buf, n);
}

std::string formatStoredClock(std::string_view stored) {
  auto t = ParseStored(stored);
  return t ? formatClock(*t) : std::string();
}

}  // namespace qor::api
