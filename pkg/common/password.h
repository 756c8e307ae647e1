#pragma once

// bcrypt password hashes ("$2b$10$...").

#include <expected>
#include <string>
#include <string_view>

namespace qor {

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A fresh salt from the system's entropy source and cost 10. Refuses
// passwords longer than kMaxPasswordBytes (they would be cut silently) and
// passwords with a NUL byte.
std::expected<std::string, std::string> HashPassword(std::string_view password);

// Whether `password` matches the bcrypt `hash`. False for anything that isn't
// a bcrypt hash. Longer passwords are compared as bcrypt sees them (the first
// 72 bytes).
bool CheckPassword(std::string_view hash, std::string_view password);

// Whether two secrets are equal, in a time that tells neither where they
// differ nor how long either is.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace qor
