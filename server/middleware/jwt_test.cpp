/*
 * Checks the token functions against both themselves and outside evidence. Base64url is tried by
 * round trip and against fixed pairs, since Forge builds its tokens with the same encoder that the
 * code under test exports. Token tests then feed ParseToken a fixed token, ones from
 * GenerateToken, and ones from Forge, which can carry headers, digests and claims that
 * GenerateToken has no parameters for. Expiry cases are set relative to the system clock, so they
 * hold whenever the tests run.
 */
#include "server/middleware/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include <gtest/gtest.h>

#include "pkg/common/json.h"

namespace qor::middleware {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a token the way another issuer would, to check what we accept.
std::string Forge(const EVP_MD* md, std::string_view alg, std::string_view secret, const Json& claims) {
  // `alg` only labels the header, while `md` picks the digest that signs, so the two can disagree
  // on purpose. The signature covers the encoded header, the dot and the encoded claims.
  std::string input = Base64URLEncode(Dump(Json{{"alg", alg}, {"typ", "JWT"}})) + "." + Base64URLEncode(Dump(claims));
  // With no digest the token keeps its trailing dot, so it still has three parts, the last one
  // empty, and isn't turned down merely for its part count.
  if (!md) return input + ".";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       out, &len);
  // HMAC sets `len` to the digest's size, 32 bytes for SHA-256, so the unused rest of `out` stays
  // out of the signature.
  return input + "." + Base64URLEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

TEST(Base64URL, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    auto back = Base64URLDecode(Base64URLEncode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    // Growing the data after the check makes the first pass cover empty input and the last one 39
    // bytes. The values start at 250 and wrap modulo 256 (250, 31, 68), which mixes high and low
    // bytes.
    data += static_cast<char>(i * 37 + 250);
  }
  EXPECT_FALSE(Base64URLDecode("ab+c"));
  EXPECT_FALSE(Base64URLDecode("abc="));
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("a"));
}

// Known answers made apart from this code (RFC 4648's vectors; a token
// signed with Python's hmac and base64), so that an encoder and a decoder
// wrong in the same way can't pass for right.
TEST(Base64URL, KnownAnswers) {
  // Lengths 0 to 6 cover each remainder modulo 3, where padding would differ. The last pair splits
  // into the 6-bit values 62, 63, 62, 63, the two whose characters differ from plain base64.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(Base64URLEncode(data), text);
    auto back = Base64URLDecode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data) << text;
  }
}

TEST(Token, AcceptsAKnownToken) {
  // Accepted only while its exp, 4102444800, is later than the system clock.
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjQxMDI0NDQ4MDAsImlhdCI6MTc2NzIyNTYwMCwicm9sZSI6ImFkbWluIiwidXNl"
      "cl9pZCI6NDIsInVzZXJuYW1lIjoib3BzIn0.9ca4DmPHNLILFUW6HlrAxvx_HPM-jqha-5W9Epl2aaE";
  auto claims = ParseToken("known-answer-secret", token);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->UserID, 42u);
  EXPECT_EQ(claims->Username, "ops");
  EXPECT_EQ(claims->Role, "admin");
  EXPECT_EQ(claims->IssuedAt, 1767225600);
  EXPECT_EQ(claims->ExpiresAt, 4102444800);
  EXPECT_FALSE(ParseToken("known-answer-secreT", token));
  std::string altered = token;
  // The next-to-last character is changed because all 6 of its bits count. A 32-byte signature
  // takes 43 characters, and the last holds just 4 signature bits, so a change there could touch
  // only unused bits.
  altered[altered.size() - 2] = altered[altered.size() - 2] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(ParseToken("known-answer-secret", altered));
}

TEST(Token, GeneratedTokenCarriesClaims) {
  config::JWTConfig jwt{"secret", 24};
  auto token = GenerateToken(jwt, 7, "admin", "admin");
  ASSERT_TRUE(token);
  auto header = Base64URLDecode(token->substr(0, token->find('.')));
  // Compared as text, so the order of the keys and the absence of spaces matter too.
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
  auto claims = ParseToken("secret", *token);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->UserID, 7u);
  EXPECT_EQ(claims->Username, "admin");
  EXPECT_EQ(claims->Role, "admin");
  EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, 24 * 3600);
  // Allows for the clock moving on between issuing the token and this check.
  EXPECT_LE(std::abs(claims->IssuedAt - Now()), 2);
}

