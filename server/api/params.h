#pragma once

// The one reader of numbers in request paths and query strings. A value that
// isn't a number, or is out of range, never causes a refusal: callers fall
// back to a default. Also the cut of reported texts to their columns.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace qor::api {

// How a number may be written.
enum class NumberForm {
  // Decimal digits only, the whole text: record ids in paths.
  Digits,
  // An optional sign and decimal digits, the whole text.
  Integer,
  // As a "%d" scan reads it: blanks (not a newline) skipped, an optional
  // sign, digits; whatever follows them is ignored.
  Leading,
};

// The number `text` holds in `form`, if it fits T.
template <std::integral T>
std::optional<T> ParseNumber(std::string_view text, NumberForm form);

extern template std::optional<int64_t> ParseNumber<int64_t>(std::string_view, NumberForm);
extern template std::optional<uint64_t> ParseNumber<uint64_t>(std::string_view, NumberForm);

// The record id of the path parameter `name`; nothing for anything else (such
// a path matches no record).
std::optional<uint64_t> PathID(const http::Context& ctx, std::string_view name = "id");

// The query parameter `key` as an Integer: `absent` when not given, `invalid`
// when it isn't one.
int64_t QueryInt(const http::Request& req, std::string_view key, int64_t absent, int64_t invalid);

// Cuts `text` to at most `bytes`, never inside a UTF-8 character.
void Cut(std::string& text, size_t bytes);

// Trims an address entry's `ip` (block list, allowlist) in place; the
// answer text refusing it, or nullopt when it is an IPv4 address or network.
std::optional<std::string_view> EntryIPError(std::string& ip);

}  // namespace qor::api
