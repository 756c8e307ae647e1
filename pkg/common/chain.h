#pragma once

// The name an agent gives everything it makes on its host: the filter chain
// NAME, the nat chain NAME_NAT, and the ipsets NAME_block and NAME_allow with
// their swap partners NAME_block_new and NAME_allow_new. The agent's
// configuration, its packet-filter enforcer and the host tool's uninstall
// check a name with this one rule.

#include <cstddef>
#include <string_view>

namespace qor::common {

// The longest name: "NAME_block_new" must fit an ipset name (31 bytes), and
// "NAME_NAT" then fits an iptables chain name (28) too.
inline constexpr size_t kMaxChainName = 21;

// Letters, digits, '_' and '-', at most kMaxChainName of them, and no
// built-in chain (INPUT, OUTPUT, FORWARD, PREROUTING, POSTROUTING).
bool ValidChainName(std::string_view name);

}  // namespace qor::common
