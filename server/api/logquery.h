#pragma once

// Readers of the query parameters and the time arithmetic shared by the log
// listing and the statistics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/times.h"

namespace qor::api {

// A time bound given by a caller: RFC 3339 with seconds and a zone (optional
// fraction); "2024-05-01T08:30" in the server's zone; "2024-05-01" as 00:00
// of that day in the server's zone, or its last nanosecond when `endOfDay`.
// The text is trimmed first; anything else gives nothing.
std::optional<Time> parseLogTime(std::string_view text, bool endOfDay);

// 00:00 UTC of the current UTC date.
Time startOfToday(Time now);

// The same local clock time `days` calendar days earlier (later when
// negative). Bounds beyond the range of Time are clamped to it.
Time daysBefore(Time now, int64_t days);

// "2024-05-01 14:03:09": the local clock time, without zone.
std::string formatClock(Time t);

// A stored time text read back and written by formatClock; empty when it
// can't be read.
std::string formatStoredClock(std::string_view stored);

}  // namespace qor::api
