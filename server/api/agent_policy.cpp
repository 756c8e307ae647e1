// Policy distribution to agents: GET /api/client/rules.

#include "server/api/handlers.h"
#include "server/http/gzip.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"

namespace qor::api {

void AgentHandlers::ClientGetRules(http::Context& ctx) {
  if (ctx.Inline()) return policyFromMemory(ctx);
  auto client = clientFromHeaders(ctx);
  if (!client) return;
  if (!client->Enabled) {
    middleware::Respond(ctx, 403, "客户端已禁用");
    return;
  }
  sendPolicy(ctx, services_.policy->Get(client->ClientID));
}

// On the I/O thread: answers when both the agent and its document are in
// memory, else leaves the fetch to a worker.
void AgentHandlers::policyFromMemory(http::Context& ctx) {
  std::string client_id = middleware::ContextString(ctx, middleware::kClientID);
  auto agent = services_.agents->Known(client_id, middleware::ContextString(ctx, middleware::kClientToken));
  if (!agent) return ctx.Defer();
  if (!agent->enabled) {
    middleware::Respond(ctx, 403, "客户端已禁用");
    return;
  }
  auto answer = services_.policy->Peek(client_id);
  if (!answer) return ctx.Defer();
  sendPolicy(ctx, std::move(*answer));
}

void AgentHandlers::sendPolicy(http::Context& ctx, services::PolicyAnswer answer) {
  http::SendCoded(ctx.req, ctx.res, "application/json; charset=utf-8", std::move(answer.plain),
                  std::move(answer.gzip));
}

}  // namespace qor::api
