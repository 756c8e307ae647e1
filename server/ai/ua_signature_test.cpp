/*
 * Checks the User-Agent signature code through its public functions, from extraction and noise
 * words to JSON output, parsing of model answers, merging and risk ranking. Most tests are tables:
 * inputs sit beside their expected results, and a loop runs each pair under a trace label or
 * message that identifies the failing row. Order matters as much as content, since extraction
 * sorts and caps its list, merging keeps the first of equal patterns, and the overall risk goes to
 * the earliest of the top rank. The tests share only constant strings and small builders, so they
 * can run in any order.
 */
#include "server/ai/ua_signature.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qor::ai {
namespace {

// The part of a signature the extraction table compares. Name and description are left out here
// and pinned by the FixedTexts and KnownRows tests, so a wording change doesn't touch every row of
// the table.
struct Want {
  std::string pattern;
  std::string category;
  std::string risk;
  double confidence;
};

// Compares position by position, so a wrong sort order fails just as a wrong field does. The size
// check is fatal because the loop indexes `got` by the length of `want`. It returns from this
// helper only, so the caller still goes on to its next case.
void expectSignatures(const std::vector<UASignature>& got, const std::vector<Want>& want,
                      const std::string& ua) {
  SCOPED_TRACE("ua: " + ua);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    EXPECT_EQ(got[i].Pattern, want[i].pattern);
    EXPECT_EQ(got[i].Category, want[i].category);
    EXPECT_EQ(got[i].Risk, want[i].risk);
    EXPECT_DOUBLE_EQ(got[i].Confidence, want[i].confidence);
  }
}

// Nearly all of this is boilerplate: the table expects only "win64" to survive, while "x64" and
// "Edg" count as noise.
const std::string kWindowsChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
// Leaves two tokens, "x11" and "x86_64". The underscore doesn't split a token, otherwise "x86" and
// "64" would be looked at separately.
const std::string kLinuxChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Covers the whole path from raw text to sorted, capped list. "curl/8.0" shows the three sources
// together: at 8 bytes it is short (high, 0.8), it holds the known keyword "curl/" (medium, 0.9),
// and its token is "curl" (medium, 0.65). Risk sorts before confidence, so the 0.8 entry leads the
// 0.9 one.
TEST(ExtractUASignatures, Table) {
  // Shared by all the rows that count as no User-Agent: empty, blank, "-" and "unknown" in any
  // letter case, each also tolerating white space around it.
  const Want empty{"*", "empty", "high", 0.95};
  struct Case {
    std::string ua;
    std::vector<Want> want;
  };
  // Expected lists are in final order, not order of discovery. In the Googlebot row both entries
  // have confidence 0.9, yet "*bot*" comes first because medium outranks low. Rows equal in risk
  // and confidence show the discovery order instead, as "*x11*" before "*x86_64*" does.
  const std::vector<Case> cases = {
      {"", {empty}},
      {" \t\r\n", {empty}},
      {"-", {empty}},
      {"  -  ", {empty}},
      {"Unknown", {empty}},
      {"UNKNOWN\n", {empty}},
      // Version text is consumed with its token, so "sqlmap" repeats the
      // known row and is dropped; the row keeps its place and fields.
      {"sqlmap/1.7.2#stable",
       {{"*sqlmap*", "scanner", "high", 0.9}, {"*stable*", "suspicious", "medium", 0.65}}},
      {"curl/8.0",
       {{"*curl/8.0*", "suspicious", "high", 0.8},
        {"*curl/*", "script", "medium", 0.9},
        {"*curl*", "suspicious", "medium", 0.65}}},
      // Unicode white space around the input is trimmed before anything else.
      {"\u00a0curl/8.0\u3000",
       {{"*curl/8.0*", "suspicious", "high", 0.8},
        {"*curl/*", "script", "medium", 0.9},
        {"*curl*", "suspicious", "medium", 0.65}}},
      {kWindowsChrome, {{"*win64*", "suspicious", "medium", 0.65}}},
      {kLinuxChrome,
       {{"*x11*", "suspicious", "medium", 0.65}, {"*x86_64*", "suspicious", "medium", 0.65}}},
      {"Mozilla/5.0 Chrome/120 Safari/537", {}},
      {"Mozilla/5.0 (compatible; Googlebot/2.1)",
       {{"*bot*", "bot", "medium", 0.9}, {"*googlebot*", "crawler", "low", 0.9}}},
      // Tokens naming a bot, spider or crawler are "bot"; the rest "suspicious".
      {"FooBotX/1.0 (https://example.org; SpiderMan; webcrawl3r)",
       {{"*bot*", "bot", "medium", 0.9},
        {"*spider*", "crawler", "medium", 0.9},
        {"*foobotx*", "bot", "medium", 0.65},
        {"*example.org*", "suspicious", "medium", 0.65},
        {"*spiderman*", "bot", "medium", 0.65},
        {"*webcrawl3r*", "bot", "medium", 0.65}}},
      // The whole "/version" tail belongs to the match, not to new tokens.
      {"Foo/1.2.3-beta_x", {{"*foo*", "suspicious", "medium", 0.65}}},
      // The token comes first and claims the pattern the short-UA rule would
      // have added, so only the medium one remains.
      {"ZmEu", {{"*zmeu*", "suspicious", "medium", 0.65}}},
      // 11 bytes is short, 12 is not.
      {"abc;defghij",
       {{"*abc;defghij*", "suspicious", "high", 0.8},
        {"*abc*", "suspicious", "medium", 0.65},
        {"*defghij*", "suspicious", "medium", 0.65}}},
      {"abc;defghijk",
       {{"*abc*", "suspicious", "medium", 0.65}, {"*defghijk*", "suspicious", "medium", 0.65}}},
      {"中文中文", {}},
      // Lower-casing is ASCII only: multi-byte characters pass unchanged.
      {"ÄBCD", {{"*Äbcd*", "suspicious", "high", 0.8}, {"*bcd*", "suspicious", "medium", 0.65}}},
      // Twelve high-risk tools: the first eight in table order survive.
      {"sqlmap nikto nmap masscan dirbuster gobuster wfuzz nuclei zgrab HeadlessChrome "
       "PhantomJS Selenium",
       {{"*sqlmap*", "scanner", "high", 0.9},
        {"*nikto*", "scanner", "high", 0.9},
        {"*nmap*", "scanner", "high", 0.9},
        {"*masscan*", "scanner", "high", 0.9},
        {"*dirbuster*", "scanner", "high", 0.9},
        {"*gobuster*", "scanner", "high", 0.9},
        {"*wfuzz*", "scanner", "high", 0.9},
        {"*nuclei*", "scanner", "high", 0.9}}},
      // Nine known rows, then the scan stops once the list holds twelve: only
      // alpha, beta and gamma are taken, leaving room for three low rows.
      {"Googlebot Bingbot Baiduspider YandexBot DuckDuckBot facebookexternalhit Twitterbot "
       "alpha beta gamma delta epsilon",
       {{"*bot*", "bot", "medium", 0.9},
        {"*spider*", "crawler", "medium", 0.9},
        {"*alpha*", "suspicious", "medium", 0.65},
        {"*beta*", "suspicious", "medium", 0.65},
        {"*gamma*", "suspicious", "medium", 0.65},
        {"*googlebot*", "crawler", "low", 0.9},
        {"*bingbot*", "crawler", "low", 0.9},
        {"*baiduspider*", "crawler", "low", 0.9}}},
  };
  for (const auto& c : cases) expectSignatures(ExtractUASignatures(c.ua), c.want, c.ua);
}

