#include "pkg/common/yamledit.h"

#include <algorithm>
#include <cctype>

namespace qor::common {

namespace {

struct Line {
  std::string text;  // without its line end
  std::string eol;   // "\n", "\r\n" or "" for a last line without one
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({std::string(text.substr(start)), ""});
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back({std::string(text.substr(start, end - start)), std::string(text.substr(end, nl + 1 - end))});
    start = nl + 1;
  }
  return lines;
}

size_t indentOf(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// Blank or a comment: lines that belong to no key.
bool isFiller(std::string_view s) {
  size_t i = indentOf(s);
  while (i < s.size() && s[i] == '\t') ++i;
  return i == s.size() || s[i] == '#';
}

// A tab where indentation is read: YAML forbids it, and columns would lie.
bool tabIndented(std::string_view s) { return indentOf(s) < s.size() && s[indentOf(s)] == '\t'; }

struct KeyLine {
  std::string key;
  size_t valueStart = 0;  // index just after the ':'
};

// "key:" or "key: value" at column `at`; plain or simply quoted keys.
std::optional<KeyLine> parseKey(std::string_view s, size_t at) {
  std::string key;
  size_t i = at;
  if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
    char q = s[i++];
    size_t close = s.find(q, i);
    if (close == std::string_view::npos) return std::nullopt;
    key = std::string(s.substr(i, close - i));
    if (key.find('\\') != std::string::npos) return std::nullopt;
    i = close + 1;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
  } else {
    if (i >= s.size() || s[i] == '-' || s[i] == '?' || s[i] == '#' || s[i] == '{' || s[i] == '[' || s[i] == '&' ||
        s[i] == '*' || s[i] == '!' || s[i] == '|' || s[i] == '>')
      return std::nullopt;
    size_t colon = i;
    while (colon < s.size()) {
      colon = s.find(':', colon);
      if (colon == std::string_view::npos) return std::nullopt;
      if (colon + 1 == s.size() || s[colon + 1] == ' ' || s[colon + 1] == '\t') break;
      ++colon;
    }
    key = std::string(s.substr(i, colon - i));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    i = colon;
  }
  return KeyLine{std::move(key), i + 1};
}

// What follows a value on its line: nothing, or blanks and a comment.
std::optional<std::string> trailingComment(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i == rest.size()) return std::string();
  if (i == 0 || rest[i] != '#') return std::nullopt;
  return std::string(rest);
}

// The comment kept after a replaced value, or nullopt when the old value is
// of a kind this editor does not replace. `multiLine` is set when the value
// goes on past its line (block scalars, open quotes, folded plain text).
std::optional<std::string> oldValueComment(std::string_view rest, bool& multiLine) {
  multiLine = false;
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i == rest.size()) return std::string();
  if (i == 0) return std::nullopt;
  char c = rest[i];
  if (c == '#') return std::string(rest);
  if (c == '{' || c == '[' || c == '&' || c == '*' || c == '!' || c == '%' || c == '@' || c == '`')
    return std::nullopt;
  if (c == '|' || c == '>') {
    multiLine = true;
    return std::string();
  }
  if (c == '"' || c == '\'') {
    size_t j = i + 1;
    while (j < rest.size()) {
      if (c == '"' && rest[j] == '\\') {
        j += 2;
        continue;
      }
      if (rest[j] == c) {
        if (c == '\'' && j + 1 < rest.size() && rest[j + 1] == '\'') {
          j += 2;
          continue;
        }
        return trailingComment(rest.substr(j + 1));
      }
      ++j;
    }
    multiLine = true;  // the quotes close on a later line
    return std::string();
  }
  // A plain value runs to a comment, which needs a blank before '#'.
  for (size_t j = i; j < rest.size(); ++j) {
    if (rest[j] == '#' && (rest[j - 1] == ' ' || rest[j - 1] == '\t')) {
      size_t k = j;
      while (k > i && (rest[k - 1] == ' ' || rest[k - 1] == '\t')) --k;
      return std::string(rest.substr(k));
    }
  }
  return std::string();
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string YAMLScalar(std::string_view value) {
  bool plain = !value.empty() && std::isalpha(static_cast<unsigned char>(value.front())) && value.back() != ':';
  for (char c : value) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == ':' ||
              c == '@' || c == '+' || c == '-';
    if (!ok) plain = false;
  }
  for (const char* word : {"true", "false", "yes", "no", "on", "off", "y", "n", "null"})
    if (equalFold(value, word)) plain = false;
  if (plain) return std::string(value);

  std::string out = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    // The line breaks of YAML 1.1 (NEL, LS, PS) would be folded by readers.
    if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85) {
      out += "\\N";
      ++i;
      continue;
    }
    if (c == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) == 0xa8 || static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\L" : "\\P";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

