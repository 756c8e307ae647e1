// Firewall rules: listing, creation, update and removal. The server reads only
// a rule's type (grouping, refusals, listing) and, for region rules, its
// pattern; everything else is for the agents.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/api/record_body.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

using middleware::Respond;

std::string target(const models::Rule& rule) { return "rule:" + std::to_string(rule.ID); }

// True when the body gives `key` a non-null value.
bool Given(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && !it->is_null();
}

}  // namespace

void RuleHandlers::ListRules(http::Context& ctx) {
  store::RuleFilter filter{.module = ctx.req.Query("module").value_or(""),
                           .type = ctx.req.Query("type").value_or(""),
                           .client_id = ctx.req.Query("client_id").value_or("")};
  auto rules = rules_->List(filter);
  if (!rules) {
    Respond(ctx, 0, "ok", Json(nullptr));
    return;
  }
  middleware::Success(ctx, models::ToJson(*rules));
}

void RuleHandlers::CreateRule(http::Context& ctx) {
  models::Rule rule;
  Json doc;
  if (!DecodeRecordBody(ctx.req.body, rule, &doc)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  if (rule.Name.empty() || rule.Pattern.empty()) {
    Respond(ctx, 400, "名称和匹配模式不能为空");
    return;
  }
  if (rule.Type == models::kRuleTypeIPBlock) {
    Respond(ctx, 400, "IP封禁请使用「IP封禁」模块，避免与规则冲突");
    return;
  }
  if (rule.Type == models::kRuleTypeAutoBlock) {
    Respond(ctx, 400, "自动封禁请使用「自动封禁」模块");
    return;
  }
  if (rule.Type == models::kRuleTypeGeoBlock) {
    if (!common::ValidateGeoPattern(rule.Pattern)) {
      Respond(ctx, 400, "地区规则格式无效，支持 CN、CN:广东、CN:广东:深圳 等，多个国家/地区用逗号分隔");
      return;
    }
    rule.Pattern = common::NormalizeGeoPattern(rule.Pattern);
  }
  if (rule.Action.empty()) rule.Action = std::string(models::kRuleActionDrop);

  // The insert turns zero values into column defaults. Keys the body left out
  // are meant to take them; zero values the body states (a rule for one agent
  // has global false) are kept as given.
  store::GivenZeros zeros{.enabled = Given(doc, "enabled"), .global = Given(doc, "global"),
                          .priority = Given(doc, "priority")};
  if (!rules_->Create(rule, zeros)) {
    Respond(ctx, 500, "创建规则失败");
    return;
  }
  Json stored = models::ToJson(rule);
  Audit(ctx, "rule.create", target(rule), nullptr, stored);
  middleware::Success(ctx, stored);
}

void RuleHandlers::UpdateRule(http::Context& ctx) {
  std::optional<models::Rule> rule;
  if (auto id = PathID(ctx)) {
    if (auto found = rules_->FindByID(*id)) rule = std::move(*found);
  }
  if (!rule) {
    Respond(ctx, 404, "规则不存在");
    return;
  }
  Json before = models::ToJson(*rule);
  if (!DecodeRecordBody(ctx.req.body, *rule)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  if (rule->Type == models::kRuleTypeGeoBlock && !rule->Pattern.empty()) {
    if (!common::ValidateGeoPattern(rule->Pattern)) {
      Respond(ctx, 400, "地区规则格式无效");
      return;
    }
    rule->Pattern = common::NormalizeGeoPattern(rule->Pattern);
  }
  if (!rules_->Save(*rule)) {
    Respond(ctx, 500, "更新规则失败");
    return;
  }
  Json after = models::ToJson(*rule);
  Audit(ctx, UpdateAction("rule", before, after), target(*rule), before, after);
  middleware::Success(ctx, after);
}

// A rule that isn't there is answered as deleted.
void RuleHandlers::DeleteRule(http::Context& ctx) {
  auto id = PathID(ctx);
  if (!id) {
    Respond(ctx, 0, "删除成功");
    return;
  }
  auto rule = rules_->FindByID(*id);
  auto removed = rules_->Delete(*id);
  if (!removed) {
    Respond(ctx, 500, "删除规则失败");
    return;
  }
  if (*removed > 0 && rule) Audit(ctx, "rule.delete", target(*rule), models::ToJson(*rule), nullptr);
  Respond(ctx, 0, "删除成功");
}

}  // namespace qor::api
