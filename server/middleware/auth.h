#pragma once

// The two route guards and the request context values they set.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/config/config.h"
#include "server/http/http.h"

namespace qor::middleware {

// Context keys. user_id holds a uint64_t, the others std::string.
inline constexpr const char* kUserID = "user_id";
inline constexpr const char* kUsername = "username";
inline constexpr const char* kRole = "role";
inline constexpr const char* kClientID = "client_id";
inline constexpr const char* kClientToken = "client_token";

// The longest agent identity the clients table holds: its client_id and
// token columns.
inline constexpr size_t kMaxClientIDBytes = 64;
inline constexpr size_t kMaxClientTokenBytes = 128;

// Agent guard: X-Client-ID and X-Client-Token must be non-empty and no
// longer than the columns that store them; they are stored for the
// handlers, which look the pair up themselves.
http::HandlerFunc ClientAuth();

// Administrator guard: a bearer (or bare) token signed with jwt.secret.
http::HandlerFunc AuthJWT(std::shared_ptr<const config::SharedConfig> cfg);

// Context value helpers for handlers behind the guards.
std::string ContextString(const http::Context& ctx, const char* key);
uint64_t ContextUserID(const http::Context& ctx);

}  // namespace qor::middleware