std::optional<std::string> SetYAMLKeys(std::string_view text, std::string_view section,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<Line> lines = splitLines(text);

  // The top level: a mapping of keys at column 0.
  std::optional<size_t> header;
  size_t defaultIndent = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& s = lines[i].text;
    if (isFiller(s)) continue;
    if (tabIndented(s)) return std::nullopt;
    size_t ind = indentOf(s);
    if (ind > 0) {
      if (defaultIndent == 0) defaultIndent = ind;
      continue;
    }
    if (s == "---" && !header && i == 0) continue;
    auto key = parseKey(s, 0);
    if (!key) return std::nullopt;
    if (key->key != section) continue;
    if (header) return std::nullopt;
    // "section:" alone, perhaps with a comment: a block mapping follows.
    std::string_view after = std::string_view(s).substr(key->valueStart);
    size_t k = after.find_first_not_of(" \t");
    if (k != std::string_view::npos && after[k] != '#') return std::nullopt;
    header = i;
  }
  if (defaultIndent == 0) defaultIndent = 4;

  std::string out;
  auto emit = [&](const std::vector<Line>& ls) {
    for (const Line& l : ls) out += l.text + l.eol;
  };

  if (!header) {
    out = std::string(text);
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += std::string(section) + ":\n";
    for (const auto& [key, value] : values) out += std::string(defaultIndent, ' ') + key + ": " + value + "\n";
    return out;
  }

  // The section's body runs to the next line at column 0 that is no comment.
  size_t bodyEnd = *header + 1;
  while (bodyEnd < lines.size() && (isFiller(lines[bodyEnd].text) || indentOf(lines[bodyEnd].text) > 0)) ++bodyEnd;
  size_t childIndent = 0;
  for (size_t i = *header + 1; i < bodyEnd && childIndent == 0; ++i)
    if (!isFiller(lines[i].text)) childIndent = indentOf(lines[i].text);
  if (childIndent == 0) childIndent = defaultIndent;

  std::vector<bool> done(values.size(), false);
  std::vector<bool> drop(lines.size(), false);
  size_t lastContent = *header;
  for (size_t i = *header + 1; i < bodyEnd; ++i) {
    const std::string& s = lines[i].text;
    if (isFiller(s)) continue;
    if (tabIndented(s)) return std::nullopt;
    lastContent = i;
    size_t ind = indentOf(s);
    if (ind > childIndent) continue;  // part of an earlier key's value
    if (ind < childIndent) return std::nullopt;
    auto key = parseKey(s, ind);
    if (!key) return std::nullopt;
    auto wanted = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key->key; });
    if (wanted == values.end()) continue;
    size_t w = static_cast<size_t>(wanted - values.begin());
    if (done[w]) return std::nullopt;
    done[w] = true;

    // Lines deeper than the key that carry text continue its value.
    size_t next = i + 1;
    size_t lastDeep = i;
    while (next < bodyEnd) {
      const std::string& t = lines[next].text;
      if (!isFiller(t)) {
        if (indentOf(t) <= childIndent) break;
        lastDeep = next;
      }
      ++next;
    }
    bool multi = false;
    auto comment = oldValueComment(std::string_view(s).substr(key->valueStart), multi);
    if (!comment) return std::nullopt;
    std::string_view after = std::string_view(s).substr(key->valueStart);
    size_t k = after.find_first_not_of(" \t");
    bool emptyOnLine = k == std::string_view::npos || after[k] == '#';
    if (lastDeep > i) {
      if (emptyOnLine) return std::nullopt;  // a nested block, not a scalar
      // Deeper lines starting with '#' are text of a block scalar, not
      // comments: they go with the value.
      for (size_t d = i + 1; d <= lastDeep; ++d) drop[d] = true;
      comment = std::string();  // it sat before the value's end
    }
    lines[i].text = s.substr(0, key->valueStart) + " " + wanted->second + *comment;
  }

  std::vector<Line> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) kept.push_back(lines[i]);
    if (i != lastContent) continue;
    const std::string eol = lines[*header].eol.empty() ? "\n" : lines[*header].eol;
    for (size_t w = 0; w < values.size(); ++w) {
      if (done[w]) continue;
      if (kept.back().eol.empty()) kept.back().eol = eol;
      kept.push_back({std::string(childIndent, ' ') + values[w].first + ": " + values[w].second, eol});
    }
  }
  emit(kept);
  return out;
}

}  // namespace qor::common
