#pragma once

// The update server's version manifest and how versions compare. The base
// URL is QOR_UPDATE_URL when set, otherwise the built-in update server.

#include <string>

#include "pkg/qorcli/error.h"

namespace qor::cli {

struct UpdateBinary {
  std::string URL;     // absolute http(s) URL, or a path appended to the base URL
  std::string SHA256;  // hexadecimal digest of the file, any case
};

struct UpdateManifest {
  std::string Version;
  std::string Build;
  UpdateBinary Server;
  UpdateBinary Client;
  UpdateBinary Qor;
};

struct UpdateCheck {
  bool available = false;
  std::string localVersion;
  std::string localBuild;
  UpdateManifest manifest;
};

// QOR_UPDATE_URL without trailing "/", or the built-in default.
std::string UpdateBaseURL();
// GET base + "/version.json", 30 s overall.
Result<UpdateManifest> FetchManifest();
// The manifest's JSON text decoded (keys matched without regard to case).
Result<UpdateManifest> parseManifest(const std::string& body);

// 1, 0 or -1 comparing the first three dotted numbers of a and b.
int CompareSemVer(const std::string& a, const std::string& b);
bool IsNewerVersion(const std::string& localBuild, const std::string& localVersion, const std::string& remoteBuild,
                    const std::string& remoteVersion);
bool IsUpdateAvailable(const std::string& localBuild, const std::string& localVersion,
                       const std::string& remoteBuild, const std::string& remoteVersion,
                       const std::string& localDigest, const std::string& remoteDigest);

// Lowercase hexadecimal SHA-256 of a file, or an error.
Result<std::string> fileSHA256(const std::string& path);
// fileSHA256 of the running program (symbolic links resolved), or "".
std::string executableSHA256();

// The manifest and whether it offers an update for this build of the tool.
Result<UpdateCheck> CheckUpdate();

}  // namespace qor::cli
