/*
 * Guards routes and hands the caller's identity to later handlers through the request context. A
 * guard either answers 401 and returns without calling Next, or stores its values and then
 * continues the chain.
 */
#include "server/middleware/auth.h"

#include "server/middleware/jwt.h"
#include "server/middleware/respond.h"

namespace qor::middleware {

http::HandlerFunc ClientAuth() {
  return [](http::Context& ctx) {
    std::string_view token = ctx.req.GetHeader("X-Client-Token");
    std::string_view id = ctx.req.GetHeader("X-Client-ID");
    if (token.empty() || id.empty() || token.size() > kMaxClientTokenBytes || id.size() > kMaxClientIDBytes) {
      ErrorHTTP(ctx, 401, "客户端认证失败");
      return;
    }
    // Stored as std::string because ContextString asks for exactly that type.
    ctx.Set(kClientToken, std::string(token));
    ctx.Set(kClientID, std::string(id));
    ctx.Next();
  };
}

http::HandlerFunc AuthJWT(std::shared_ptr<const config::SharedConfig> cfg) {
  return [cfg = std::move(cfg)](http::Context& ctx) {
    std::string_view auth = ctx.req.GetHeader("Authorization");
    if (auth.empty()) {
      ErrorHTTP(ctx, 401, "未登录");
      return;
    }
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.starts_with(kBearer)) auth.remove_prefix(kBearer.size());
    // The secret is read from the shared config on each request, not when the guard is built.
    auto claims = ParseToken(cfg->JWT().Secret, auth);
    if (!claims) {
      ErrorHTTP(ctx, 401, "token 无效");
      return;
    }
    ctx.Set(kUserID, claims->UserID);
    ctx.Set(kUsername, std::move(claims->Username));
    ctx.Set(kRole, std::move(claims->Role));
    ctx.Next();
  };
}

std::string ContextString(const http::Context& ctx, const char* key) {
  const std::string* v = ctx.GetAs<std::string>(key);
  return v ? *v : std::string();
}

// Gives 0 when no ID is stored, so callers can't tell that from a stored 0.
uint64_t ContextUserID(const http::Context& ctx) {
  const uint64_t* v = ctx.GetAs<uint64_t>(kUserID);
  return v ? *v : 0;
}

}  // namespace qor::middleware
