#pragma once

// The tool's version and build, fixed when the tool is built. A build that
// was given none keeps "1.0.0" and "dev".

#include <string>

namespace qor::cli {

extern const std::string Version;
extern const std::string Build;

// Version, followed by " (build B)" unless the build is empty or "dev".
std::string VersionString();
// True for the values that stand when no version was supplied at build time.
bool IsUnembeddedVersion();
// The two above for any version and build.
std::string formatVersion(const std::string& version, const std::string& build);
bool isUnembedded(const std::string& version, const std::string& build);
// "dev" for an empty build, the build otherwise.
std::string displayBuild(const std::string& build);

}  // namespace qor::cli
