// Policy distribution to agents: GET /api/client/rules.

#include "server/api/handlers.h"
#include "server/http/gzip.h"
#include "server/middleware/respond.h"

namespace qor::api {

void AgentHandlers::ClientGetRules(http::Context& ctx) {
  auto client = clientFromHeaders(ctx);
  if (!client) return;
  if (!client->Enabled) {
    middleware::Respond(ctx, 403, "客户端已禁用");
    return;
  }
  services::PolicyAnswer answer = services_.policy->Get(client->ClientID);
  http::SendCoded(ctx.req, ctx.res, "application/json; charset=utf-8", std::move(answer.plain),
                  std::move(answer.gzip));
}

bool AgentHandlers::PolicyReady(const http::Request& req) const {
  return services_.policy->Ready(std::string(req.GetHeader("X-Client-ID")));
}

}  // namespace qor::api
