/*
 * Hashes and checks passwords through the system crypt library, and compares secrets by digest.
 * Both password paths end in runCrypt: hashing gives it a new salt setting, checking gives it the
 * stored hash, which carries its own salt and cost.
 */
#include "pkg/common/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qor {

namespace {

// The cost is a power of two, here 2^10 = 1024 key-setup rounds. Changing it affects new hashes
// only, since older ones are checked with the cost written in them.
constexpr int kCost = 10;

// crypt_rn also handles other hash methods, so this prefix test is what limits CheckPassword to
// bcrypt.
bool isBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_rn with its own scratch area, so concurrent callers don't share state.
// Returns the empty string on failure.
std::string runCrypt(const std::string& phrase, const std::string& setting) {
  // crypt_data is tens of kilobytes, so it goes on the heap and not on the caller's stack;
  // make_unique also zeroes it.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // The crypt functions can report failure as a string starting with "*", which must not be taken
  // for a hash.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

std::expected<std::string, std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return std::unexpected("password longer than 72 bytes");
  }
  // The password is passed on as a C string, so everything after a NUL would be ignored.
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected("password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer of length 0 tells the library to fetch the salt bytes itself.
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::unexpected(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  std::string hash = runCrypt(std::string(password), setting);
  if (hash.empty()) return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!isBcrypt(hash) || password.find('\0') != std::string_view::npos) return false;
  std::string stored(hash);
  // The same password under the same salt and cost reproduces the stored text in full.
  std::string computed = runCrypt(std::string(password), stored);
  if (computed.empty() || computed.size() != stored.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Differences are gathered with OR over the whole length, so the loop does not stop at the
    // first mismatch.
    diff |= static_cast<unsigned char>(computed[i] ^ stored[i]);
  }
  return diff == 0;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Digests of equal length, compared without an early exit.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

}  // namespace qor
