/*
 * Turns nanosecond instants into text and back, with one formatter and one parser serving both
 * text forms. Formatting goes through breakLocal and so depends on the zone of the process.
 * Parsing takes the offset from the text itself and computes in UTC, which makes its result
 * independent of that zone.
 */
#include "pkg/common/times.h"

#include <time.h>

#include <cstdio>

namespace qor {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Local calendar fields together with the fraction of the second, which tm has no room for.
struct Broken {
  tm fields{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Broken breakLocal(Time t) {
  // Rounding down keeps nanos between 0 and 999999999 before 1970 too: half a second before the
  // epoch becomes second -1 plus 500000000.
  auto secs = std::chrono::floor<seconds>(t);
  Broken b;
  b.nanos = static_cast<long>((t - secs).count());
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &b.fields);
  b.offset = b.fields.tm_gmtoff;
  return b;
}

// Writes "YYYY-MM-DD<sep>hh:mm:ss[.fff]" followed by the offset.
std::string format(Time t, char sep, bool zulu) {
  Broken b = breakLocal(t);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", b.fields.tm_year + 1900,
                        b.fields.tm_mon + 1, b.fields.tm_mday, sep, b.fields.tm_hour, b.fields.tm_min,
                        b.fields.tm_sec);
  std::string out(buf, n);
  // The fraction is padded to nine digits before its zeros are cut: 120000 ns gives "000120000",
  // then "00012". A nonzero value guarantees a digit at which the cutting stops.
  if (b.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09ld", b.nanos);
    std::string_view digits(frac, 9);
    while (digits.back() == '0') digits.remove_suffix(1);
    out += '.';
    out += digits;
  }
  // The stored form keeps "+00:00". As text, 'Z' sorts after '.', while '+' and '-' sort before
  // it, and a whole second must come before its fractions.
  if (zulu && b.offset == 0) {
    out += 'Z';
    return out;
  }
  long off = b.offset;
  char sign = '+';
  // The sign is taken off first so that the minutes stay positive: -12600 prints as "-03:30".
  if (off < 0) {
    sign = '-';
    off = -off;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  out.append(buf, n);
  return out;
}

// Reads exactly count digits. After a failure value may hold a partial number, so callers use it
// only on true.
bool digitsAt(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

enum class Form { Stored, RFC3339 };

std::optional<Time> parse(std::string_view s, Form form) {
  int year, month, day, hour, minute, second;
  // The order matters: the length is tested before any direct s[n], so a short text returns early.
  if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || !digitsAt(s, 11, 2, hour) || s[13] != ':' ||
      !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second)) {
    return std::nullopt;
  }
  char sep = s[10];
  bool sepOK = form == Form::Stored ? (sep == ' ' || sep == 'T') : (sep == 'T' || sep == 't');
  if (!sepOK || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but not counted. The loop below scales short fractions
      // up: ".5" becomes 500000000.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }

  long offset = 0;
  if (pos == s.size()) {
    if (form == Form::RFC3339) return std::nullopt;
  } else if (s[pos] == 'Z' || s[pos] == 'z') {
    if (++pos != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly the last six characters, which rules out "+0800" and trailing
    // text.
    if (s.size() != pos + 6 || !digitsAt(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  // Local time minus offset gives UTC: 10:20:30 at +08:00 is 02:20:30.
  std::chrono::sys_seconds instant = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                     std::chrono::minutes(minute) + seconds(second) -
                                     seconds(offset);
  // Time counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr auto kMin = std::chrono::ceil<seconds>(Time::min());
  // The spare second leaves room for the fraction added below. The check is made in whole seconds
  // because year 9999 would overflow once converted to nanoseconds.
  constexpr auto kMax = std::chrono::floor<seconds>(Time::max()) - seconds(1);
  if (instant < kMin || instant > kMax) return std::nullopt;
  return Time(instant) + nanoseconds(nanos);
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatStored(Time t) { return format(t, ' ', false); }

std::optional<Time> ParseStored(std::string_view text) { return parse(text, Form::Stored); }

std::string FormatRFC3339(Time t) { return format(t, 'T', true); }

// Unlike the formatters, this ignores the local zone: 02:20:30+08:00 on 1 May falls on 30 April.
std::string UTCDay(Time t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view text) { return parse(text, Form::RFC3339); }

}  // namespace qor