// Pins the display texts, which the table above doesn't compare. The input "cURL/8.0" has mixed
// case so that the lower-cased pattern can be told apart from the name and description, which
// quote the token as it was sent.
TEST(ExtractUASignatures, FixedTexts) {
  auto empty = ExtractUASignatures("-");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Name, "空 UA");
  EXPECT_EQ(empty[0].Description, "空/缺失 User-Agent，常见于扫描器或脚本");

  auto curl = ExtractUASignatures("cURL/8.0");
  // Fatal, since the lines below index up to element 2. The order is short-UA entry, known row,
  // then token.
  ASSERT_EQ(curl.size(), 3u);
  EXPECT_EQ(curl[0].Name, "短 UA");
  EXPECT_EQ(curl[0].Description, "UA 异常过短，疑似伪造或脚本");
  EXPECT_EQ(curl[1].Name, "cURL");
  EXPECT_EQ(curl[1].Description, "匹配已知特征: curl/");
  // The token keeps its own letter case in the texts, not in the pattern.
  EXPECT_EQ(curl[2].Pattern, "*curl*");
  EXPECT_EQ(curl[2].Name, "特征 cURL");
  EXPECT_EQ(curl[2].Description, "从 UA 提取的产品标识: cURL");
}

// Samples rows of the knowledge table and checks all their fields. A keyword must match inside a
// longer text, here "nmap9.9" or "java/9.9".
TEST(ExtractUASignatures, KnownRows) {
  struct Row {
    std::string keyword, name, category, risk;
  };
  const std::vector<Row> rows = {
      {"sqlmap", "SQLMap 扫描", "scanner", "high"},
      {"nmap", "Nmap 探测", "scanner", "high"},
      {"python-requests", "Python Requests", "script", "medium"},
      {"java/", "Java HTTP", "script", "medium"},
      {"scrapy", "Scrapy", "crawler", "medium"},
      {"axios/", "Axios", "script", "low"},
      {"headlesschrome", "Headless Chrome", "bot", "high"},
      {"facebookexternalhit", "Facebook Bot", "crawler", "low"},
      {"mj12bot", "MJ12bot", "crawler", "medium"},
      {"bot", "通用 Bot", "bot", "medium"},
      {"scraper", "Scraper", "crawler", "medium"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keyword);
    // The long prefix keeps the text above the short-UA limit of 11 bytes, and its own words are
    // noise, so it adds no high-risk entry that could crowd the list.
    auto got = ExtractUASignatures("Mozilla/5.0 (compatible; " + row.keyword + "9.9)");
    // Searched by pattern rather than taken by index, because one text can hit several rows:
    // "mj12bot9.9" also contains "bot".
    auto it = std::find_if(got.begin(), got.end(),
                           [&](const UASignature& s) { return s.Pattern == "*" + row.keyword + "*"; });
    // Stops the test before `it` is dereferenced. Being fatal in the test body, it also skips the
    // rows that follow.
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->Name, row.name);
    EXPECT_EQ(it->Category, row.category);
    EXPECT_EQ(it->Risk, row.risk);
    EXPECT_DOUBLE_EQ(it->Confidence, 0.9);
    EXPECT_EQ(it->Description, "匹配已知特征: " + row.keyword);
  }
}

