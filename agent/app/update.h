#pragma once

// The "update" command: the agent replaces its own program with the one the
// update server publishes. The manifest (/version.json) is read as the host
// tool reads it; the `client` program is downloaded beside the running one,
// checked against its SHA-256, and renamed over it with the old file kept as
// <program>.bak. Any failure leaves the program as it was. Update servers are
// reached over HTTPS only (plain HTTP on a loopback address alone, for a
// local mirror), redirects may not leave HTTPS, and a download is capped.

#include <cstdint>
#include <string>

#include "agent/base/error.h"

namespace qor::agent {

struct UpdateOptions {
  std::string base_url;  // update server, without trailing "/"
  std::string program;   // the program file to replace
  uint64_t max_bytes = 256ull << 20;
};

struct UpdateOutcome {
  std::string version;  // the manifest's version
  bool replaced = false;  // false: the published program is the one running
};

Result<UpdateOutcome> ApplyUpdate(const UpdateOptions& options);

// Fails unless url may carry an update: https, or http to a loopback host.
Status CheckUpdateURL(const std::string& url);

// The update server: client.yaml's update_url, else the host tool's
// (QOR_UPDATE_URL, else its built-in default).
std::string UpdateServer(const std::string& configured);

// The running program's file, symbolic links resolved.
std::string ProgramPath();

}  // namespace qor::agent
