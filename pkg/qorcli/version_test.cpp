/*
 * Checks how version and build are rendered and when they count as defaults; the last assertions
 * expect a binary compiled without its own QOR_VERSION and QOR_BUILD.
 */
#include "pkg/qorcli/version.h"

#include <gtest/gtest.h>

namespace qor::cli {
namespace {

TEST(Version, StringsAndUnembeddedBuilds) {
  EXPECT_EQ(formatVersion("1.0.10", "202609010003"), "1.0.10 (build 202609010003)");
  EXPECT_EQ(formatVersion("1.0.10", "dev"), "1.0.10");
  EXPECT_EQ(formatVersion("1.0.10", ""), "1.0.10");
  EXPECT_TRUE(isUnembedded("1.0.0", "dev"));
  EXPECT_TRUE(isUnembedded("1.0.0", ""));
  EXPECT_FALSE(isUnembedded("1.0.0", "7"));
  // A changed version alone is enough to count as supplied.
  EXPECT_FALSE(isUnembedded("1.0.1", "dev"));
  EXPECT_EQ(displayBuild(""), "dev");
  EXPECT_EQ(displayBuild("dev"), "dev");
  EXPECT_EQ(displayBuild("7"), "7");
  // This build was given no version.
  EXPECT_TRUE(IsUnembeddedVersion());
  EXPECT_EQ(VersionString(), "1.0.0");
}

}  // namespace
}  // namespace qor::cli
