#include "server/store/sqlite/logsearch.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/common/geo.h"
#include "server/store/sqlite/searchindex.h"
#include "server/store/sqlite/summaries.h"

namespace qor::store::sqlite {

namespace {

// One condition as the index sees it: `query` empty means it can't narrow it.
struct Part {
  std::string query;
  bool exact = false;
  bool none = false;
  bool common = false;  // a phrase of it is made of common trigrams only
  // The index's pages of its shortest list, at most (see listPages): a
  // bound on the records it gives.
  int64_t fewest = kUnknownPages;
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

// A phrase is matched by reading the record lists of all its trigrams in
// step; when some are long, reading only the shortest one's list and
// checking each of its records may cost less (SearchPlanner::checkCost).

// The UTF-8 characters of a text.
std::vector<std::string_view> splitCharacters(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 1; i <= s.size(); ++i) {
    if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      out.push_back(s.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

// The records an FTS5 query over access_log_search matches, counted up to
// `limit`.
db::Result<int64_t> CountMatchesUpTo(db::Conn& conn, const std::string& query, int64_t limit) {
  return db::QueryInt(conn,
                      "SELECT count(*) FROM (SELECT 1 FROM access_log_search WHERE access_log_search MATCH ? LIMIT ?)",
                      {query, limit});
}

// The length of a trigram's record list, in leaf pages of the index, from
// FTS5's page directory (access_log_search_idx: per segment, the key each
// leaf page's first starting term begins with — "0" and the term's bytes —
// and the page number, shifted left by one): the pages from the one where
// the list starts to the one where the next term starts. A few b-tree
// lookups however long the list. A trigram the index lacks gets the span
// of the one before it, so this is an upper bound; a list after the last
// directory entry of a segment can't be told (kUnknownPages).
db::Result<int64_t> listPages(db::Conn& conn, std::string_view trigram) {
  int64_t pages = 0;
  auto r = db::Query(conn,
                     "WITH k (key) AS (SELECT CAST('0' || ?1 AS BLOB)) "
                     "SELECT (SELECT pgno >> 1 FROM access_log_search_idx WHERE segid = s.segid AND term > k.key "
                     "ORDER BY term LIMIT 1) - (SELECT pgno >> 1 FROM access_log_search_idx WHERE segid = s.segid "
                     "AND term <= k.key ORDER BY term DESC LIMIT 1) "
                     "FROM (SELECT DISTINCT segid FROM access_log_search_idx) AS s, k",
                     {std::string(trigram)}, [&](const db::Row& row) {
                       pages = row.IsNull(0) ? kUnknownPages : std::min(pages + row.Int(0), kUnknownPages);
                     });
  if (!r) return std::unexpected(r.error());
  return pages;
}

// The phrase of a run as an FTS5 query over `column`, exact; or, when the
// lists of its trigrams are longer together than the shortest one's list
// with a check of each of its records, that trigram alone (every record
// holding the run holds it), which is not exact.
struct Run {
  std::string query;
  bool exact = true;
  bool common = false;  // even the shortest list is a common trigram's
  int64_t fewest = 0;   // the pages of the shortest list
};

db::Result<Run> runQuery(db::Conn& conn, std::string_view column, const std::string& run,
                         const SearchPlanner& planner) {
  const std::string prefix = std::string(column) + " : ";
  Run whole{prefix + phrase(run)};
  auto chars = splitCharacters(run);
  if (chars.size() < 4) {
    auto pages = listPages(conn, run);
    if (!pages) return std::unexpected(pages.error());
    whole.fewest = *pages;
    return whole;
  }
  int64_t total = 0, fewest = kUnknownPages;
  std::string_view rarest;
  for (size_t i = 0; i + 3 <= chars.size(); ++i) {
    std::string_view trigram(chars[i].data(), chars[i + 2].data() + chars[i + 2].size() - chars[i].data());
    auto pages = listPages(conn, trigram);
    if (!pages) return std::unexpected(pages.error());
    total = std::min(total + *pages, kUnknownPages);
    if (rarest.empty() || *pages < fewest) fewest = *pages, rarest = trigram;
  }
  const bool alone = fewest < kUnknownPages && fewest * (1 + planner.checkCost) < total;
  Run out = alone ? Run{prefix + phrase(rarest), false} : whole;
  out.fewest = fewest;
  // Whether even the shortest list is long, counted exactly.
  auto n = CountMatchesUpTo(conn, prefix + phrase(rarest), planner.commonTrigram);
  if (!n) return std::unexpected(n.error());
  out.common = *n >= planner.commonTrigram;
  // A trigram no record holds: the run matches nothing, and so does the
  // trigram alone, exactly.
  if (*n == 0) out.exact = true;
  return out;
}

// "column contains value" (LIKE "%value%") over a column indexed as folded
// text. '%' and '_' keep their LIKE meaning: the literal runs between them
// of at least three characters must all occur, which narrows without
// deciding; a value without them of at least three characters is one exact
// phrase.
db::Result<Part> textPart(db::Conn& conn, std::string_view column, const std::string& value,
                          const SearchPlanner& planner) {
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
  if (runs.empty()) return Part{};
  Part p;
  p.exact = runs.size() == 1 && runs[0] == folded;
  p.query = "(";
  for (size_t i = 0; i < runs.size(); ++i) {
    auto q = runQuery(conn, column, runs[i], planner);
    if (!q) return std::unexpected(q.error());
    p.query += (i ? " AND " : "") + q->query;
    p.exact = p.exact && q->exact;
    p.common = p.common || q->common;
    p.fewest = std::min(p.fewest, q->fewest);
  }
  p.query += ")";
  return p;
}

// "column LIKE pattern" over a column indexed through the terms table: the
// stored values that match, looked up there, exactly.
db::Result<Part> termsPart(db::Conn& conn, const char* kind, std::string_view column, const std::string& pattern,
                           const SearchPlanner& planner) {
  std::vector<int64_t> ids;
  auto r = db::Query(conn, "SELECT id FROM access_log_search_terms WHERE kind = ? AND value LIKE ? LIMIT ?",
                     {kind, pattern, planner.maxTerms + 1}, [&](const db::Row& row) { ids.push_back(row.Int(0)); });
  if (!r) return std::unexpected(r.error());
  if (ids.size() > size_t(planner.maxTerms)) return Part{};
  if (ids.empty()) return Part{"", true, true};
  Part p{std::string(column) + " : (", true, false};
  for (size_t i = 0; i < ids.size(); ++i) p.query += (i ? " OR " : "") + phrase(db::TermToken(ids[i]));
  p.query += ")";
  return p;
}

std::string contains(const std::string& value) { return "%" + value + "%"; }

// The records whose value of one kind is LIKE `pattern`, from the per-value
// counts; nothing when the pattern matches a value they leave out ("" stands
// for NULL in access_log_value_stats; the User-Agent and region tables hold
// neither "" nor "-").
db::Result<std::optional<int64_t>> valueTotal(db::Conn& conn, std::string_view kind, const std::string& pattern) {
  const bool dashKept = kind == "ip" || kind == "rule" || kind == "path";
  auto left = db::QueryInt(conn, "SELECT '' LIKE ?1 OR ('-' LIKE ?1 AND NOT ?2)", {pattern, int64_t{dashKept}});
  if (!left) return std::unexpected(left.error());
  if (*left) return std::nullopt;
  std::string sql;
  db::Params params{pattern};
  if (kind == "ua") {
    sql = "SELECT coalesce(sum(total), 0) FROM access_log_ua_stats WHERE user_agent LIKE ?";
  } else if (kind == "country") {
    sql = "SELECT coalesce(sum(total), 0) FROM access_log_region_stats WHERE country LIKE ?";
  } else {
    sql = "SELECT coalesce(sum(total), 0) FROM access_log_value_stats WHERE kind = ? AND value LIKE ?";
    params.insert(params.begin(), std::string(kind));
  }
  auto n = db::QueryInt(conn, sql, params);
  if (!n) return std::unexpected(n.error());
  return *n;
}

}  // namespace

SearchPlanner PlannerFromEnv() {
  SearchPlanner p;
  const char* v = std::getenv("QOR_SEARCH_PLANNER");
  if (v == nullptr) return p;
  const std::pair<std::string_view, int64_t SearchPlanner::*> names[] = {
      {"max_terms", &SearchPlanner::maxTerms},         {"common_trigram", &SearchPlanner::commonTrigram},
      {"check_cost", &SearchPlanner::checkCost},       {"sorted_matches", &SearchPlanner::sortedMatches},
      {"walk_per_match", &SearchPlanner::walkPerMatch}, {"records_per_page", &SearchPlanner::recordsPerPage},
      {"walked_page_end", &SearchPlanner::walkedPageEnd},
  };
  std::string_view rest = v;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(item.data() + eq + 1, item.data() + item.size(), value);
    if (ec != std::errc{} || end != item.data() + item.size() || value <= 0) continue;
    for (const auto& [name, field] : names) {
      if (item.substr(0, eq) == name) p.*field = value;
    }
  }
  return p;
}

bool OneContainsCondition(const LogFilter& f) {
  if (!f.client_id.empty() || !f.action.empty() || f.port || f.from || f.to) return false;
  return !f.ip.empty() + !f.ua.empty() + !f.rule.empty() + !f.country.empty() + !f.keyword.empty() == 1;
}

db::Result<std::optional<int64_t>> SummarisedTotal(db::Conn& conn, const LogFilter& f) {
  if (!OneContainsCondition(f)) return std::nullopt;
  // Records written beside the server reach the summaries within seconds;
  // until then they are counted from the records.
  auto current = db::SummariesCurrent(conn);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::nullopt;
  if (!f.ip.empty()) return valueTotal(conn, "ip", contains(f.ip));
  if (!f.ua.empty()) return valueTotal(conn, "ua", contains(f.ua));
  if (!f.rule.empty()) return valueTotal(conn, "rule", contains(f.rule));
  if (!f.country.empty()) return valueTotal(conn, "country", contains(common::ToUpper(f.country)));
  // In the User-Agent or in the path: the sum of both counts when no record
  // can match on both, that is when one of them matches no stored value.
  // The User-Agent summary holds every User-Agent but "" and "-" (a pattern
  // that matches "" matches every path, and is left to the records below).
  const std::string pattern = contains(f.keyword);
  auto anyUA = db::QueryInt(
      conn, "SELECT '-' LIKE ?1 OR EXISTS (SELECT 1 FROM access_log_ua_stats WHERE user_agent LIKE ?1)", {pattern});
  if (!anyUA) return std::unexpected(anyUA.error());
  auto path = valueTotal(conn, "path", pattern);
  if (!path || !*path) return path;
  if (!*anyUA) return path;
  if (**path != 0) return std::nullopt;
  return valueTotal(conn, "ua", pattern);
}

db::Result<std::optional<int64_t>> CombinedTotal(db::Conn& conn, const LogFilter& f) {
  if (!f.ip.empty() || !f.keyword.empty() || !f.client_id.empty() || !f.action.empty() || f.port || f.from || f.to) {
    return std::nullopt;
  }
  std::string sql = "SELECT coalesce(sum(total), 0) FROM access_log_search_combos WHERE true";
  db::Params params;
  for (auto [value, kind] : {std::pair{f.ua, "ua"}, {f.rule, "rule"}, {common::ToUpper(f.country), "country"}}) {
    if (value.empty()) continue;
    sql += std::string(" AND ") + kind + " IN (SELECT id FROM access_log_search_terms WHERE kind = '" + kind +
           "' AND value LIKE ?)";
    params.emplace_back(contains(value));
  }
  if (params.size() < 2) return std::nullopt;
  auto n = db::QueryInt(conn, sql, params);
  if (!n) return std::unexpected(n.error());
  return *n;
}

db::Result<std::optional<int64_t>> RuleAddressTotal(db::Conn& conn, const LogFilter& f) {
  if (f.ip.empty() || f.rule.empty() || !f.ua.empty() || !f.country.empty() || !f.keyword.empty() ||
      !f.client_id.empty() || !f.action.empty() || f.port || f.from || f.to) {
    return std::nullopt;
  }
  // A pattern of '%' alone matches the empty rule name, whose records the
  // index of addresses per rule leaves out; an address part with LIKE's
  // wildcards or of fewer than three characters is no phrase of it.
  const std::string address = foldASCII(f.ip);
  if (f.rule.find_first_not_of('%') == std::string::npos || address.find_first_of("%_") != std::string::npos ||
      characters(address) < 3) {
    return std::nullopt;
  }
  // Without an index there is nothing to count there.
  auto mark = db::LogSearchMark(conn);
  if (!mark) return std::unexpected(mark.error());
  if (*mark < 0 || *mark >= db::kRuleStretch) return std::nullopt;
  std::vector<int64_t> rules;
  auto r = db::Query(conn, "SELECT id FROM access_log_search_terms WHERE kind = 'rule' AND value LIKE ?",
                     {contains(f.rule)}, [&](const db::Row& row) { rules.push_back(row.Int(0)); });
  if (!r) return std::unexpected(r.error());
  int64_t total = 0;
  for (int64_t rule : rules) {
    auto n = db::QueryInt(conn,
                          "SELECT count(*) FROM access_log_search_rule_ips WHERE access_log_search_rule_ips MATCH ? "
                          "AND rowid >= ? AND rowid < ?",
                          {phrase(address), rule * db::kRuleStretch, (rule + 1) * db::kRuleStretch});
    if (!n) return std::unexpected(n.error());
    total += *n;
  }
  return total;
}

db::Result<SearchMatch> MatchFilter(db::Conn& conn, const LogFilter& f, const SearchPlanner& planner) {
  std::vector<Part> parts;
  std::optional<std::vector<std::string>> addresses;
  int64_t addressRecords = 0;
  int64_t textPages = kUnknownPages;
  if (!f.ip.empty()) {
    auto p = textPart(conn, "source_ip", f.ip, planner);
    if (!p) return std::unexpected(p.error());
    // Made of common trigrams only, the phrase costs more than looking the
    // few addresses it stands for up among the stored ones; they are read
    // from the summaries, which hold them only while nobody else writes.
    if (p->common) {
      auto current = db::SummariesCurrent(conn);
      if (!current) return std::unexpected(current.error());
      if (*current) {
        std::vector<std::string> found;
        auto r = db::Query(conn,
                           "SELECT value, total FROM access_log_value_stats WHERE kind = 'ip' AND value IN "
                           "(SELECT address FROM access_log_search_addresses WHERE address LIKE ?1) "
                           "AND value LIKE ?1 LIMIT ?2",
                           {contains(f.ip), planner.maxTerms + 1}, [&](const db::Row& row) {
                             found.push_back(row.Text(0));
                             addressRecords += row.Int(1);
                           });
        if (!r) return std::unexpected(r.error());
        if (found.empty()) return SearchMatch{"", true, true};
        if (found.size() <= size_t(planner.maxTerms)) addresses = std::move(found);
      }
    }
    if (!addresses) parts.push_back(*p), textPages = std::min(textPages, p->fewest);
  }
  for (auto [value, kind, column] : {std::tuple{&f.ua, "ua", "user_agent"}, std::tuple{&f.rule, "rule", "rule_name"}}) {
    if (value->empty()) continue;
    auto p = termsPart(conn, kind, column, contains(*value), planner);
    if (!p) return std::unexpected(p.error());
    parts.push_back(*p);
  }
  if (!f.country.empty()) {
    auto p = termsPart(conn, "country", "country", contains(common::ToUpper(f.country)), planner);
    if (!p) return std::unexpected(p.error());
    parts.push_back(*p);
  }
  if (!f.keyword.empty()) {
    // In the User-Agent or in the path.
    auto ua = termsPart(conn, "ua", "user_agent", contains(f.keyword), planner);
    if (!ua) return std::unexpected(ua.error());
    auto pathPart = textPart(conn, "path", f.keyword, planner);
    if (!pathPart) return std::unexpected(pathPart.error());
    Part path = *pathPart;
    if (ua->none) {
      parts.push_back(path);
      if (!path.query.empty()) textPages = std::min(textPages, path.fewest);
    } else if (ua->query.empty() || path.query.empty()) {
      parts.push_back({});
    } else {
      parts.push_back({"(" + ua->query + " OR " + path.query + ")", path.exact, false});
    }
  }

  SearchMatch m;
  m.exact = !addresses;
  m.addresses = std::move(addresses);
  m.addressRecords = addressRecords;
  m.textPages = textPages;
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