// The second list guards against prefix or substring matching: "moz" is shorter than a noise word,
// "mozilla5" longer, and "gecko-trailer" differs from "geckotrailer" only by its hyphen. The empty
// token isn't noise either.
TEST(IsCommonUANoise, WholeTokenIgnoringCase) {
  for (const char* word : {"mozilla", "Mozilla", "KHTML", "x", "NT", "geckotrailer", "Edg", "org"}) {
    EXPECT_TRUE(isCommonUANoise(word)) << word;
  }
  for (const char* word : {"", "win64", "mozilla5", "moz", "gecko-trailer", "chromium"}) {
    EXPECT_FALSE(isCommonUANoise(word)) << word;
  }
}

// Compares the dumped text, because key order and number format are part of the contract and would
// be lost in a comparison by key.
TEST(UASignatureJSON, KeyOrderAndFloatConfidence) {
  UASignature s{"*curl/*", "cURL", "script", "medium", 0.9, "匹配已知特征: curl/"};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"pattern":"*curl/*","name":"cURL","category":"script","risk":"medium",)"
            R"("confidence":0.9,"description":"匹配已知特征: curl/"})");
  // A whole number is the case that could slip into integer form: 1 must be written "1.0", not
  // "1".
  s.Confidence = 1;
  EXPECT_EQ(nlohmann::ordered_json(s)["confidence"].dump(), "1.0");

  uaAIResult r{"结论", "high", {s}};
  nlohmann::ordered_json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "risk", "signatures"}));
  EXPECT_EQ(j["signatures"][0], nlohmann::ordered_json(s));
  // A result without signatures must still give an array, so a reader of the JSON gets "[]" and
  // not null.
  EXPECT_EQ(nlohmann::ordered_json(uaAIResult{})["signatures"].dump(), "[]");
}

// Seven entries go in and four come out. The empty pattern, the blank one and the null entry are
// dropped; "python" and "x" gain stars; "bot*" already has one and stays as it is. " *Go-HTTP* "
// is trimmed but keeps its capitals, as cleaning doesn't lower-case. Unknown keys are ignored, and
// a missing or null confidence becomes 0.
TEST(ParseUAJSON, FencedAnswerWithProseIsCleaned) {
  const std::string answer =
      "好的，分析如下：\n```json\n"
      R"({"summary":"疑似脚本","risk":"high","signatures":[)"
      R"({"pattern":"python","name":"Python","category":"script","risk":"high","confidence":0.8,"description":"d1"},)"
      R"({"pattern":"","name":"空"},)"
      R"({"pattern":"   ","name":"空白"},)"
      R"({"pattern":" *Go-HTTP* ","name":"","category":"","risk":"","confidence":1},)"
      R"({"pattern":"bot*"},)"
      R"(null,)"
      R"({"pattern":"x","extra":{"nested":[1,2]},"confidence":null}]})"
      "\n```\n以上供参考。";
  auto r = parseUAJSON(answer);
  // The streamed `r.error()` is evaluated only when the assertion fails, which matters because an
  // expected that holds a value has no error to read.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Summary, "疑似脚本");
  EXPECT_EQ(r->Risk, "high");
  const std::vector<UASignature> want = {
      {"*python*", "Python", "script", "high", 0.8, "d1"},
      {"*Go-HTTP*", "AI 特征", "suspicious", "medium", 1.0, ""},
      {"bot*", "AI 特征", "suspicious", "medium", 0, ""},
      {"*x*", "AI 特征", "suspicious", "medium", 0, ""},
  };
  EXPECT_EQ(r->Signatures, want);
}

