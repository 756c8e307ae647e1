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

std::string VersionString() {
  if (Build.empty() || Build == "dev") return Version;
  return Version + " (build " + Build + ")";
}

bool IsUnembeddedVersion() { return Version == "1.0.0" && (Build.empty() || Build == "dev"); }

std::string displayBuild(const std::string& build) {
  return build.empty() || build == "dev" ? std::string("dev") : build;
}

}  // namespace qor::cli
