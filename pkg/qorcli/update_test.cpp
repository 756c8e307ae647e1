/*
 * Pins down the version ordering, the update decision and the manifest decoding with fixed inputs,
 * no network needed. The cases go from the plain rules to the edges: odd version strings, builds
 * that are empty or "dev", unknown digests, malformed JSON. The base URL test works through the
 * process environment and removes its variable at the end.
 */
#include "pkg/qorcli/update.h"

#include <gtest/gtest.h>

namespace qor::cli {
namespace {

TEST(Versions, CompareSemVer) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // Missing parts count as 0, text after the digits and parts beyond the third are ignored, and
  // "v2" has no leading number, so it reads as 0.
  const Case cases[] = {
      {"1.0.10", "1.0.9", 1}, {"1.0.9", "1.0.10", -1}, {"1.2", "1.2.0", 0},     {"1.0.3-rc1", "1.0.3", 0},
      {"v2.0.0", "0.0.0", 0}, {"1.0.0.9", "1.0.0", 0}, {"", "0.0.0", 0},         {"2", "1.9.9", 1},
      {"-1.0.0", "0.0.0", -1}, {"+3.0.0", "3", 0},     {"1.x.1", "1.0.1", 0},    {"10.0.0", "9.99.99", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareSemVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Versions, Newer) {
  // The version decides before the build.
  EXPECT_TRUE(IsNewerVersion("202609010003", "1.0.10", "202601010000", "1.0.11"));
  // The newer build does not rescue the older version.
  EXPECT_FALSE(IsNewerVersion("202601010000", "1.0.11", "202609010003", "1.0.10"));
  // Equal versions: builds compared as text when both are real builds.
  EXPECT_TRUE(IsNewerVersion("202609010003", "1.0.10", "202609010004", "1.0.10"));
  // As plain text "dev" would sort above the local build; the filter makes this false.
  EXPECT_FALSE(IsNewerVersion("202609010003", "1.0.10", "dev", "1.0.10"));
  EXPECT_FALSE(IsNewerVersion("dev", "1.0.10", "202609010004", "1.0.10"));
  EXPECT_FALSE(IsNewerVersion("", "1.0.10", "202609010004", "1.0.10"));
  EXPECT_FALSE(IsNewerVersion("202609010003", "1.0.10", "202609010003", "1.0.10"));
}

TEST(Versions, UpdateAvailableByDigest) {
  const std::string b = "202609010003", v = "1.0.10";
  const std::string digest = "ABCDEF0123", other = "abcdef0124";
  EXPECT_FALSE(IsUpdateAvailable(b, v, b, v, "abcdef0123", digest));  // differs only in case
  EXPECT_TRUE(IsUpdateAvailable(b, v, b, v, other, digest));
  EXPECT_FALSE(IsUpdateAvailable(b, v, b, v, "", digest));  // own digest unknown
  EXPECT_FALSE(IsUpdateAvailable(b, v, b, v, other, ""));
  EXPECT_FALSE(IsUpdateAvailable("dev", v, "dev", v, other, digest));
  EXPECT_FALSE(IsUpdateAvailable("", v, "", v, other, digest));
  EXPECT_FALSE(IsUpdateAvailable(b, v, "202609010002", v, other, digest));  // builds differ, remote older
  // A newer version suffices; no digest is consulted.
  EXPECT_TRUE(IsUpdateAvailable(b, v, b, "1.0.11", "", ""));
}

TEST(Manifest, Decoding) {
  auto m = parseManifest(R"({"Version":"1.0.11","build":"202609010004","extra":1,
    "server":{"URL":"/qor-server","sha256":"AA"},"client":null,"qor":{"url":"https://x/qor"}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "1.0.11");
  EXPECT_EQ(m->Build, "202609010004");
  EXPECT_EQ(m->Server.URL, "/qor-server");
  EXPECT_EQ(m->Server.SHA256, "AA");
  EXPECT_EQ(m->Client.URL, "");
  EXPECT_EQ(m->Qor.URL, "https://x/qor");
  EXPECT_EQ(m->Qor.SHA256, "");

  // In order: cut-off JSON, wrong top level, number for a string, string for an object, no JSON at
  // all.
  for (const char* bad : {"{", "[1]", R"({"version": 5})", R"({"server": "x"})", "<html>"}) {
    auto r = parseManifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("解析 version.json 失败: ")) << r.error().message;
  }
}

TEST(Manifest, BaseURLDropsTrailingSlashes) {
  ::setenv("QOR_UPDATE_URL", "http://127.0.0.1:9/updates///", 1);
  EXPECT_EQ(UpdateBaseURL(), "http://127.0.0.1:9/updates");
  ::setenv("QOR_UPDATE_URL", "", 1);
  // Set but empty falls back to the built-in address.
  EXPECT_TRUE(UpdateBaseURL().starts_with("https://"));
  ::unsetenv("QOR_UPDATE_URL");
}

}  // namespace
}  // namespace qor::cli
