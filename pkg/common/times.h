#pragma once

// Instants and their two text forms: the stored form (local zone, blank
// separator) that database columns hold and that is compared as text, and
// RFC 3339 for JSON.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current instant at full clock resolution.
Time Now();

// "2024-05-01 10:20:30.5+08:00": local zone of the process, up to nine
// fraction digits with trailing zeros dropped (no point when the fraction is
// zero), offset as ±hh:mm ("+00:00" in UTC). The offset is the one in force at
// that instant, so zones with daylight saving time are honoured.
std::string FormatStored(Time t);

// Reads what FormatStored writes. Also accepts 'T' in place of the blank, 'Z'
// for a zero offset, and a text without offset, which is taken as UTC (the
// form of SQLite's own date functions).
std::optional<Time> ParseStored(std::string_view text);

// "2024-05-01T10:20:30.5+08:00" in the local zone; "Z" in place of a zero
// offset; fraction as in FormatStored.
std::string FormatRFC3339(Time t);

// The UTC date of an instant, "2024-05-01" (SQLite's date() of its stored
// text): the day of the daily summaries of the access records.
std::string UTCDay(Time t);

// RFC 3339 with 'T' (or 't') between date and time and an offset or 'Z'
// required; any number of fraction digits (beyond nine are cut off).
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace qor
