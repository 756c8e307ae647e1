#pragma once

// IPv4 addresses and networks as the block list and the allowlist take them:
// "a.b.c.d" or "a.b.c.d/n", and whether one contains another.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::common {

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
