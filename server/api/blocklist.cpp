// The IP block list, the unblock grace period that a manual removal opens,
// and the automatic-blocking settings.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/geo.h"
#include "pkg/common/ipnet.h"
#include "pkg/common/json.h"
#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/api/record_body.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

using middleware::Respond;

// A grace period lasts the counting window, but never less than this, so that
// an address's own recent records can't list it again right after removal.
constexpr int64_t kMinGraceSec = 300;
// Caps the grace length so that now + length stays within the clock's range
// whatever window is configured (100 years is "for good" here).
constexpr int64_t kMaxGraceSec = int64_t{100} * 366 * 24 * 3600;

// The entry with who or what made it.
Json withCreator(const models::BlockedIP& entry) {
  Json out = models::ToJson(entry);
  out["created_by"] = entry.CreatedBy;
  return out;
}

std::string target(const models::BlockedIP& entry) { return "blocked_ip:" + std::to_string(entry.ID); }

}  // namespace

// With ?detail=1 (the console) each record also carries `created_by`: who
// or what made it.
void BlockListHandlers::ListBlockedIPs(http::Context& ctx) {
  auto entries = blocklist_->Active(Now());
  if (!entries) {
    Respond(ctx, 0, "ok", Json(nullptr));
    return;
  }
  Json list = models::ToJson(*entries);
  if (ctx.req.Query("detail") == "1") {
    for (size_t i = 0; i < entries->size(); ++i) list[i] = withCreator((*entries)[i]);
  }
  middleware::Success(ctx, list);
}

void BlockListHandlers::CreateBlockedIP(http::Context& ctx) {
  models::BlockedIP entry;
  if (!DecodeRecordBody(ctx.req.body, entry)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  if (auto refused = EntryIPError(entry.IP)) {
    Respond(ctx, 400, *refused);
    return;
  }
  // Only entries for every agent refuse: one agent's entry leaves the
  // others free to block the address, and that agent accepts it anyway.
  if (auto allowed = allowlist_->ActiveByID(Now())) {
    for (const auto& a : *allowed) {
      if (a.Global && store::Covers(a.IP, entry.IP)) {
        Respond(ctx, 400, "该 IP 在白名单中");
        return;
      }
    }
  }
  entry.CreatedBy = middleware::ContextString(ctx, middleware::kUsername);
  if (!blocklist_->Add(entry)) {
    Respond(ctx, 500, "添加封禁失败");
    return;
  }
  Audit(ctx, "blocked_ip.create", target(entry), nullptr, withCreator(entry));
  middleware::Success(ctx, models::ToJson(entry));
}

void BlockListHandlers::DeleteBlockedIP(http::Context& ctx) {
  std::optional<models::BlockedIP> entry;
  if (auto id = PathID(ctx)) {
    if (auto found = blocklist_->FindByID(*id)) entry = std::move(*found);
  }
  if (!entry) {
    Respond(ctx, 404, "记录不存在");
    return;
  }
  // A grace period keeps the automatic check from listing the address again
  // at once; it lasts the counting window, within bounds. It is opened in
  // the same write as the removal, so a removal never stands without it.
  std::optional<models::IPUnblockGrace> grace;
  if (!entry->IP.empty()) {
    int64_t seconds = std::clamp(blocklist_->AutoBlockSettings().WindowSec, kMinGraceSec, kMaxGraceSec);
    grace = models::IPUnblockGrace{entry->IP, Now() + std::chrono::seconds(seconds)};
  }
  if (!blocklist_->Delete(entry->ID, grace)) {
    Respond(ctx, 500, "解除封禁失败");
    return;
  }
  Audit(ctx, "blocked_ip.delete", target(*entry), withCreator(*entry), nullptr);
  Respond(ctx, 0, "删除成功");
}

void BlockListHandlers::GetAutoBlock(http::Context& ctx) {
  middleware::Success(ctx, models::ToJson(blocklist_->AutoBlockSettings()));
}

void BlockListHandlers::UpdateAutoBlock(http::Context& ctx) {
  models::AutoBlockConfig body;
  if (!DecodeRecordBody(ctx.req.body, body)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  auto cfg = blocklist_->AutoBlockSettings();
  Json before = models::ToJson(cfg);
  // The console always sends all five settings; the two switches and the
  // block length are taken as sent (absent counts as false / 0), a threshold
  // or window that isn't positive keeps the stored one.
  cfg.Enabled = body.Enabled;
  if (body.Threshold > 0) cfg.Threshold = body.Threshold;
  if (body.WindowSec > 0) cfg.WindowSec = body.WindowSec;
  cfg.BlockMin = body.BlockMin;
  cfg.OnlyBlock = body.OnlyBlock;
  if (!blocklist_->SaveAutoBlockSettings(cfg)) {
    Respond(ctx, 500, "保存自动封禁设置失败");
    return;
  }
  Json after = models::ToJson(cfg);
  Audit(ctx, "settings.auto_block.update", "settings:auto_block", before, after);
  middleware::Success(ctx, after);
}

}  // namespace qor::api
