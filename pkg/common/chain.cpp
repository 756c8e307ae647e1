/*
 * Decides whether a chain name is usable, by its length, then by its characters, then against the
 * built-in chains.
 */
#include "pkg/common/chain.h"

#include <algorithm>

namespace qor::common {

bool ValidChainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxChainName) return false;
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!plain) return false;
  // The comparison is case-sensitive, so "input" passes.
  for (std::string_view builtin : {"INPUT", "OUTPUT", "FORWARD", "PREROUTING", "POSTROUTING"})
    if (name == builtin) return false;
  return true;
}

}  // namespace qor::common
