#pragma once

// The JSON envelope {code, message, data} of every API answer.

#include <optional>
#include <string_view>

#include "pkg/common/json.h"
#include "server/http/http.h"

namespace qor::middleware {

// Envelope text; `data` is left out when absent (an empty list is still written).
std::string Envelope(int code, std::string_view message, const std::optional<Json>& data = std::nullopt);

// Answers HTTP 200 with the envelope: handlers report outcomes in `code`.
void Respond(http::Context& ctx, int code, std::string_view message, const std::optional<Json>& data = std::nullopt);
// The same into a response filled apart from its chain (HeldAnswer::Finish).
void Respond(http::Response& res, int code, std::string_view message, const std::optional<Json>& data = std::nullopt);
// {0, "ok", data}.
void Success(http::Context& ctx, const Json& data);

// Answers with HTTP status `code` and the envelope without data, and stops
// the chain. Only the route guards use it.
void ErrorHTTP(http::Context& ctx, int code, std::string_view message);

}  // namespace qor::middleware
