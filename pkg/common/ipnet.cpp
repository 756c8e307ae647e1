#include "pkg/common/ipnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "pkg/common/geo.h"

namespace qor::common {

namespace {

std::optional<uint32_t> parseAddress(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string address(t);
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  const uint8_t* b = v6.s6_addr + 12;
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

}  // namespace

std::optional<IPv4Net> ParseIPv4Net(std::string_view text) {
  text = TrimSpace(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = parseAddress(text);
    if (!a) return std::nullopt;
    return IPv4Net{*a, 32};
  }
  std::string_view addr = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  bool dotted = !addr.empty() &&
                std::all_of(addr.begin(), addr.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (!dotted || prefix.empty() || prefix.size() > 2) return std::nullopt;
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int bits = std::stoi(std::string(prefix));
  if (bits > 32) return std::nullopt;
  auto a = parseAddress(addr);
  if (!a) return std::nullopt;
  IPv4Net net{0, bits};
  net.base = *a & net.Mask();
  return net;
}

}  // namespace qor::common
