/*
 * Turns request text into checked values and reports bad input through the return value. PathID
 * and QueryInt fetch text from the request and leave its checking to ParseNumber, while Cut and
 * EntryIPError change the caller's string in place. No state is kept between calls.
 */
#include "server/api/params.h"

#include <charconv>
#include <string>

#include "pkg/common/geo.h"
#include "pkg/common/ipnet.h"

namespace qor::api {

namespace {

bool scanBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

template <std::integral T>
std::optional<T> ParseNumber(std::string_view text, NumberForm form) {
  if (form == NumberForm::Leading) {
    size_t i = 0;
    while (i < text.size() && scanBlank(text[i])) ++i;
    text.remove_prefix(i);
  }
  bool negative = false;
  if (form != NumberForm::Digits && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Leading accepts a tail, so "12abc" gives 12 there and nothing in the other forms.
  if (digits == 0 || (form != NumberForm::Leading && digits != text.size())) return std::nullopt;
  // Read with the sign, so that the most negative value fits.
  std::string number = (negative ? "-" : "") + std::string(text.substr(0, digits));
  T v{};
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Overflow ends here, as does a minus sign with an unsigned T, which from_chars rejects: "-5" as
  // uint64_t gives nothing.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

template std::optional<int64_t> ParseNumber<int64_t>(std::string_view, NumberForm);
template std::optional<uint64_t> ParseNumber<uint64_t>(std::string_view, NumberForm);

std::optional<uint64_t> PathID(const http::Context& ctx, std::string_view name) {
  return ParseNumber<uint64_t>(ctx.Param(name), NumberForm::Digits);
}

int64_t QueryInt(const http::Request& req, std::string_view key, int64_t absent, int64_t invalid) {
  auto text = req.Query(key);
  if (!text) return absent;
  // An overflowing number also gives `invalid`, not `absent`.
  return ParseNumber<int64_t>(*text, NumberForm::Integer).value_or(invalid);
}

void Cut(std::string& text, size_t bytes) {
  if (text.size() <= bytes) return;
  // text[end] is the first byte dropped; while it is a continuation byte, the cut moves back, so
  // "aé" cut to 2 bytes becomes "a".
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

std::optional<std::string_view> EntryIPError(std::string& ip) {
  // The trimmed text stays in `ip` even when it is refused.
  ip = std::string(common::TrimSpace(ip));
  if (ip.empty()) return "IP 不能为空";
  if (!common::ParseIPv4Net(ip)) return "仅支持 IPv4 或 IPv4 网段";
  return std::nullopt;
}

}  // namespace qor::api
