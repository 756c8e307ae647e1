#include "agent/enforce/ipv4.h"

#include <charconv>

#include <fmt/format.h>

namespace qor::agent {

std::optional<uint64_t> ParseNetKey(std::string_view text) {
  uint32_t addr = 0;
  int prefix = 32;
  size_t slash = text.find('/');
  std::string_view ip = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (ec != std::errc() || end != p.data() + p.size() || p.size() > 2 || prefix < 1 || prefix > 32)
      return std::nullopt;
  }
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) value = value * 10 + (ip[i++] - '0');
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && ip[start] == '0')) return std::nullopt;
    addr = addr << 8 | value;
    ++parts;
    if (parts < 4) {
      if (i >= ip.size() || ip[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != ip.size()) return std::nullopt;
  uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return static_cast<uint64_t>(addr & mask) << 8 | static_cast<uint64_t>(prefix);
}

void AppendNetKey(std::string& out, uint64_t key) {
  uint32_t addr = static_cast<uint32_t>(key >> 8);
  int prefix = static_cast<int>(key & 0xff);
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                 addr & 0xff);
  if (prefix != 32) fmt::format_to(std::back_inserter(out), "/{}", prefix);
}

}  // namespace qor::agent
