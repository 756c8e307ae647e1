#pragma once

// User-Agent signatures: candidate wildcard patterns for UA rules, drawn from
// one pasted User-Agent string by a fixed knowledge table and a token scan
// (no AI needed), plus the pure helpers the UA analysis endpoint uses to read
// the model's answer and merge it with the local result.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::ai {

// One candidate blocking pattern. Pattern always holds at least one "*";
// locally made ones are "*" + lower-case text + "*".
struct UASignature {
  std::string Pattern;
  std::string Name;
  std::string Category;  // "empty", "scanner", "script", "crawler", "bot", "suspicious"
  std::string Risk;      // "high", "medium", "low"; model answers are kept as they come
  double Confidence = 0;  // 0 to 1
  std::string Description;

  bool operator==(const UASignature&) const = default;
};

// JSON form: pattern, name, category, risk, confidence, description, in that
// order; confidence is always written as a floating-point number.
void to_json(nlohmann::ordered_json& j, const UASignature& s);

// The document the model is asked to return; handed back to the console
// under `ai`.
struct uaAIResult {
  std::string Summary;
  std::string Risk;
  std::vector<UASignature> Signatures;

  bool operator==(const uaAIResult&) const = default;
};

// JSON form: summary, risk, signatures, in that order.
void to_json(nlohmann::ordered_json& j, const uaAIResult& r);

// At most 8 signatures for `ua`, highest risk first, then highest
// confidence, then order of discovery. Never fails. An empty, "-" or
// "unknown" User-Agent gives the single empty-UA signature ("*"); a long one
// made only of noise words and numbers gives none.
std::vector<UASignature> ExtractUASignatures(std::string_view ua);

// True when the ASCII-lower-cased token is one of the browser boilerplate
// words that never become a signature ("mozilla", "chrome", "x64", ...).
bool isCommonUANoise(std::string_view token);

// Reads the model's answer text. Code fences and prose around the JSON
// object are cut away (the span from the first "{" to the last "}" is kept);
// text that still isn't a uaAIResult is an error. Signatures come back
// cleaned: trimmed patterns, empty ones dropped, a pattern without "*"
// wrapped as "*pattern*", empty name/risk/category given "AI 特征",
// "medium", "suspicious".
std::expected<uaAIResult, std::string> parseUAJSON(std::string_view answer);

// `first` then `second`, keeping the first signature of each pattern
// (compared ASCII-lower-cased, untrimmed), at most 10.
std::vector<UASignature> mergeSignatures(const std::vector<UASignature>& first,
                                         const std::vector<UASignature>& second);

// "high" 3, "medium" 2, any other text 1. Exact, case-sensitive.
int riskRank(std::string_view risk);

// The risk text of the first signature whose rank beats every rank before
// it, i.e. the earliest of the highest-ranked; "low" for an empty list.
std::string overallRisk(const std::vector<UASignature>& signatures);

}  // namespace qor::ai