TEST(Token, Verification) {
  // The base for the cases below: each variant changes or drops one claim, so a refusal points to
  // that claim.
  const Json valid = {{"user_id", 1}, {"username", "a"}, {"role", "admin"}, {"exp", Now() + 60}, {"iat", Now()}};
  Json expired = valid;
  expired["exp"] = Now() - 1;
  Json not_yet = valid;
  not_yet["nbf"] = Now() + 60;
  Json started = valid;
  started["nbf"] = Now() - 1;
  Json no_exp = valid;
  no_exp.erase("exp");
  Json text_id = valid;
  text_id["user_id"] = "1";
  // Date claims out of the range of a time, or not whole seconds.
  auto with = [&](const char* key, Json value) {
    // Works on a copy, so one case's claim doesn't leak into the next.
    Json claims = valid;
    claims[key] = std::move(value);
    return Forge(EVP_sha256(), "HS256", "k", claims);
  };
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"HS256", Forge(EVP_sha256(), "HS256", "k", valid), true},
      {"HS384", Forge(EVP_sha384(), "HS384", "k", valid), true},
      {"HS512", Forge(EVP_sha512(), "HS512", "k", valid), true},
      {"no expiry", Forge(EVP_sha256(), "HS256", "k", no_exp), true},
      {"nbf in the past", Forge(EVP_sha256(), "HS256", "k", started), true},
      {"alg none", Forge(nullptr, "none", "k", valid), false},
      {"alg mismatch", Forge(EVP_sha512(), "HS256", "k", valid), false},
      {"RS256 name", Forge(EVP_sha256(), "RS256", "k", valid), false},
      {"other secret", Forge(EVP_sha256(), "HS256", "other", valid), false},
      {"expired", Forge(EVP_sha256(), "HS256", "k", expired), false},
      {"nbf in the future", Forge(EVP_sha256(), "HS256", "k", not_yet), false},
      {"user_id as text", Forge(EVP_sha256(), "HS256", "k", text_id), false},
      {"exp far beyond any time", with("exp", 1e300), false},
      {"exp far before any time", with("exp", -1e300), false},
      {"exp past int64", with("exp", uint64_t(INT64_MAX) + 1), false},
      {"exp at 2^63 as a double", with("exp", 0x1p63), false},
      {"exp with a fraction", with("exp", double(Now()) + 60.5), false},
      {"exp whole but written as a double", with("exp", double(Now() + 60)), true},
      {"iat far beyond any time", with("iat", 1e300), false},
      {"iat far before any time", with("iat", -1e300), false},
      {"iat with a fraction", with("iat", 1.5), false},
      {"nbf far before any time", with("nbf", -1e300), false},
      {"empty", "", false},
      {"two parts", "a.b", false},
      {"four parts", Forge(EVP_sha256(), "HS256", "k", valid) + ".x", false},
      {"garbage", "not a token at all", false},
  };
  for (const auto& c : cases) {
    auto claims = ParseToken("k", c.token);
    // The case name, and the parse error if there is one, tell which row failed.
    EXPECT_EQ(claims.has_value(), c.ok) << c.name << (claims ? "" : ": " + claims.error());
  }
}

TEST(Token, Lifetimes) {
  // exp equals iat here, and exp must be later than now, so the token fails even within the second
  // it was made.
  auto zero = GenerateToken({"k", 0}, 1, "a", "admin");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(ParseToken("k", *zero)) << "a zero lifetime is already expired";

  auto year = GenerateToken({"k", config::kMaxExpireHour}, 1, "a", "admin");
  ASSERT_TRUE(year);
  auto claims = ParseToken("k", *year);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, config::kMaxExpireHour * 3600);

  // INT64_MAX hours overflows once multiplied by 3600. INT64_MAX / 3600 survives that but lands
  // within an hour of the limit, so adding the current time overflows; one hour less does too.
  for (int64_t hours : {INT64_MAX, INT64_MAX / 3600, INT64_MAX / 3600 - 1, INT64_MIN}) {
    EXPECT_FALSE(GenerateToken({"k", hours}, 1, "a", "admin")) << hours << ": its expiry is past any time";
  }
}

}  // namespace
}  // namespace qor::middleware
