// The AI assistant's endpoints: its settings, the free chat and the analyses
// of the server's own data (recent logs, one address, rule suggestions,
// country distribution). The User-Agent analysis lives in ai_ua.cpp.
//
// Each request builds its own ai::Client from the live settings, so a change
// made through UpdateAIConfig applies to the very next request. The model's
// text is passed through unchanged.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "pkg/common/times.h"
#include "server/ai/client.h"
#include "server/api/ai_shared.h"
#include "server/api/audit.h"
#include "server/api/logquery.h"
#include "server/api/handlers.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

using middleware::Respond;
using middleware::Success;

// "05-01 14:03": month, day, hour and minute of a stored creation time, on
// the server's clock (the stored text carries the same local time).
std::string promptStamp(Time t) { return FormatStored(t).substr(5, 11); }

// Pushes a piece before testing for the end, so the result holds at least one element and empty
// pieces are kept: "JP,CN:广东" gives "JP" and "CN:广东", while an empty text gives one empty string.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// The AI settings for the audit trail, the key only masked. Given the
// settings they replaced, also whether the key was replaced.
Json auditedAI(const config::AIConfig& ai, const config::AIConfig* previous = nullptr) {
  // An unset key is written as an empty string and not as the mask, so an entry still shows
  // whether a key was stored.
  Json out = Object({{"api_key", ai.APIKey.empty() ? "" : std::string(kMasked)},
                     {"api_key_changed", previous ? Json(ai.APIKey != previous->APIKey) : Json()},
                     {"base_url", ai.BaseURL},
                     {"enabled", ai.Enabled},
                     {"model", ai.Model}});
  // Without `previous` the member holds only null; erasing it keeps the "before" side of an entry
  // free of a flag that makes sense only for the new settings.
  if (!previous) out.erase("api_key_changed");
  return out;
}

}  // namespace

// Reads the live settings, not the file. UpdateAIConfig answers with the same document plus its
// message, so a client can handle both alike.
void AIHandlers::GetAIStatus(http::Context& ctx) { Success(ctx, ai::StatusDocument(cfg_->AI())); }

// Both refusals come before the lock and before SetAI, so a bad body or an unknown file path
// leaves the live settings as they were.
void AIHandlers::UpdateAIConfig(http::Context& ctx) {
  auto req = ai::ParseUpdateAIConfigRequest(ctx.req.body);
  if (!req) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  if (config_path_.empty()) {
    Respond(ctx, 500, "配置文件路径未知，无法保存");
    return;
  }

  // One writer at a time from reading the section to the end of the file
  // write, so two updates neither lose each other's fields nor leave the file
  // behind the live settings.
  std::lock_guard lock(config_file_mu_);
  // Has to be read under the lock: the new section is worked out from this copy and the request,
  // and a copy taken earlier could bring back values that another update has just replaced.
  config::AIConfig previous = cfg_->AI();
  config::AIConfig updated = ai::ApplyAIConfigUpdate(previous, *req);
  // The live settings change here, before the file does. SetAI hands back the whole configuration
  // for SaveAI; if that write fails the caller gets 500, yet the new settings stay in force.
  config::Config whole = cfg_->SetAI(updated);
  if (auto saved = config::SaveAI(config_path_, whole); !saved) {
    Respond(ctx, 500, "保存配置失败: " + saved.error().message);
    return;
  }
  // Reached only once the file is written, so a failed save adds no entry here. Passing `previous`
  // for the new side adds the flag for a replaced key.
  Audit(ctx, "settings.ai.update", "settings:ai", auditedAI(previous), auditedAI(updated, &previous));
  Success(ctx, ai::StatusDocument(updated, "AI 配置已保存，立即生效（无需重启）"));
}

// A field of the wrong type shows up through Invalid() after the read, so {"message":7} gets the
// same answer as a missing or empty message.
void AIHandlers::AIChat(http::Context& ctx) {
  std::string message;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) body->Str("message", message);
  if (!body || body->Invalid() || message.empty()) {
    Respond(ctx, 400, "请输入消息");
    return;
  }

  // No limit is given here, unlike the longer analyses with their 60 or 90 seconds. An AI that is
  // switched off or has no key comes back as an error from Chat and is answered with 500.
  auto reply = ai::NewClient(cfg_->AI()).Chat(requestChatContext(ctx, std::nullopt), kSystemPrompt, message);
  if (!reply) {
    Respond(ctx, 500, reply.error().message);
    return;
  }
  Success(ctx, Object({{"reply", *reply}}));
}

