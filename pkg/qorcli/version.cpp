/*
 * Holds the version and build set by macros at compile time and formats them for display; an empty
 * build is treated like "dev" throughout.
 */
#include "pkg/qorcli/version.h"

#ifndef QOR_VERSION
#define QOR_VERSION "1.0.0"
#endif
#ifndef QOR_BUILD
#define QOR_BUILD "dev"
#endif

namespace qor::cli {

const std::string Version = QOR_VERSION;
const std::string Build = QOR_BUILD;

std::string formatVersion(const std::string& version, const std::string& build) {
  if (build.empty() || build == "dev") return version;
  return version + " (build " + build + ")";
}

bool isUnembedded(const std::string& version, const std::string& build) {
  // Both must be at their defaults: "1.0.0" with build "7" counts as supplied.
  return version == "1.0.0" && (build.empty() || build == "dev");
}

std::string VersionString() { return formatVersion(Version, Build); }

bool IsUnembeddedVersion() { return isUnembedded(Version, Build); }

std::string displayBuild(const std::string& build) {
  return build.empty() || build == "dev" ? std::string("dev") : build;
}

}  // namespace qor::cli