// Missing keys aren't errors. A missing top-level summary or risk stays empty, unlike a
// signature's risk, which gets a default, and missing signatures give an empty list.
TEST(ParseUAJSON, PlainAndPartialDocuments) {
  auto plain = parseUAJSON(R"(  {"signatures":[{"pattern":"*sqlmap*","risk":"low"}]}  )");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->Summary, "");
  EXPECT_EQ(plain->Risk, "");
  ASSERT_EQ(plain->Signatures.size(), 1u);
  EXPECT_EQ(plain->Signatures[0].Risk, "low");

  auto none = parseUAJSON(R"({"summary":"正常浏览器","risk":"low"})");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->Summary, "正常浏览器");
  EXPECT_TRUE(none->Signatures.empty());
}

// Two kinds of failure: text whose brace span isn't a JSON object, and JSON with a wrong type. "}
// nothing here {" has its last "}" before its first "{", so there is no span. Two objects with
// prose between them are cut as one span, which doesn't parse. A confidence of "0.9" as a string
// fails, although null passes.
TEST(ParseUAJSON, GarbageIsAnError) {
  for (const char* answer : {
           "",
           "抱歉，我无法分析这个 User-Agent。",
           "} nothing here {",
           "{not json}",
           "```json\n[1, 2]\n```",
           R"({"a":1} 另外 {"b":2})",
           R"({"summary":5})",
           R"({"signatures":"*curl*"})",
           R"({"signatures":["*curl*"]})",
           R"({"signatures":[{"pattern":"x","confidence":"0.9"}]})",
           R"({"signatures":[{"pattern":7}]})",
       }) {
    EXPECT_FALSE(parseUAJSON(answer).has_value()) << answer;
  }
}

// Builds a signature for the merge and risk tests, which look only at pattern, name and risk; the
// other fields are fixed fillers.
UASignature sig(std::string pattern, std::string name = "", std::string risk = "medium") {
  return {std::move(pattern), std::move(name), "suspicious", std::move(risk), 0.5, ""};
}

// Reduces a list to its patterns, so one comparison covers content, order and length.
std::vector<std::string> patterns(const std::vector<UASignature>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Pattern);
  return out;
}

TEST(MergeSignatures, FirstListWinsCaseInsensitively) {
  std::vector<UASignature> model = {sig("*Curl/*", "model"), sig("*python*"), sig("*CURL/*", "again")};
  std::vector<UASignature> local = {sig("*curl/*", "local"), sig("*curl*"), sig(" *python*")};
  auto merged = mergeSignatures(model, local);
  EXPECT_EQ(patterns(merged), (std::vector<std::string>{"*Curl/*", "*python*", "*curl*", " *python*"}));
  EXPECT_EQ(merged[0].Name, "model");
}

// Seven and seven distinct patterns make fourteen, so the cap cuts into the second list: all of
// the first is kept, then three of the second.
TEST(MergeSignatures, StopsAtTen) {
  std::vector<UASignature> first, second;
  for (int i = 0; i < 7; ++i) first.push_back(sig("*a" + std::to_string(i) + "*"));
  for (int i = 0; i < 7; ++i) second.push_back(sig("*b" + std::to_string(i) + "*"));
  EXPECT_EQ(patterns(mergeSignatures(first, second)),
            (std::vector<std::string>{"*a0*", "*a1*", "*a2*", "*a3*", "*a4*", "*a5*", "*a6*",
                                      "*b0*", "*b1*", "*b2*"}));
  EXPECT_TRUE(mergeSignatures({}, {}).empty());
}

// Unrecognised texts rank 1, level with "low". So "critical" wins over a later "low" only by
// coming first and is returned as written, but loses to "medium"; likewise "HIGH" loses to
// "medium" because case counts.
TEST(RiskRank, OverallRiskTakesEarliestHighest) {
  EXPECT_EQ(riskRank("high"), 3);
  EXPECT_EQ(riskRank("medium"), 2);
  EXPECT_EQ(riskRank("low"), 1);
  EXPECT_EQ(riskRank(""), 1);
  EXPECT_EQ(riskRank("High"), 1);

  struct Case {
    std::vector<std::string> risks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "low"},
      {{"low", "high", "medium"}, "high"},
      {{"medium", "HIGH", "low"}, "medium"},
      {{"critical", "low"}, "critical"},
      {{"low", "critical", "medium"}, "medium"},
  };
  for (const auto& c : cases) {
    std::vector<UASignature> list;
    // All entries share one pattern on purpose: only the risk texts and their order decide the
    // result.
    for (const auto& r : c.risks) list.push_back(sig("*x*", "", r));
    EXPECT_EQ(overallRisk(list), c.want) << c.want;
  }
}

}  // namespace
}  // namespace qor::ai
