/*
 * Turns a User-Agent string into a short, ranked list of wildcard patterns with a risk and a
 * confidence, and reads lists of the same shape from an AI answer. ExtractUASignatures feeds a
 * SignatureList from three sources in turn, the keyword table, the product tokens and the length
 * check, then sorts and cuts the result. On the other side parseUAJSON decodes the model's text
 * and fills the gaps in its signatures. mergeSignatures joins two such lists without repeating a
 * pattern, and overallRisk reduces a list to its highest risk.
 */
#include "server/ai/ua_signature.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/common/geo.h"

namespace qor::ai {

namespace {

// Keywords must be written in lower case, since only the UA is lowered before the search. A
// trailing "/" as in "curl/" demands the product/version form, so a UA that merely contains "curl"
// does not match.
struct KnownSignature {
  std::string_view keyword;  // matched as a substring of the lower-cased UA
  std::string_view name;
  std::string_view category;
  std::string_view risk;
};

// Tried in this order; the order decides which rows survive the limit of 8
// among signatures of equal risk.
constexpr std::array<KnownSignature, 45> kKnownSignatures{{
    {"sqlmap", "SQLMap 扫描", "scanner", "high"},
    {"nikto", "Nikto 扫描", "scanner", "high"},
    {"nmap", "Nmap 探测", "scanner", "high"},
    {"masscan", "Masscan", "scanner", "high"},
    {"dirbuster", "DirBuster", "scanner", "high"},
    {"gobuster", "GoBuster", "scanner", "high"},
    {"wfuzz", "Wfuzz", "scanner", "high"},
    {"nuclei", "Nuclei", "scanner", "high"},
    {"zgrab", "ZGrab", "scanner", "high"},
    {"python-requests", "Python Requests", "script", "medium"},
    {"python-urllib", "Python Urllib", "script", "medium"},
    {"go-http-client", "Go HTTP Client", "script", "medium"},
    {"java/", "Java HTTP", "script", "medium"},
    {"okhttp", "OkHttp", "script", "medium"},
    {"curl/", "cURL", "script", "medium"},
    {"wget/", "Wget", "script", "medium"},
    {"libwww-perl", "Perl LWP", "script", "medium"},
    {"scrapy", "Scrapy", "crawler", "medium"},
    {"httpclient", "HttpClient", "script", "medium"},
    {"axios/", "Axios", "script", "low"},
    {"node-fetch", "Node Fetch", "script", "medium"},
    {"headlesschrome", "Headless Chrome", "bot", "high"},
    {"phantomjs", "PhantomJS", "bot", "high"},
    {"selenium", "Selenium", "bot", "high"},
    {"puppeteer", "Puppeteer", "bot", "high"},
    {"googlebot", "Googlebot", "crawler", "low"},
    {"bingbot", "Bingbot", "crawler", "low"},
    {"baiduspider", "Baiduspider", "crawler", "low"},
    {"yandexbot", "YandexBot", "crawler", "low"},
    {"duckduckbot", "DuckDuckBot", "crawler", "low"},
    {"facebookexternalhit", "Facebook Bot", "crawler", "low"},
    {"twitterbot", "TwitterBot", "crawler", "low"},
    {"semrushbot", "SemrushBot", "crawler", "medium"},
    {"ahrefsbot", "AhrefsBot", "crawler", "medium"},
    {"mj12bot", "MJ12bot", "crawler", "medium"},
    {"dotbot", "DotBot", "crawler", "medium"},
    {"petalbot", "PetalBot", "crawler", "medium"},
    {"bytespider", "ByteSpider", "crawler", "medium"},
    {"gptbot", "GPTBot", "crawler", "medium"},
    {"claudebot", "ClaudeBot", "crawler", "medium"},
    {"ccbot", "CCBot", "crawler", "medium"},
    {"bot", "通用 Bot", "bot", "medium"},
    {"spider", "Spider", "crawler", "medium"},
    {"crawler", "Crawler", "crawler", "medium"},
    {"scraper", "Scraper", "crawler", "medium"},
}};

// Browser boilerplate, compared with the whole lower-cased token.
constexpr std::array<std::string_view, 36> kNoiseWords{
    "mozilla", "applewebkit", "chrome", "safari", "gecko", "firefox",
    "edg", "edge", "opr", "version", "mobile", "like",
    "geckotrailer", "compatible", "windows", "linux", "android", "macintosh",
    "intel", "mac", "os", "x", "nt", "wow64",
    "x64", "khtml", "webkit", "crios", "fxios", "rv",
    "http", "https", "www", "com", "net", "org",
};

// The count includes the table rows already in the list, so a UA with many known keywords leaves
// less room for tokens.
constexpr size_t kMaxScanned = 12;  // the token scan stops at this many signatures
// Applied after sorting, so the lowest-ranked signatures are the ones dropped.
constexpr size_t kMaxLocal = 8;
// When the first list brings 8 signatures, at least two places remain for new patterns from the
// second.
constexpr size_t kMaxMerged = 10;
// The comparison is strict and counts bytes after trimming: 11 is short, 12 is not.
constexpr size_t kShortUABytes = 12;

constexpr double kEmptyConfidence = 0.95;
constexpr double kKnownConfidence = 0.9;
constexpr double kTokenConfidence = 0.65;
constexpr double kShortConfidence = 0.8;

// Group 1 is the product token; a "/version" behind it is consumed with it so
// that version text never turns into tokens of its own.
const RE2& tokenExpression() {
  // Compiled once, on the first call, and shared afterwards; the language makes that first
  // initialisation thread-safe. A token has 3 to 41 characters and starts with a letter, so
  // "Foo/1.2" yields "Foo", and a bare "10.0" yields nothing.
  static const RE2 re(R"((?i)([a-z][a-z0-9._-]{2,40})(?:/[\w.\-]+)?)");
  return re;
}

// Used instead of std::tolower, which depends on the locale and is undefined for negative char
// values such as UTF-8 bytes can have.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only on purpose: bytes of multi-byte UTF-8 sequences pass through
// untouched, so valid UTF-8 stays valid.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Must come first: the loop runs over the length of `a` and indexes `b` with it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string wrapPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '*';
  out += text;
  out += '*';
  return out;
}

// A list under construction where the first signature of each pattern wins.
class SignatureList {
 public:
  // Compares trimmed, lower-cased patterns, so callers must add the preferred source first. A
  // blank pattern is dropped before it reaches the key set. A pattern that already has a "*" is
  // stored as given, and one without is stored in lower case between two stars.
  void add(UASignature s) {
    std::string key = toLowerASCII(common::TrimSpace(s.Pattern));
    if (key.empty() || !keys_.insert(key).second) return;
    if (key.find('*') == std::string::npos) s.Pattern = wrapPattern(key);
    items_.push_back(std::move(s));
  }
  size_t size() const { return items_.size(); }
  // Ends the use of the list: the keys stay behind, so a pattern added later could be dropped as a
  // duplicate of one already taken.
  std::vector<UASignature> take() { return std::move(items_); }

