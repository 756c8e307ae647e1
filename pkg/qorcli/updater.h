#pragma once

// Bringing the installed programs to the version the update server publishes.

#include <string>

#include "pkg/qorcli/error.h"
#include "pkg/qorcli/install.h"

namespace qor::cli {

// role: "" (everything installed), "server" or "client". With checkOnly the
// versions are compared and reported, nothing is changed.
Status RunUpdate(const Env& env, const std::string& role, bool checkOnly);

}  // namespace qor::cli