// The request body is not read, so whatever is posted is accepted.
void AIHandlers::AIAnalyzeLogs(http::Context& ctx) {
  // A failed read is turned into an empty list and gets the same 400 as an empty table.
  std::vector<models::AccessLog> logs = logs_->Recent(100).value_or(std::vector<models::AccessLog>{});
  if (logs.empty()) {
    Respond(ctx, 400, "暂无日志可分析");
    return;
  }

  std::string prompt = "以下是最近100条IPv4访问日志，请分析威胁并给出封禁建议：\n\n";
  // At most 50 rows go into the prompt to bound its length, while `log_count` reports the rows
  // fetched: 100 fetched rows give 50 lines and a count of 100.
  for (size_t i = 0; i < logs.size() && i < 50; ++i) {
    const auto& l = logs[i];
    prompt += fmt::format("- IP:{} 端口:{} 动作:{} UA:{} 规则:{} 时间:{}\n", l.SourceIP, l.DestPort, l.Action,
                          shortenUA(l.UserAgent, 60), l.RuleName, promptStamp(l.CreatedAt));
  }

  auto analysis =
      ai::NewClient(cfg_->AI()).Chat(requestChatContext(ctx, std::chrono::seconds(90)), kSystemPrompt, prompt);
  if (!analysis) {
    Respond(ctx, 500, analysis.error().message);
    return;
  }
  Success(ctx, Object({{"analysis", *analysis}, {"log_count", logs.size()}}));
}

void AIHandlers::AIAnalyzeIP(http::Context& ctx) {
  std::string ip;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) body->Str("ip", ip);
  if (!body || body->Invalid() || ip.empty()) {
    Respond(ctx, 400, "请输入 IP");
    return;
  }
  if (!common::IsIPv4(ip)) {
    Respond(ctx, 400, "仅支持 IPv4");
    return;
  }

  // The counts cover the whole history, the list at most 20 records: 25 visits give a total of 25
  // and 20 lines. An unknown address yields zeros and is still sent to the model.
  store::AddressHistory history = logs_->History(ip, 20).value_or(store::AddressHistory{});
  const int64_t total = history.total, blocks = history.blocks;
  const auto& recent = history.recent;
  bool blocked = blocklist_->Lists(ip).value_or(false);

  std::string prompt = fmt::format(
      "分析 IP {} 的安全风险：\n- 总访问次数: {}\n- 拦截次数: {}\n- 当前封禁状态: {}\n- 最近访问记录:\n", ip, total,
      blocks, blocked);
  for (const auto& l : recent) {
    prompt += fmt::format("  {} 端口{} {} {}\n", promptStamp(l.CreatedAt), l.DestPort, l.Action,
                          shortenUA(l.UserAgent, 40));
  }
  prompt += "\n请评估风险等级(低/中/高)，是否建议封禁，以及封禁方式。";

  auto analysis = ai::NewClient(cfg_->AI()).Chat(requestChatContext(ctx, std::nullopt), kSystemPrompt, prompt);
  if (!analysis) {
    Respond(ctx, 500, analysis.error().message);
    return;
  }
  Success(ctx, Object({{"ip", ip},
                       {"total", total},
                       {"blocks", blocks},
                       {"is_blocked", blocked},
                       {"analysis", *analysis}}));
}

