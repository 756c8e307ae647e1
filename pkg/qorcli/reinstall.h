#pragma once

// Reinstalling over the existing installation: the install script the update
// server publishes is fetched with the tool's own downloader (HTTPS or this
// machine only, a size bound) and run by bash with the role's argument word.
// Only a complete, successful download is run.

#include <string>

#include "pkg/qorcli/error.h"
#include "pkg/qorcli/install.h"

namespace qor::cli {

// role: "" or "all", "server" or "client".
Status RunReinstall(const Env& env, const std::string& role);

// The word the install script receives for a role: reinstall,
// reinstall-server or reinstall-client.
std::string reinstallArgument(const std::string& role);

}  // namespace qor::cli
