#include "server/store/sqlite/logsearch.h"

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/common/geo.h"
#include "server/database/logsearch.h"

namespace qor::store::sqlite {

namespace {

// More stored values than this matching one filter: it selects too widely
// for the index to be of use, and the records are read in time order instead.
constexpr int64_t kMaxTerms = 200;

// One condition as the index sees it: `query` empty means it can't narrow it.
struct Part {
  std::string query;
  bool exact = false;
  bool none = false;
};

// ASCII letters lowered, the only case LIKE ignores, as the index stores
// the texts.
std::string foldASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Characters (not bytes) of a UTF-8 text: trigrams are made of characters.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string phrase(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// "column contains value" (LIKE "%value%") over a column indexed as folded
// text. '%' and '_' keep their LIKE meaning: the literal runs between them
// of at least three characters must all occur, which narrows without
// deciding; a value without them of at least three characters is one exact
// phrase.
Part textPart(std::string_view column, const std::string& value) {
  std::string folded = foldASCII(value);
  std::vector<std::string> runs;
  size_t start = 0;
  for (size_t i = 0; i <= folded.size(); ++i) {
    if (i == folded.size() || folded[i] == '%' || folded[i] == '_') {
      if (i > start && characters(std::string_view(folded).substr(start, i - start)) >= 3) {
        runs.push_back(folded.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  if (runs.empty()) return {};
  Part p;
  p.exact = runs.size() == 1 && runs[0] == folded;
  p.query = std::string(column) + " : (";
  for (size_t i = 0; i < runs.size(); ++i) p.query += (i ? " AND " : "") + phrase(runs[i]);
  p.query += ")";
  return p;
}

// "column LIKE pattern" over a column indexed through the terms table: the
// stored values that match, looked up there, exactly.
db::Result<Part> termsPart(db::Conn& conn, const char* kind, std::string_view column, const std::string& pattern) {
  std::vector<int64_t> ids;
  auto r = db::Query(conn, "SELECT id FROM access_log_search_terms WHERE kind = ? AND value LIKE ? LIMIT ?",
                     {kind, pattern, kMaxTerms + 1}, [&](const db::Row& row) { ids.push_back(row.Int(0)); });
  if (!r) return std::unexpected(r.error());
  if (ids.size() > size_t(kMaxTerms)) return Part{};
  if (ids.empty()) return Part{"", true, true};
  Part p{std::string(column) + " : (", true, false};
  for (size_t i = 0; i < ids.size(); ++i) p.query += (i ? " OR " : "") + phrase(db::TermToken(ids[i]));
  p.query += ")";
  return p;
}

std::string contains(const std::string& value) { return "%" + value + "%"; }

}  // namespace

db::Result<SearchMatch> MatchFilter(db::Conn& conn, const LogFilter& f) {
  std::vector<Part> parts;
  if (!f.ip.empty()) parts.push_back(textPart("source_ip", f.ip));
  for (auto [value, kind, column] : {std::tuple{&f.ua, "ua", "user_agent"}, std::tuple{&f.rule, "rule", "rule_name"}}) {
    if (value->empty()) continue;
    auto p = termsPart(conn, kind, column, contains(*value));
    if (!p) return std::unexpected(p.error());
    parts.push_back(*p);
  }
  if (!f.country.empty()) {
    auto p = termsPart(conn, "country", "country", contains(common::ToUpper(f.country)));
    if (!p) return std::unexpected(p.error());
    parts.push_back(*p);
  }
  if (!f.keyword.empty()) {
    // In the User-Agent or in the path.
    auto ua = termsPart(conn, "ua", "user_agent", contains(f.keyword));
    if (!ua) return std::unexpected(ua.error());
    Part path = textPart("path", f.keyword);
    if (ua->none) {
      parts.push_back(path);
    } else if (ua->query.empty() || path.query.empty()) {
      parts.push_back({});
    } else {
      parts.push_back({"(" + ua->query + " OR " + path.query + ")", path.exact, false});
    }
  }

  SearchMatch m;
  m.exact = true;
  for (const auto& p : parts) {
    if (p.none) return SearchMatch{"", true, true};
    if (p.query.empty()) {
      m.exact = false;
      continue;
    }
    m.query += (m.query.empty() ? "" : " AND ") + p.query;
    m.exact = m.exact && p.exact;
  }
  if (m.query.empty()) m.exact = false;
  return m;
}

}  // namespace qor::store::sqlite
