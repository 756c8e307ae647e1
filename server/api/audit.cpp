// The audit trail: notes of administrator writes, storing them, and the
// listing for the console.

#include "server/api/audit.h"

#include "pkg/common/logging.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

// Audit() stores under this key and RecordAudit reads it back as an AuditNote, so key and type
// must match on both sides.
constexpr const char* kAuditNote = "audit_note";
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;

struct AuditNote {
  std::string action;
  std::string target;
  Json before;
  Json after;
};

}  // namespace

// The arguments are taken by value and moved into the note, which therefore owns its data and can
// be read after the handler's locals are gone.
void Audit(http::Context& ctx, std::string action, std::string target, Json before, Json after) {
  ctx.Set(kAuditNote, AuditNote{std::move(action), std::move(target), std::move(before), std::move(after)});
}

std::string UpdateAction(std::string_view noun, const Json& before, const Json& after) {
  bool toggled = false, other = false;
  // With null on either side nothing is compared, both flags stay false and the action is
  // "<noun>.update".
  if (before.is_object() && after.is_object()) {
    for (const auto& [key, value] : after.items()) {
      if (key == "updated_at") continue;
      auto was = before.find(key);
      // A key absent from `before` counts as changed. If only enabled goes from false to true, the
      // result is "<noun>.enable"; if a name changes as well, it is "<noun>.update".
      if (was != before.end() && *was == value) continue;
      (key == "enabled" ? toggled : other) = true;
    }
  }
  std::string action(noun);
  if (toggled && !other) return action + (after.at("enabled") == true ? ".enable" : ".disable");
  return action + ".update";
}

http::HandlerFunc RecordAudit(std::shared_ptr<store::AuditStore> audit) {
  return [audit = std::move(audit)](http::Context& ctx) {
    // The handler runs first, because the note exists only once it has called Audit().
    ctx.Next();
    const auto* note = ctx.GetAs<AuditNote>(kAuditNote);
    if (!note) return;
    models::AuditLog entry{.Username = middleware::ContextString(ctx, middleware::kUsername),
                           .IP = ctx.req.RemoteIP(),
                           .Action = note->action,
                           .Target = note->target,
                           .Detail = Dump(Object({{"after", note->after}, {"before", note->before}}))};
    if (auto r = audit->Add(entry); !r)
      log::Printf("记录操作日志失败: {} {} {}: {}", entry.Username, entry.Action, entry.Target, r.error().message);
  };
}

void AuditHandlers::ListAudit(http::Context& ctx) {
  int64_t page = QueryInt(ctx.req, "page", 1, 1);
  if (page < 1) page = 1;
  int64_t size = QueryInt(ctx.req, "size", kDefaultPageSize, kDefaultPageSize);
  // An out-of-range size falls back to the default instead of the nearest bound: 500 gives 50, not
  // 200. It also keeps the divisor below at 1 or more. Page 3 with size 20 then gives offset 40.
  if (size < 1 || size > kMaxPageSize) size = kDefaultPageSize;
  // A page far beyond the end skips past every record.
  int64_t offset = (page - 1) > INT64_MAX / size ? INT64_MAX : (page - 1) * size;
  store::AuditFilter filter{.username = ctx.req.Query("username").value_or(""),
                            .action = ctx.req.Query("action").value_or("")};
  auto found = audit_->Page(filter, size, offset);
  if (!found) {
    middleware::Respond(ctx, 500, "获取操作日志失败");
    return;
  }
  // page and size are returned as adjusted above, so they can differ from what the request asked
  // for.
  middleware::Success(
      ctx, Object({{"list", models::ToJson(found->list)}, {"page", page}, {"size", size}, {"total", found->total}}));
}

}  // namespace qor::api
