// Firewall rules: listing, creation, update and removal. The server reads only
// a rule's type (grouping, refusals, listing) and, for region rules, its
// pattern; everything else is for the agents.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/api/handler.h"
#include "server/api/policy.h"
#include "server/api/record_body.h"
#include "server/database/records.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

using middleware::Respond;

// Block-list and auto-block entries have modules of their own; stored rules of
// these types are never listed nor handed out.
constexpr std::string_view kHiddenTypes = "type NOT IN ('ip_block', 'auto_block')";

// The type set of a rule module, as an SQL condition; empty for any other name.
std::string_view ModuleCondition(std::string_view module) {
  if (module == "ua") return "type = 'ua_block'";
  if (module == "geo") return "type = 'geo_block'";
  if (module == "port") return "type IN ('port_allow', 'port_deny', 'rate_limit')";
  return {};
}

// True when the body gives `key` a non-null value.
bool Given(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && !it->is_null();
}

}  // namespace

void Handler::ListRules(http::Context& ctx) {
  std::string type = ctx.req.Query("type").value_or("");
  std::string module = ctx.req.Query("module").value_or("");
  std::string client_id = ctx.req.Query("client_id").value_or("");

  std::string where = "WHERE " + std::string(kHiddenTypes);
  db::Params params;
  if (auto cond = ModuleCondition(module); !cond.empty()) {
    where += " AND ";
    where += cond;
  }
  if (!type.empty()) {
    where += " AND type = ?";
    params.push_back(type);
  }
  if (!client_id.empty()) {
    where += " AND (client_id = ? OR \"global\" = 1)";
    params.push_back(client_id);
  }
  // id breaks ties of equal creation times, newest first as well.
  where += " ORDER BY priority ASC, created_at DESC, id DESC";

  auto conn = DB->Acquire();
  auto rules = db::Select<models::Rule>(conn, where, params);
  if (!rules) {
    Respond(ctx, 0, "ok", Json(nullptr));
    return;
  }
  middleware::Success(ctx, models::ToJson(*rules));
}

void Handler::CreateRule(http::Context& ctx) {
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
  // has global false) are written back as given in the same transaction, so a
  // per-agent rule never ends up enforced everywhere.
  db::Sets given_zeros;
  if (Given(doc, "enabled") && !rule.Enabled) given_zeros.emplace_back("enabled", false);
  if (Given(doc, "global") && !rule.Global) given_zeros.emplace_back("global", false);
  if (Given(doc, "priority") && rule.Priority == 0) given_zeros.emplace_back("priority", int64_t{0});

  auto conn = DB->Acquire();
  auto tx = db::Transaction::Begin(conn);
  if (tx) {
    models::Rule stored = rule;
    bool ok = db::Insert(conn, stored).has_value();
    if (ok && !given_zeros.empty()) {
      // Keeping updated_at equal to created_at: the row was made just now.
      given_zeros.emplace_back("updated_at", stored.UpdatedAt);
      ok = db::Update(conn, stored, given_zeros).has_value();
    }
    if (ok && tx->Commit()) {
      rule = std::move(stored);
      Policy->Invalidate();
    }
  }
  middleware::Success(ctx, models::ToJson(rule));
}

void Handler::UpdateRule(http::Context& ctx) {
  auto id = ParseID(ctx.Param("id"));
  auto conn = DB->Acquire();
  std::optional<models::Rule> rule;
  if (id) {
    if (auto found = db::FindByID<models::Rule>(conn, *id)) rule = std::move(*found);
  }
  if (!rule) {
    Respond(ctx, 404, "规则不存在");
    return;
  }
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
  if (db::Save(conn, *rule)) Policy->Invalidate();
  middleware::Success(ctx, models::ToJson(*rule));
}

void Handler::DeleteRule(http::Context& ctx) {
  if (auto id = ParseID(ctx.Param("id"))) {
    auto conn = DB->Acquire();
    auto removed = db::Delete<models::Rule>(conn, *id);
    if (removed && *removed > 0) Policy->Invalidate();
  }
  Respond(ctx, 0, "删除成功");
}

}  // namespace qor::api
