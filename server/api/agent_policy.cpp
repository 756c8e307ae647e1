// Policy distribution to agents: GET /api/client/rules.

#include "server/api/handler.h"
#include "server/api/policy.h"
#include "server/middleware/respond.h"

namespace qor::api {

void Handler::ClientGetRules(http::Context& ctx) {
  std::string client_id;
  {
    auto conn = DB->Acquire();
    auto client = clientFromHeaders(ctx, conn);
    if (!client) return;
    if (!client->Enabled) {
      middleware::Respond(ctx, 403, "客户端已禁用");
      return;
    }
    client_id = std::move(client->ClientID);
  }
  // The connection is back in the pool: a rebuild takes one of its own.
  PolicyAnswer answer = Policy->Get(client_id);
  ctx.res.status = 200;
  ctx.res.body.clear();
  ctx.res.SetHeader("Content-Type", "application/json; charset=utf-8");
  ctx.res.SetHeader("Vary", "Accept-Encoding");
  if (answer.gzip && AcceptsGzip(ctx.req.GetHeader("Accept-Encoding"))) {
    ctx.res.SetHeader("Content-Encoding", "gzip");
    ctx.res.shared_body = std::move(answer.gzip);
  } else {
    ctx.res.shared_body = std::move(answer.plain);
  }
}

}  // namespace qor::api