void AIHandlers::AISuggestRules(http::Context& ctx) {
  // Either list may be empty; the prompt then keeps its headings and the model is asked all the
  // same. Disabled rules are left out.
  auto top = logs_->AddressGroupsSince(startOfToday(Now()), 20).value_or(std::vector<store::AddressGroup>{});
  auto rules = rules_->Enabled(20).value_or(std::vector<models::Rule>{});

  std::string prompt = "今日访问TOP IP（IPv4），请推荐防火墙规则：\n";
  for (const auto& t : top) prompt += fmt::format("- {} 访问{}次 拦截{}次\n", t.ip, t.total, t.block);
  prompt += "\n当前已有规则：\n";
  for (const auto& r : rules) prompt += fmt::format("- [{}] {}: {}\n", r.Type, r.Name, r.Pattern);
  prompt += "\n请推荐需要新增的规则（区分IP封禁/UA拦截/地区拦截/端口管理），给出具体配置，避免与现有规则冲突。";

  auto suggestions =
      ai::NewClient(cfg_->AI()).Chat(requestChatContext(ctx, std::chrono::seconds(90)), kSystemPrompt, prompt);
  if (!suggestions) {
    Respond(ctx, 500, suggestions.error().message);
    return;
  }
  Success(ctx, Object({{"suggestions", *suggestions}}));
}

void AIHandlers::AIAnalyzeGeo(http::Context& ctx) {
  std::string pattern;
  // Stays true when the field is absent, so a body of {} asks the model.
  bool useAI = true;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("pattern", pattern);
    body->Bool("use_ai", useAI);
  }
  if (!body || body->Invalid()) {
    Respond(ctx, 400, "参数错误");
    return;
  }

  // Used twice: for the local suggestions and again for the lines of the prompt.
  auto countries = logs_->TopCountries(15).value_or(std::vector<store::CountryCount>{});

  Json suggestions = Json::array();
  for (const auto& c : countries) {
    suggestions.push_back(Object({{"code", c.country},
                                  {"name", common::GeoPatternDisplayName(c.country)},
                                  {"total", c.total},
                                  {"pattern", c.country}}));
  }
  // One client serves both the Enabled() tests and the call, so `ai_enabled` and the decision to
  // ask rest on the same settings even if an update arrives in between.
  ai::Client client = ai::NewClient(cfg_->AI());
  Json data = Json::object();
  data["suggestions"] = std::move(suggestions);
  data["summary"] = "基于访问日志统计的热门国家/地区";
  data["source"] = "local";
  data["ai_enabled"] = client.Enabled();

  // Tests the text as received, so a pattern of blanks is not "absent": it is normalised and
  // refused. " jp, cn:广东省 ,JP" becomes "JP,CN:广东" and gets two labels.
  if (!pattern.empty()) {
    std::string normalized = common::NormalizeGeoPattern(pattern);
    if (!common::ValidateGeoPattern(normalized)) {
      Respond(ctx, 400, "地区规则格式无效");
      return;
    }
    Json labels = Json::array();
    for (const auto& element : splitCommas(normalized))
      labels.push_back(element + " (" + common::GeoPatternDisplayName(element) + ")");
    data["pattern"] = normalized;
    data["countries"] = std::move(labels);
  }

  // The local answer is complete at this point, so declining the model or having none is a
  // success.
  if (!useAI || !client.Enabled()) {
    Success(ctx, SortedObject(std::move(data)));
    return;
  }

  std::string prompt = "以下是访问日志中的国家/地区分布，请推荐需要地区拦截的规则（ISO 3166-1 两位代码，逗号分隔）：\n\n";
  for (const auto& c : countries)
    prompt += fmt::format("- {} ({}): {} 次\n", c.country, common::CountryName(c.country), c.total);
  // Quotes the pattern as the caller typed it; the normalised form appears only in the answer.
  if (!pattern.empty()) prompt += fmt::format("\n当前规则: {}\n请评估是否合理并给出优化建议。", pattern);

  auto analysis = client.Chat(requestChatContext(ctx, std::chrono::seconds(60)), kSystemPrompt, prompt);
  // Unlike the other analyses, a failed call is no error status here: the local data still goes
  // out, with the reason in `ai_error` and `source` left at "local".
  if (!analysis) {
    data["ai_error"] = analysis.error().message;
  } else {
    data["ai_analysis"] = *analysis;
    data["source"] = "local+ai";
  }
  // The members were added in the order they became known, so they are put in key order before
  // they are sent.
  Success(ctx, SortedObject(std::move(data)));
}

}  // namespace qor::api
