#pragma once

// IPv4 addresses and networks as the block list and the allowlist take them:
// "a.b.c.d" or "a.b.c.d/n", and whether one contains another. The one reader
// of dotted addresses: ParseIPv4 and IsIPv4 (geo.h) build on it too.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::common {

// Exactly a dotted-decimal address: four decimal fields 0-255 without leading
// zeros and nothing around them (as inet_pton reads them, and nginx writes
// $remote_addr). The address in host byte order ("1.2.3.4" is 0x01020304).
// Inline: an access-log line parser calls it for every line.
inline std::optional<uint32_t> ParseDottedIPv4(std::string_view text) {
  uint32_t address = 0;
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    uint32_t value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = address << 8 | value;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

// An IPv4 network: the address with its host bits cleared, and the prefix
// length (32 for a single address).
struct IPv4Net {
  uint32_t base = 0;
  int prefix = 32;

  uint32_t Mask() const { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  // Whether every address of `inner` lies in this network.
  bool Contains(const IPv4Net& inner) const {
    return inner.prefix >= prefix && (inner.base & Mask()) == base;
  }
};

// Reads a dotted address (as IsIPv4 takes it, outer blanks allowed) or a
// network "a.b.c.d/n" with a plain dotted address and a decimal n of 0 to
// 32; host bits set in a network's address are cleared. Nothing else.
std::optional<IPv4Net> ParseIPv4Net(std::string_view text);

}  // namespace qor::common
