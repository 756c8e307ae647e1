/*
 * Builds the JSON envelope and sends it. Success and both Respond forms end in one HTTP 200 send,
 * while ErrorHTTP sends its own status and aborts the chain.
 */
#include "server/middleware/respond.h"

namespace qor::middleware {

std::string Envelope(int code, std::string_view message, const std::optional<Json>& data) {
  Json env = Json::object();
  env["code"] = code;
  env["message"] = message;
  // Tests presence, not content, so a JSON null passed in is still written.
  if (data) env["data"] = *data;
  return Dump(env);
}

void Respond(http::Context& ctx, int code, std::string_view message, const std::optional<Json>& data) {
  Respond(ctx.res, code, message, data);
}

void Respond(http::Response& res, int code, std::string_view message, const std::optional<Json>& data) {
  res.Send(200, "application/json; charset=utf-8", Envelope(code, message, data));
}

void Success(http::Context& ctx, const Json& data) { Respond(ctx, 0, "ok", data); }

void ErrorHTTP(http::Context& ctx, int code, std::string_view message) {
  // `code` serves as both HTTP status and envelope code.
  ctx.res.Send(code, "application/json; charset=utf-8", Envelope(code, message));
  ctx.Abort();
}

}  // namespace qor::middleware
