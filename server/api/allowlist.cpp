// The allowlist: sources every agent (or one) accepts ahead of any block.

#include <string>

#include "pkg/common/geo.h"
#include "pkg/common/ipnet.h"
#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/api/record_body.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"

namespace qor::api {

using middleware::Respond;

namespace {

std::string target(const models::AllowedIP& entry) { return "allowed_ip:" + std::to_string(entry.ID); }

}  // namespace

void AllowListHandlers::ListAllowedIPs(http::Context& ctx) {
  auto entries = allowlist_->Active(Now());
  if (!entries) {
    Respond(ctx, 500, "查询白名单失败");
    return;
  }
  middleware::Success(ctx, models::ToJson(*entries));
}

// Takes ip, reason, global (true when absent), client_id and expire_at; the
// id, creator and creation time are the server's.
void AllowListHandlers::CreateAllowedIP(http::Context& ctx) {
  models::AllowedIP entry;
  if (!DecodeRecordBody(ctx.req.body, entry)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  entry.ID = 0;
  entry.CreatedAt = Time{};
  entry.CreatedBy = middleware::ContextString(ctx, middleware::kUsername);
  if (auto refused = EntryIPError(entry.IP)) {
    Respond(ctx, 400, *refused);
    return;
  }
  if (entry.Global) {
    entry.ClientID.clear();
  } else if (entry.ClientID.empty()) {
    Respond(ctx, 400, "请选择客户端");
    return;
  }
  if (entry.ExpireAt && *entry.ExpireAt <= Now()) {
    Respond(ctx, 400, "过期时间必须晚于当前时间");
    return;
  }
  auto removed = allowlist_->Add(entry);
  if (!removed) {
    Respond(ctx, 500, "添加白名单失败");
    return;
  }
  // The stored record, and how many automatic blocks it lifted (also told
  // in the message when any).
  Json data = models::ToJson(entry);
  data["removed_blocks"] = *removed;
  std::string message = *removed > 0 ? "已解除 " + std::to_string(*removed) + " 条自动封禁" : "ok";
  Audit(ctx, "allowed_ip.create", target(entry), nullptr, data);
  Respond(ctx, 0, message, data);
}

void AllowListHandlers::DeleteAllowedIP(http::Context& ctx) {
  std::optional<models::AllowedIP> entry;
  if (auto id = PathID(ctx)) {
    if (auto found = allowlist_->FindByID(*id)) entry = std::move(*found);
  }
  if (!entry) {
    Respond(ctx, 404, "记录不存在");
    return;
  }
  if (!allowlist_->Delete(entry->ID)) {
    Respond(ctx, 500, "删除失败");
    return;
  }
  Audit(ctx, "allowed_ip.delete", target(*entry), models::ToJson(*entry), nullptr);
  Respond(ctx, 0, "删除成功");
}

}  // namespace qor::api
