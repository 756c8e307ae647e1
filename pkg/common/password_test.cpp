/*
 * Exercises hashing and checking against the real crypt library, so hashes are tested by their
 * form and by whether they match, not against fixed values. Each successful hash costs a full
 * bcrypt run.
 */
#include "pkg/common/password.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

TEST(Password, HashAndCheck) {
  auto hash = HashPassword("s3cret-口令");
  ASSERT_TRUE(hash.has_value()) << hash.error();
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  // "$2b$10$" is 7 characters, the salt 22 and the digest 31, which makes 60.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "s3cret-口令"));
  EXPECT_FALSE(CheckPassword(*hash, "s3cret-口"));
  EXPECT_FALSE(CheckPassword(*hash, ""));

  auto again = HashPassword("s3cret-口令");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*hash, *again);  // fresh salt each time
}

// The limit applies when a hash is made, not when one is checked: 73 bytes are refused by
// HashPassword, yet CheckPassword accepts a longer text whose first 72 bytes match.
TEST(Password, Limits) {
  std::string max(72, 'a');
  auto hash = HashPassword(max);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(CheckPassword(*hash, max));
  // bcrypt reads only the first 72 bytes.
  EXPECT_TRUE(CheckPassword(*hash, max + "tail"));
  EXPECT_FALSE(HashPassword(max + "a").has_value());
  // The explicit length keeps the NUL and the "b" in the string.
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)).has_value());
}

// "$1$" and "$6$" belong to other crypt methods and stop at the prefix test, while "$2b$10$short"
// passes it and fails inside crypt.
TEST(Password, MalformedHashesNeverMatch) {
  for (const char* bad : {"", "plain", "$2b$10$short", "$1$abc$def",
                          "$6$saltsalt$Zr1q0c7e9xGZ9X9Hh2lEJ0F3hQy8i1y0QnCyT0y0uH1"}) {
    EXPECT_FALSE(CheckPassword(bad, "plain")) << bad;
    EXPECT_FALSE(CheckPassword(bad, "")) << bad;
  }
}

TEST(Password, SecretEquals) {
  EXPECT_TRUE(SecretEquals("k3y", "k3y"));
  EXPECT_TRUE(SecretEquals("", ""));
  // The last pair differs only by a trailing NUL, which a C-string comparison would miss.
  std::pair<std::string_view, std::string_view> differ[] = {
      {"k3y", "k3Y"}, {"k3y", "k3y "}, {"k3y", ""}, {"a", std::string_view("a\0", 2)}};
  for (auto [a, b] : differ) {
    EXPECT_FALSE(SecretEquals(a, b)) << a;
    EXPECT_FALSE(SecretEquals(b, a)) << a;
  }
}

}  // namespace
}  // namespace qor
