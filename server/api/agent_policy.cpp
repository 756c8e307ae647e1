// Policy distribution to agents: GET /api/client/rules.
//
// Every answer carries the document's ETag. A fetch whose If-None-Match
// names it is answered 304 without a body, or with ?wait=N (seconds, at most
// 60) held until the agent's document changes (then the new document) or
// the time is up (then 304). A fetch that sends neither gets the document.

#include <algorithm>
#include <chrono>

#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/http/gzip.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

constexpr int64_t kMaxWaitSec = 60;

// Whether an If-None-Match value names `etag`: one of its comma-separated
// tags (weak or not) equals it, or it is "*".
bool NamesTag(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view t = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == etag || t == "*") return true;
  }
  return false;
}

}  // namespace

void AgentHandlers::ClientGetRules(http::Context& ctx) {
  if (ctx.Inline()) return policyFromMemory(ctx);
  auto client = clientFromHeaders(ctx);
  if (!client) return;
  if (!client->Enabled) {
    middleware::Respond(ctx, 403, "客户端已禁用");
    return;
  }
  if (notModified(ctx, client->ClientID, services_.policy->ETag(client->ClientID))) return;
  sendPolicy(ctx.req, ctx.res, services_.policy->Get(client->ClientID));
}

// On the I/O thread: answers when both the agent and its document are in
// memory, else leaves the fetch to a worker. A fetch that names the current
// document is answered from its tag alone.
void AgentHandlers::policyFromMemory(http::Context& ctx) {
  std::string client_id = middleware::ContextString(ctx, middleware::kClientID);
  auto agent = services_.agents->Known(client_id, middleware::ContextString(ctx, middleware::kClientToken));
  if (!agent) return ctx.Defer();
  if (!agent->enabled) {
    middleware::Respond(ctx, 403, "客户端已禁用");
    return;
  }
  auto tag = services_.policy->PeekTag(client_id);
  if (!tag) return ctx.Defer();
  if (notModified(ctx, client_id, *tag)) return;
  auto answer = services_.policy->Peek(client_id);
  if (!answer) return ctx.Defer();
  sendPolicy(ctx.req, ctx.res, std::move(*answer));
}

bool AgentHandlers::notModified(http::Context& ctx, const std::string& client_id, const std::string& etag) {
  std::string_view held_tag = ctx.req.GetHeader("If-None-Match");
  if (held_tag.empty() || !NamesTag(held_tag, etag)) return false;
  ctx.res.SetHeader("ETag", etag);
  ctx.res.status = 304;
  int64_t wait = std::min(QueryInt(ctx.req, "wait", 0, 0), kMaxWaitSec);
  if (wait <= 0) return true;

  auto held = ctx.Hold();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  bool waiting = services_.waits->Wait(
      client_id, etag, deadline, [held] { return held->Cancelled(); },
      [held, &req = ctx.req](std::optional<services::PolicyAnswer> changed) {
        // Runs on the connection's I/O thread; the request lives until the
        // answer is sent.
        held->Finish([changed = std::move(changed), &req](http::Response& res) mutable {
          if (changed) sendPolicy(req, res, std::move(*changed));
        });
      });
  // Too many waiting: answered 304 at once, as without wait.
  if (!waiting) held->Finish([](http::Response&) {});
  return true;
}

void AgentHandlers::sendPolicy(const http::Request& req, http::Response& res, services::PolicyAnswer answer) {
  res.status = 200;
  res.SetHeader("ETag", answer.etag);
  http::SendCoded(req, res, "application/json; charset=utf-8", std::move(answer.plain), std::move(answer.gzip));
}

}  // namespace qor::api
