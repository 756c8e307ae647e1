#pragma once

// Small text helpers shared by the tool's modules.

#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

// s without surrounding ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// s split at every occurrence of sep (empty pieces kept).
std::vector<std::string> Split(std::string_view s, char sep);
// s split at runs of ASCII white space (no empty fields).
std::vector<std::string> Fields(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace qor::cli
