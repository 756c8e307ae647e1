// The IP block list, the unblock grace period that a manual removal opens,
// and the automatic-blocking settings.

#include <algorithm>
#include <chrono>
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

// A grace period lasts the counting window, but never less than this, so that
// an address's own recent records can't list it again right after removal.
constexpr int64_t kMinGraceSec = 300;
// Caps the grace length so that now + length stays within the clock's range
// whatever window is configured (100 years is "for good" here).
constexpr int64_t kMaxGraceSec = int64_t{100} * 366 * 24 * 3600;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv4 network "a.b.c.d/n": a plain dotted address (not an IPv4-mapped
// IPv6 form) and a decimal prefix length 0 to 32.
bool IsIPv4Network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  bool dotted = std::all_of(addr.begin(), addr.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (!dotted || !common::IsIPv4(addr)) return false;
  if (!AllDigits(prefix) || prefix.size() > 2) return false;
  return std::stoi(std::string(prefix)) <= 32;
}

}  // namespace

void Handler::ListBlockedIPs(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto entries = db::Select<models::BlockedIP>(
      conn, "WHERE expire_at IS NULL OR expire_at > ? ORDER BY created_at DESC, id DESC", {Now()});
  if (!entries) {
    Respond(ctx, 0, "ok", Json(nullptr));
    return;
  }
  middleware::Success(ctx, models::ToJson(*entries));
}

void Handler::CreateBlockedIP(http::Context& ctx) {
  models::BlockedIP entry;
  if (!DecodeRecordBody(ctx.req.body, entry)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  entry.IP = std::string(common::TrimSpace(entry.IP));
  if (entry.IP.empty()) {
    Respond(ctx, 400, "IP 不能为空");
    return;
  }
  bool network = entry.IP.find('/') != std::string::npos;
  if (network ? !IsIPv4Network(entry.IP) : !common::IsIPv4(entry.IP)) {
    Respond(ctx, 400, "仅支持 IPv4 或 IPv4 网段");
    return;
  }
  auto conn = DB->Acquire();
  if (db::Insert(conn, entry)) Policy->Invalidate();
  middleware::Success(ctx, models::ToJson(entry));
}

void Handler::DeleteBlockedIP(http::Context& ctx) {
  auto id = ParseID(ctx.Param("id"));
  auto conn = DB->Acquire();
  std::optional<models::BlockedIP> entry;
  if (id) {
    if (auto found = db::FindByID<models::BlockedIP>(conn, *id)) entry = std::move(*found);
  }
  if (!entry) {
    Respond(ctx, 404, "记录不存在");
    return;
  }
  if (db::Delete<models::BlockedIP>(conn, entry->ID)) Policy->Invalidate();
  recordUnblockGrace(conn, entry->IP);
  Respond(ctx, 0, "删除成功");
}

void Handler::recordUnblockGrace(db::Conn& conn, const std::string& ip) {
  if (ip.empty()) return;
  auto cfg = db::GetAutoBlockConfig(conn);
  int64_t seconds = std::clamp(cfg.WindowSec, kMinGraceSec, kMaxGraceSec);
  models::IPUnblockGrace grace{ip, Now() + std::chrono::seconds(seconds)};

  // One grace row per address: replace it as a whole, or leave it as it was.
  std::optional<db::Transaction> tx;
  if (!conn.InTransaction()) {
    auto begun = db::Transaction::Begin(conn);
    if (!begun) return;
    tx.emplace(std::move(*begun));
  }
  if (!db::DeleteWhere<models::IPUnblockGrace>(conn, "WHERE ip = ?", {ip})) return;
  if (!db::Insert(conn, grace)) return;
  if (tx) (void)tx->Commit();
}

void Handler::GetAutoBlock(http::Context& ctx) {
  auto conn = DB->Acquire();
  middleware::Success(ctx, models::ToJson(db::GetAutoBlockConfig(conn)));
}

void Handler::UpdateAutoBlock(http::Context& ctx) {
  models::AutoBlockConfig body;
  if (!DecodeRecordBody(ctx.req.body, body)) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  auto conn = DB->Acquire();
  auto cfg = db::GetAutoBlockConfig(conn);
  // The console always sends all five settings; the two switches and the
  // block length are taken as sent (absent counts as false / 0), a threshold
  // or window that isn't positive keeps the stored one.
  cfg.Enabled = body.Enabled;
  if (body.Threshold > 0) cfg.Threshold = body.Threshold;
  if (body.WindowSec > 0) cfg.WindowSec = body.WindowSec;
  cfg.BlockMin = body.BlockMin;
  cfg.OnlyBlock = body.OnlyBlock;
  (void)db::Save(conn, cfg);
  middleware::Success(ctx, models::ToJson(cfg));
}

}  // namespace qor::api
