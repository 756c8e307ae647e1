#include "agent/enforce/ipv4.h"

#include <fmt/format.h>

#include "pkg/common/ipnet.h"

namespace qor::agent {

std::optional<uint64_t> ParseNetKey(std::string_view text) {
  const auto net = common::ParseIPv4Net(text);
  if (!net || net->prefix == 0) return std::nullopt;
  return static_cast<uint64_t>(net->base) << 8 | static_cast<uint64_t>(net->prefix);
}

void AppendNetKey(std::string& out, uint64_t key) {
  uint32_t addr = static_cast<uint32_t>(key >> 8);
  int prefix = static_cast<int>(key & 0xff);
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                 addr & 0xff);
  if (prefix != 32) fmt::format_to(std::back_inserter(out), "/{}", prefix);
}

}  // namespace qor::agent
