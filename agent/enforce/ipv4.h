#pragma once

// IPv4 networks as the enforcers write them: read as the server takes them
// (common::ParseIPv4Net), with a prefix length 1-32 (an ipset hash:net holds
// no /0), and held as one number (address << 8 | prefix) with the host bits
// cleared, so that equal networks compare equal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::agent {

std::optional<uint64_t> ParseNetKey(std::string_view text);
// "10.0.0.0/8", or "1.2.3.4" for a single address.
void AppendNetKey(std::string& out, uint64_t key);

}  // namespace qor::agent
