/*
 * Issues and checks HMAC-signed JSON Web Tokens. GenerateToken joins the encoded header and claims
 * with a dot, signs that text and appends the encoded signature. ParseToken goes the other way: it
 * splits and decodes the parts, checks the signature, and only then parses the claims and compares
 * their times with the clock. Failures come back as error text in std::expected.
 */
#include "server/middleware/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>

#include "pkg/common/json.h"

namespace qor::middleware {

namespace {

// The match is exact and covers HMAC algorithms only; for any other name, "none" included, the
// null result makes ParseToken reject the token.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest, 32 bytes for SHA-256, not hex or base64. GenerateToken takes an empty
// result as failure.
std::string Sign(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A date claim: whole seconds since 1970 within the range of int64. A
// fraction, or a number beyond that range, makes the token invalid.
std::expected<int64_t, std::string> NumericDate(const Json& claims, const char* key, bool& present) {
  // A missing or null claim returns 0 with present left false, so callers must test present before
  // using the value.
  present = false;
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return 0;
  if (!it->is_number()) return std::unexpected(std::string(key) + " is not a number");
  present = true;
  // Unsigned numbers count as integers too, so they are excluded here and get their own range
  // check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return std::unexpected(std::string(key) + " is out of range");
    return static_cast<int64_t>(v);
  }
  // Reached for numbers written with a fraction or exponent: 1.7e9 is accepted, 1.5 is not. The
  // negated range test also refuses NaN.
  double v = it->get<double>();
  // -2^63 is exact as a double, 2^63 is the first value past the range.
  if (!(v >= -0x1p63 && v < 0x1p63) || std::trunc(v) != v)
    return std::unexpected(std::string(key) + " is not a whole number of seconds");
  return static_cast<int64_t>(v);
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  // OpenSSL writes the standard alphabet with padding; JWTs use the URL one
  // without.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte in the buffer. For 32 input
  // bytes it returns 44, and removing one '=' leaves 43 characters.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Accepts only the unpadded URL alphabet, so '+', '/' and '=' are errors. The final re-encoding
// catches spare bits: "QQ" and "QR" both decode to "A", but only "QQ" is what the encoder writes.
std::expected<std::string, std::string> Base64URLDecode(std::string_view text) {
  const auto illegal = std::unexpected(std::string("illegal base64 data"));
  // One character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return illegal;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return illegal;
  }
  size_t pad = (4 - standard.size() % 4) % 4;
  standard.append(pad, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return illegal;
  // EVP_DecodeBlock counts padding as zero bytes. For 43 characters pad is 1, the decoder returns
  // 33, and 32 real bytes remain.
  out.resize(static_cast<size_t>(n) - pad);
  // Leftover bits must be zero, so every token has exactly one encoding.
  if (Base64URLEncode(out) != text) return illegal;
  return out;
}

std::expected<std::string, std::string> GenerateToken(const config::JWTConfig& jwt, uint64_t user_id,
                                                      const std::string& username, const std::string& role) {
  using namespace std::chrono;
  int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  int64_t lifetime = 0, exp = 0;
  // Both steps are checked, so a huge expire_hour gives an error instead of wrapping to a wrong
  // expiry. 24 hours become 86400 seconds.
  if (__builtin_mul_overflow(jwt.ExpireHour, int64_t{3600}, &lifetime) || __builtin_add_overflow(now, lifetime, &exp))
    return std::unexpected("jwt.expire_hour is out of range");
  Json claims = Json::object();
  claims["user_id"] = user_id;
  claims["username"] = username;
  claims["role"] = role;
  claims["exp"] = exp;
  claims["iat"] = now;
  std::string signing_input = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(Dump(claims));
  std::string sig = Sign(EVP_sha256(), jwt.Secret, signing_input);
  if (sig.empty()) return std::unexpected("hmac failed");
  return signing_input + "." + Base64URLEncode(sig);
}

std::expected<Claims, std::string> ParseToken(std::string_view secret, std::string_view token) {
  size_t dot1 = token.find('.');
  // Without a first dot, npos is carried over, so the next test rejects that case too. Exactly two
  // dots are required.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::unexpected("token is malformed");

  auto header_text = Base64URLDecode(token.substr(0, dot1));
  auto claims_text = Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64URLDecode(token.substr(dot2 + 1));
  if (!header_text || !claims_text || !signature) return std::unexpected("token is malformed");

  auto header = ParseJson(*header_text);
  if (!header || !header->is_object()) return std::unexpected("token header is malformed");
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::unexpected("token has no algorithm");
  const EVP_MD* md = DigestFor(alg->get<std::string>());
  if (!md) return std::unexpected("signing method is not allowed");

  // Signs the received text itself, not re-serialised JSON, so key order and spacing can't affect
  // the result.
  std::string expected_sig = Sign(md, secret, token.substr(0, dot2));
  // The sizes must match first, because CRYPTO_memcmp reads that many bytes from both sides. Its
  // running time does not depend on where they differ.
  if (expected_sig.size() != signature->size() ||
      CRYPTO_memcmp(expected_sig.data(), signature->data(), expected_sig.size()) != 0)
    return std::unexpected("signature is invalid");

  auto claims = ParseJson(*claims_text);
  if (!claims || !claims->is_object()) return std::unexpected("token claims are malformed");

  // Claims are whole seconds, so comparing with the current whole second
  // gives the same answers as comparing with the exact time.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  bool present = false;
  auto exp = NumericDate(*claims, "exp", present);
  if (!exp) return std::unexpected(exp.error());
  // The expiry second itself is already too late: with exp 1000 the token works at 999 and fails
  // at 1000. For nbf the bound is inclusive, so nbf 1000 is valid at 1000.
  if (present && !(now < *exp)) return std::unexpected("token is expired");
  Claims out;
  if (present) out.ExpiresAt = *exp;
  auto nbf = NumericDate(*claims, "nbf", present);
  if (!nbf) return std::unexpected(nbf.error());
  if (present && now < *nbf) return std::unexpected("token is not valid yet");
  auto iat = NumericDate(*claims, "iat", present);
  if (!iat) return std::unexpected(iat.error());
  // Recorded only; the issue time is not compared with the clock.
  if (present) out.IssuedAt = *iat;

  // A missing or null ID leaves the field at its default, while a negative number, a fraction or a
  // string rejects the token.
  if (auto it = claims->find("user_id"); it != claims->end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::unexpected("user_id is not an unsigned integer");
    out.UserID = it->get<uint64_t>();
  }
  // Both text claims follow one rule: missing or null is skipped, and another type rejects the
  // token.
  for (auto [key, field] : {std::pair{"username", &out.Username}, std::pair{"role", &out.Role}}) {
    auto it = claims->find(key);
    if (it == claims->end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string(key) + " is not a string");
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace qor::middleware