 private:
  std::vector<UASignature> items_;
  std::unordered_set<std::string> keys_;
};

UASignature emptyUASignature() {
  return {"*", "空 UA", "empty", "high", kEmptyConfidence, "空/缺失 User-Agent，常见于扫描器或脚本"};
}

// The wrapped keyword is the same pattern tokenSignature would build for an equal token.
// "sqlmap/1.7" thus gives "*sqlmap*" twice, and the table row wins because it is added first.
UASignature knownSignature(const KnownSignature& row) {
  return {wrapPattern(row.keyword), std::string(row.name), std::string(row.category),
          std::string(row.risk), kKnownConfidence, fmt::format("匹配已知特征: {}", row.keyword)};
}

// Takes the token in both spellings: `token` as written for the texts people read, `lower` for the
// pattern and the category test. A token such as "MyCrawlTool" contains "crawl" and is filed as
// "bot"; the risk is medium either way.
UASignature tokenSignature(std::string_view token, std::string_view lower) {
  bool botLike = lower.find("bot") != std::string_view::npos ||
                 lower.find("spider") != std::string_view::npos ||
                 lower.find("crawl") != std::string_view::npos;
  return {wrapPattern(lower), fmt::format("特征 {}", token), botLike ? "bot" : "suspicious",
          "medium", kTokenConfidence, fmt::format("从 UA 提取的产品标识: {}", token)};
}

// The pattern covers the whole UA, version included, so it is much narrower than one made from a
// token.
UASignature shortUASignature(std::string_view lowerUA) {
  return {wrapPattern(lowerUA), "短 UA", "suspicious", "high", kShortConfidence,
          "UA 异常过短，疑似伪造或脚本"};
}

// Returns the error text, or an empty string when `j[key]` is absent, null
// or a string (then copied into `out`).
std::string readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fmt::format("字段 {} 不是字符串", key);
  out = it->get<std::string>();
  return {};
}

