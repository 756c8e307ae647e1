// The administrator's own account: login, profile, password change.

#include <sys/random.h>

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/password.h"
#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/middleware/auth.h"
#include "server/middleware/jwt.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

using middleware::Respond;

// A bcrypt hash of the cost of the stored ones, which no password matches:
// checked against for an unknown name, so that it takes as long as a wrong
// password of a known one.
const std::string& DummyHash() {
  static const std::string hash = [] {
    unsigned char seed[16];
    std::string text;
    if (::getrandom(seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) {
      for (unsigned char c : seed) text += fmt::format("{:02x}", c);
    }
    return HashPassword("unknown-user:" + text).value_or("");
  }();
  return hash;
}

// Characters (code points) of UTF-8 text; a stray byte counts as one.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void AuthHandlers::Login(http::Context& ctx) {
  std::string username, password;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("username", username);
    body->Str("password", password);
  }
  if (!body || body->Invalid() || username.empty() || password.empty()) {
    Respond(ctx, 400, "参数错误");
    return;
  }

  const std::string source = ctx.req.RemoteIP();
  const auto now = services::LoginThrottle::Clock::now();
  if (throttle_.Refused(source, now)) {
    Respond(ctx, 429, "登录尝试过多，请稍后再试");
    return;
  }
  auto user = admins_->FindByName(username);
  bool matches = CheckPassword(user ? std::string_view(user->Password) : DummyHash(), password);
  if (!user || !matches) {
    throttle_.Failed(source, now);
    Respond(ctx, 401, "用户名或密码错误");
    return;
  }
  throttle_.Succeeded(source);
  auto token = middleware::GenerateToken(cfg_->JWT(), user->ID, user->Username, user->Role);
  if (!token) {
    Respond(ctx, 500, "生成 token 失败");
    return;
  }
  middleware::Success(ctx, Object({{"role", user->Role}, {"token", *token}, {"username", user->Username}}));
}

void AuthHandlers::GetProfile(http::Context& ctx) {
  middleware::Success(ctx, Object({{"username", middleware::ContextString(ctx, middleware::kUsername)}}));
}

void AuthHandlers::ChangePassword(http::Context& ctx) {
  std::string old_password, new_password;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("old_password", old_password);
    body->Str("new_password", new_password);
  }
  if (!body || body->Invalid() || old_password.empty() || CountChars(new_password) < 6 ||
      new_password.size() > kMaxPasswordBytes) {
    Respond(ctx, 400, "参数错误");
    return;
  }

  auto user = admins_->FindByID(middleware::ContextUserID(ctx));
  if (!user) {
    Respond(ctx, 404, "用户不存在");
    return;
  }
  if (!CheckPassword(user->Password, old_password)) {
    Respond(ctx, 400, "原密码错误");
    return;
  }
  auto hash = HashPassword(new_password);
  if (!hash) {
    Respond(ctx, 500, "密码加密失败");
    return;
  }
  if (auto r = admins_->SetPassword(*user, *hash); !r) {
    Respond(ctx, 500, "密码修改失败");
    return;
  }
  // Neither password, nor their hashes, goes into the record.
  Audit(ctx, "password.change", "user:" + std::to_string(user->ID), nullptr, nullptr);
  Respond(ctx, 0, "密码修改成功");
}

}  // namespace qor::api
