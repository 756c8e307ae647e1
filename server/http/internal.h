#pragma once

// Helpers shared by the engine's source files; not part of the interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::http {

// Decodes %XX escapes (and '+' as a space when asked); nullopt on a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view in, bool plus_as_space);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970.
std::string FormatHttpDate(int64_t unix_seconds);
// Parses the IMF-fixdate form above; nullopt for anything else.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace qor::http
