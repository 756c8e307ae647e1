/*
 * Reads an address or network by splitting at the first slash, then clears the host bits so that
 * equal networks have equal bases.
 */
#include "pkg/common/ipnet.h"

#include <algorithm>
#include <string>

#include "pkg/common/geo.h"

namespace qor::common {

std::optional<IPv4Net> ParseIPv4Net(std::string_view text) {
  text = TrimSpace(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = ParseIPv4(text);
    if (!a) return std::nullopt;
    return IPv4Net{*a, 32};
  }
  std::string_view prefix = text.substr(slash + 1);
  // At most two digits keeps std::stoi in range, as 99 is the largest value it can meet.
  if (prefix.empty() || prefix.size() > 2) return std::nullopt;
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int bits = std::stoi(std::string(prefix));
  if (bits > 32) return std::nullopt;
  // The strict dotted reader is used here, so an IPv4-mapped IPv6 address or a blank before the
  // slash is refused.
  auto a = ParseDottedIPv4(text.substr(0, slash));
  if (!a) return std::nullopt;
  IPv4Net net{0, bits};
  net.base = *a & net.Mask();
  return net;
}

}  // namespace qor::common