// A null element yields a signature with default fields, which parseUAJSON later drops for its
// blank pattern. A field of the wrong type fails the element, and with it the whole answer.
std::expected<UASignature, std::string> decodeSignature(const nlohmann::json& j) {
  UASignature s;
  if (j.is_null()) return s;
  if (!j.is_object()) return std::unexpected("signatures 的元素不是对象");
  // The pairs are copied, but each holds a pointer into `s`, so readString writes straight into
  // the result.
  for (auto [key, field] : {std::pair{"pattern", &s.Pattern}, std::pair{"name", &s.Name},
                            std::pair{"category", &s.Category}, std::pair{"risk", &s.Risk},
                            std::pair{"description", &s.Description}}) {
    if (auto err = readString(j, key, *field); !err.empty()) return std::unexpected(err);
  }
  if (auto it = j.find("confidence"); it != j.end() && !it->is_null()) {
    // Integers and fractions both pass, and the value is taken without a range check.
    if (!it->is_number()) return std::unexpected("字段 confidence 不是数字");
    s.Confidence = it->get<double>();
  }
  return s;
}

// Stops at the first error, so a caller gets either a complete result or a message, never half a
// list. Absent or null fields keep their defaults.
std::expected<uaAIResult, std::string> decodeResult(const nlohmann::json& j) {
  uaAIResult r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::unexpected("AI 返回的 JSON 不是对象");
  if (auto err = readString(j, "summary", r.Summary); !err.empty()) return std::unexpected(err);
  if (auto err = readString(j, "risk", r.Risk); !err.empty()) return std::unexpected(err);
  if (auto it = j.find("signatures"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("字段 signatures 不是数组");
    for (const auto& elem : *it) {
      auto s = decodeSignature(elem);
      if (!s) return std::unexpected(s.error());
      r.Signatures.push_back(std::move(*s));
    }
  }
  return r;
}

}  // namespace

// An ordered_json keeps the keys in the order they are assigned here; the plain json type would
// sort them by name.
void to_json(nlohmann::ordered_json& j, const UASignature& s) {
  j = nlohmann::ordered_json::object();
  j["pattern"] = s.Pattern;
  j["name"] = s.Name;
  j["category"] = s.Category;
  j["risk"] = s.Risk;
  j["confidence"] = s.Confidence;
  j["description"] = s.Description;
}

void to_json(nlohmann::ordered_json& j, const uaAIResult& r) {
  j = nlohmann::ordered_json::object();
  j["summary"] = r.Summary;
  j["risk"] = r.Risk;
  // Set up front so that a result without signatures is written as [] and not as null.
  j["signatures"] = nlohmann::ordered_json::array();
  for (const auto& s : r.Signatures) j["signatures"].push_back(s);
}

bool isCommonUANoise(std::string_view token) {
  // Lowers the token itself, so callers may pass any letter case. Only whole words count: "Chrome"
  // is noise, "HeadlessChrome" is not.
  std::string lower = toLowerASCII(token);
  return std::find(kNoiseWords.begin(), kNoiseWords.end(), lower) != kNoiseWords.end();
}

// Case-sensitive, and total: an empty or unfamiliar word ranks as low. The sort and overallRisk
// both rely on this scale.
int riskRank(std::string_view risk) {
  if (risk == "high") return 3;
  if (risk == "medium") return 2;
  return 1;
}

std::string overallRisk(const std::vector<UASignature>& signatures) {
  std::string risk = "low";
  // Starts below the lowest rank, so the first signature sets the result and a later one replaces
  // it only with a strictly higher rank. An empty list gives "low".
  int best = 0;
  for (const auto& s : signatures) {
    int rank = riskRank(s.Risk);
    if (rank > best) {
      best = rank;
      risk = s.Risk;
    }
  }
  return risk;
}

