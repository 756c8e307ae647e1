#pragma once

// Changing a few keys of a hand-kept YAML configuration file without
// touching the rest of it: every other line, comment, key order and quoting
// stays byte for byte. Only the block layout the configuration files use is
// understood (a top-level `section:` line, its keys indented beneath it);
// anything else is left to the caller, who falls back to writing the whole
// document. Callers should parse the result and check it reads as intended.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::common {

// The text of a YAML scalar that reads back as exactly `value` (a string):
// plain when that is unambiguous, else double-quoted with escapes.
std::string YAMLScalar(std::string_view value);

// `text` with `section.key` set to each given value (the value is YAML text
// as YAMLScalar or a bool/number literal makes it, on one line). A key
// already present has its value replaced in place (a comment after it is
// kept); a missing key is added at the end of its section; a missing
// section is added at the end of the document. nullopt when the document's
// layout is beyond this editor (a flow-style or inline section, a key whose
// value is a nested block, a key given twice, anchors or tags on a value).
std::optional<std::string> SetYAMLKeys(std::string_view text, std::string_view section,
                                       const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace qor::common
