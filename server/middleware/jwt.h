#pragma once

// Administrator tokens: HS256-signed JWTs made at login, verified on every
// /api/admin request.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/config/config.h"

namespace qor::middleware {

struct Claims {
  uint64_t UserID = 0;
  std::string Username;
  std::string Role;
  int64_t ExpiresAt = 0;  // exp, seconds since 1970
  int64_t IssuedAt = 0;   // iat
};

// Token for the user, valid for jwt.expire_hour hours from now.
std::expected<std::string, std::string> GenerateToken(const config::JWTConfig& jwt, uint64_t user_id,
                                                      const std::string& username, const std::string& role);

// Verifies signature (HS256, HS384 or HS512 as the header names; anything
// else fails), exp (must be later than now) and nbf (must not be later than
// now), with no leeway, and returns the claims.
std::expected<Claims, std::string> ParseToken(std::string_view secret, std::string_view token);

// Base64url without padding, as JWTs use it.
std::string Base64URLEncode(std::string_view data);
std::expected<std::string, std::string> Base64URLDecode(std::string_view text);

}  // namespace qor::middleware
