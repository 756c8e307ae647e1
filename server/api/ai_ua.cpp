// The User-Agent analysis: local signatures from the built-in table and token
// scan, merged with the model's suggestions when the AI is available. No
// failure of the AI step turns into an error answer; the local result is
// always delivered.

#include <chrono>
#include <string>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/ai/client.h"
#include "server/ai/ua_signature.h"
#include "server/api/ai_shared.h"
#include "server/api/handlers.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

constexpr size_t kMaxUABytes = 2048;

// The reply to this prompt goes to ai::parseUAJSON, and its summary, risk and signatures feed the
// response. A reply that does not parse ends up as plain text in ai_raw, so the format described
// here and the parser have to change together.
constexpr const char* kUASystemPrompt =
    "你是 UA（User-Agent）安全分析专家，服务于 QOR 防火墙 UA 拦截模块。\n"
    "任务：从给定 User-Agent 中提取可用于拦截的“特征符/匹配模式”。\n"
    "规则：\n"
    "1. 模式需兼容通配符 *（例如 *python-requests*、*sqlmap*）\n"
    "2. 优先提取扫描器、爬虫、脚本库、自动化工具特征，避免只匹配 Mozilla/Chrome/Safari 等正常浏览器通用段\n"
    "3. 输出严格 JSON（不要 markdown），格式：\n"
    "{\n"
    "  \"summary\": \"一句话风险结论\",\n"
    "  \"risk\": \"low|medium|high\",\n"
    "  \"signatures\": [\n"
    "    {\"pattern\":\"*xxx*\",\"name\":\"名称\",\"category\":\"bot|scanner|crawler|script|suspicious\","
    "\"risk\":\"low|medium|high\",\"confidence\":0.0-1.0,\"description\":\"说明\"}\n"
    "  ]\n"
    "}\n"
    "4. signatures 最多 6 条，按风险从高到低\n"
    "5. pattern 必须短而准，能覆盖同类变体，不要直接塞整段 UA";

// Starting from Json::array() makes an empty list come out as [] rather than null.
Json signaturesJSON(const std::vector<ai::UASignature>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

void AIHandlers::AIAnalyzeUA(http::Context& ctx) {
  std::string ua;
  bool useAI = true;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("ua", ua);
    body->Bool("use_ai", useAI);
  }
  // !body comes first so that Invalid() is not called on a body that failed to parse.
  if (!body || body->Invalid() || ua.empty()) {
    middleware::Respond(ctx, 400, "请粘贴 User-Agent");
    return;
  }
  ua = std::string(common::TrimSpace(ua));
  // A value of blanks only passes the first check and is caught here, after trimming.
  if (ua.empty()) {
    middleware::Respond(ctx, 400, "UA 不能为空");
    return;
  }
  // Longer input is cut, not refused: 3000 bytes become 2048. Cutting here means the local scan,
  // the prompt and the echoed ua all use the same string.
  if (ua.size() > kMaxUABytes) ua.resize(kMaxUABytes);

  std::vector<ai::UASignature> local = ai::ExtractUASignatures(ua);
  ai::Client client = ai::NewClient(cfg_->AI());
  // The complete local answer is built first; the AI step only adds or overwrites keys, so each of
  // its outcomes leaves a full response.
  Json data = Json::object();
  data["ua"] = ua;
  data["local"] = signaturesJSON(local);
  data["signatures"] = signaturesJSON(local);
  data["summary"] = "已通过本地特征库识别";
  data["risk"] = ai::overallRisk(local);
  data["ai_enabled"] = client.Enabled();
  data["source"] = "local";

  if (useAI && client.Enabled()) {
    auto answer = client.Chat(requestChatContext(ctx, std::chrono::seconds(60)), kUASystemPrompt,
                              "请分析以下 User-Agent 并提取拦截特征符：\n\n" + ua);
    if (!answer) {
      // Only ai_error is added; signatures, summary, risk and source keep their local values.
      data["ai_error"] = answer.error().message;
    } else if (auto parsed = ai::parseUAJSON(*answer); parsed && !parsed->Signatures.empty()) {
      auto merged = ai::mergeSignatures(parsed->Signatures, local);
      data["signatures"] = signaturesJSON(merged);
      data["ai"] = *parsed;
      data["summary"] = parsed->Summary;
      // The model's own risk wins; when it is empty, the risk is worked out from the merged list.
      data["risk"] = parsed->Risk.empty() ? ai::overallRisk(merged) : parsed->Risk;
      data["source"] = "ai+local";
    } else {
      // Also reached when the reply parses but has no signatures: its summary and risk are then
      // dropped, and the local signatures and risk stand.
      data["ai_raw"] = *answer;
      data["summary"] = "AI 已返回文本，已合并本地特征";
      data["source"] = "local+ai_text";
    }
  }
  middleware::Success(ctx, SortedObject(std::move(data)));
}

}  // namespace qor::api