std::vector<UASignature> ExtractUASignatures(std::string_view ua) {
  std::string_view trimmed = common::TrimSpace(ua);
  // "-" is what web server logs commonly write for a missing header. The early return matters, as
  // the "*" pattern stands alone and is never mixed with others.
  if (trimmed.empty() || trimmed == "-" || equalFoldASCII(trimmed, "unknown")) {
    return {emptyUASignature()};
  }

  SignatureList list;
  const std::string lower = toLowerASCII(trimmed);
  // Every row is tried, so one UA can match several. "Googlebot/2.1" matches "googlebot" (low) and
  // "bot" (medium); its token repeats "*googlebot*" and is dropped, and after sorting the medium
  // "*bot*" comes first.
  for (const auto& row : kKnownSignatures) {
    if (lower.find(row.keyword) != std::string::npos) list.add(knownSignature(row));
  }

  // Matches are taken left to right without overlap, in the UA's own letter
  // case; the token keeps its case for display, the pattern is lower-cased.
  re2::StringPiece rest(trimmed.data(), trimmed.size());
  // Both pieces are views into the caller's text, which nothing here copies or changes; each
  // successful match moves `rest` past the token and its version.
  re2::StringPiece token;
  while (RE2::FindAndConsume(&rest, tokenExpression(), &token)) {
    std::string_view written(token.data(), token.size());
    std::string t = toLowerASCII(written);
    if (t.size() < 3 || isCommonUANoise(t)) continue;
    list.add(tokenSignature(written, t));
    // Checked after the add, and reached only by tokens that are not noise.
    if (list.size() >= kMaxScanned) break;
  }

  if (trimmed.size() < kShortUABytes) list.add(shortUASignature(lower));

  std::vector<UASignature> out = list.take();
  // Stable, so signatures equal in risk and confidence keep the order they were added in: table
  // order for keywords, UA order for tokens.
  std::stable_sort(out.begin(), out.end(), [](const UASignature& a, const UASignature& b) {
    int ra = riskRank(a.Risk), rb = riskRank(b.Risk);
    if (ra != rb) return ra > rb;
    return a.Confidence > b.Confidence;
  });
  if (out.size() > kMaxLocal) out.resize(kMaxLocal);
  return out;
}

// Accepts JSON wrapped in prose or a code fence by keeping the text from the first "{" to the last
// "}". Without such a pair the whole text is parsed, so "null" gives an empty result and plain
// words give the parser's error.
std::expected<uaAIResult, std::string> parseUAJSON(std::string_view answer) {
  std::string_view text = common::TrimSpace(answer);
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    text = text.substr(open, close - open + 1);
  }

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Syntax errors were caught above; from here on failures are values, with a message that names
  // the wrong type.
  auto decoded = decodeResult(doc);
  if (!decoded) return decoded;

  std::vector<UASignature> cleaned;
  for (auto& s : decoded->Signatures) {
    std::string pattern(common::TrimSpace(s.Pattern));
    // A signature without a pattern could match nothing, so it is skipped instead of failing the
    // answer.
    if (pattern.empty()) continue;
    // Gives a bare word the same substring form as the local patterns, which lets mergeSignatures
    // recognise duplicates between the two.
    if (pattern.find('*') == std::string::npos) pattern = wrapPattern(pattern);
    s.Pattern = std::move(pattern);
    if (s.Name.empty()) s.Name = "AI 特征";
    if (s.Risk.empty()) s.Risk = "medium";
    if (s.Category.empty()) s.Category = "suspicious";
    cleaned.push_back(std::move(s));
  }
  decoded->Signatures = std::move(cleaned);
  return decoded;
}

// The first list takes precedence, both for duplicate patterns and for places under the limit.
// Patterns are compared whole, stars included, without regard to ASCII case. The result keeps the
// input order and is not sorted again.
std::vector<UASignature> mergeSignatures(const std::vector<UASignature>& first,
                                         const std::vector<UASignature>& second) {
  std::vector<UASignature> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const auto& s : *list) {
      if (out.size() >= kMaxMerged) return out;
      if (seen.insert(toLowerASCII(s.Pattern)).second) out.push_back(s);
    }
  }
  return out;
}

}  // namespace qor::ai
