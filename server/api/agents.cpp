// The agent protocol: registration, heartbeat with the command queue and
// the policy the agent reports enforcing, and event reports.

#include <chrono>

#include "pkg/common/json.h"
#include "pkg/common/password.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"

namespace qor::api {

using middleware::Respond;

namespace {

// How long a heartbeat waits for its presence write before it is answered
// with the write still queued.
constexpr std::chrono::milliseconds kPresenceWait{200};

// Bounds of what a heartbeat's policy report keeps.
constexpr size_t kPolicyTagBytes = 128;
constexpr size_t kPolicyErrorBytes = 1024;

// The sizes of the clients and client_events columns that agents' texts
// fill; longer texts are cut to them.
constexpr size_t kNameBytes = 128;  // name, hostname
constexpr size_t kAddressBytes = 64;  // ip, os
constexpr size_t kVersionBytes = 32;
constexpr size_t kEventTypeBytes = 32;
constexpr size_t kEventMessageBytes = 256;
constexpr size_t kEventDetailBytes = 512;

// The heartbeat body's `policy` object, when it has a readable one. The
// body is otherwise not read: a heartbeat without it, or with a body that
// can't be read, counts as before agents reported their policy.
std::optional<store::PolicyReport> ReadPolicyReport(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto reader = BodyReader::Parse(body);
  if (!reader) return std::nullopt;
  const Json* policy = reader->Raw("policy");
  if (policy == nullptr || !policy->is_object()) return std::nullopt;
  auto in = BodyReader::Over(*policy);
  store::PolicyReport r;
  std::string applied_at;
  in.Str("etag", r.etag);
  in.Str("applied_at", applied_at);
  in.Int("entries", r.entries);
  in.Int("rules", r.rules);
  in.Str("error", r.error);
  if (in.Invalid() || r.entries < 0 || r.rules < 0) return std::nullopt;
  r.applied_at = ParseRFC3339(applied_at);
  Cut(r.etag, kPolicyTagBytes);
  Cut(r.error, kPolicyErrorBytes);
  return r;
}

}  // namespace

std::optional<models::Client> AgentHandlers::clientFromHeaders(http::Context& ctx) {
  auto client = agents_->FindByCredentials(middleware::ContextString(ctx, middleware::kClientID),
                                           middleware::ContextString(ctx, middleware::kClientToken));
  if (!client) {
    Respond(ctx, 401, "客户端未注册");
    return std::nullopt;
  }
  return std::move(*client);
}

void AgentHandlers::AdmitBatch(http::Context& ctx) {
  std::string id = middleware::ContextString(ctx, middleware::kClientID);
  // The credentials last confirmed spare the database a flood's lookups.
  if (!services_.agents->Known(id, middleware::ContextString(ctx, middleware::kClientToken))) {
    auto client = clientFromHeaders(ctx);
    if (!client) return ctx.Abort();
  }
  auto place = services_.batches->Take(id);
  if (!place) {
    Respond(ctx, 429, "请求过多，请稍后重试");
    return ctx.Abort();
  }
  ctx.Keep(std::move(place));
}

void AgentHandlers::ClientRegister(http::Context& ctx) {
  store::Registration reg;
  reg.client_id = middleware::ContextString(ctx, middleware::kClientID);
  reg.token = middleware::ContextString(ctx, middleware::kClientToken);
  reg.enrolled = enroll_key_.empty() || SecretEquals(ctx.req.GetHeader("X-Enroll-Key"), enroll_key_);
  // An unreadable body doesn't stop a registration: what can't be read stays empty.
  if (auto body = BodyReader::Parse(ctx.req.body)) {
    body->Str("name", reg.name);
    body->Str("hostname", reg.hostname);
    body->Str("ip", reg.ip);
    body->Str("os", reg.os);
    body->Str("version", reg.version);
  }
  Cut(reg.name, kNameBytes);
  Cut(reg.hostname, kNameBytes);
  Cut(reg.ip, kAddressBytes);
  Cut(reg.os, kAddressBytes);
  Cut(reg.version, kVersionBytes);
  auto outcome = agents_->Register(reg);
  if (!outcome) {
    Respond(ctx, 500, "客户端注册失败");
    return;
  }
  if (*outcome != store::RegisterOutcome::Registered) {
    Respond(ctx, 401, "客户端未注册");
    return;
  }
  middleware::Success(ctx, Object({{"client_id", reg.client_id}, {"status", "registered"}}));
}

void AgentHandlers::ClientHeartbeat(http::Context& ctx) {
  auto client = clientFromHeaders(ctx);
  if (!client) return;
  // Commands are handed out in the same write that marks them delivered, so
  // a heartbeat that carries some waits for it. The usual heartbeat only
  // marks the agent online, a write it waits for only so long.
  auto policy = ReadPolicyReport(ctx.req.body);
  auto pending = agents_->PendingCommands(client->ID);
  Result<std::vector<models::ClientCommand>> handed = std::vector<models::ClientCommand>{};
  if (!pending) {
    handed = std::unexpected(pending.error());
  } else if (!pending->empty()) {
    handed = agents_->Heartbeat(*client);
    // The report follows with the next presence write, unwaited for.
    if (handed && policy) (void)services_.presence->Seen(client->ID, Now(), std::move(policy), {});
  } else if (auto seen = services_.presence->Seen(client->ID, Now(), std::move(policy), kPresenceWait); !seen) {
    handed = std::unexpected(seen.error());
  }
  if (!handed) {
    // Nothing changed: the commands stay pending for the next heartbeat.
    Respond(ctx, 500, "心跳记录失败");
    return;
  }
  Json commands = Json::array();
  for (const auto& cmd : *handed) {
    commands.push_back(Object({{"action", cmd.Action}, {"id", cmd.CommandID}}));
  }
  middleware::Success(ctx, Object({{"commands", std::move(commands)}, {"status", "ok"}}));
}

void AgentHandlers::ClientReportEvent(http::Context& ctx) {
  auto client = clientFromHeaders(ctx);
  if (!client) return;

  models::ClientEvent event;
  std::string command_id;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("type", event.Type);
    body->Str("message", event.Message);
    body->Str("detail", event.Detail);
    body->Str("command_id", command_id);
  }
  if (!body || body->Invalid()) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  if (event.Type.empty() || event.Message.empty()) {
    Respond(ctx, 400, "类型和消息不能为空");
    return;
  }
  if (!command_id.empty() && event.Detail.empty()) event.Detail = Dump(Object({{"command_id", command_id}}));
  Cut(event.Type, kEventTypeBytes);
  Cut(event.Message, kEventMessageBytes);
  Cut(event.Detail, kEventDetailBytes);
  if (!agents_->RecordEvent(*client, command_id, std::move(event))) {
    Respond(ctx, 500, "事件保存失败");
    return;
  }
  Respond(ctx, 0, "ok");
}

}  // namespace qor::api
