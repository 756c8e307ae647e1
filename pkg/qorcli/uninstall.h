#pragma once

// Removing installed roles: their systemd units, the agent's iptables chains,
// ipsets and nginx files, the installation record, the qor command once no
// role is left, and on request the installation directory and /etc/qor.
// Every step after the confirmation reports its own failure and the next
// step still runs.

#include <string>
#include <string_view>

#include "pkg/qorcli/error.h"
#include "pkg/qorcli/install.h"

namespace qor::cli {

// The one error Uninstall returns: the confirmation was refused.
Error ErrUninstallCancelled();

// role: "", "auto" (what is installed), "all", "server" or "client".
Status Uninstall(const Env& env, const std::string& role, bool purge, bool removeCommand, bool assumeYes);

// Stops and disables the unit, then deletes its unit file.
void uninstallService(const std::string& unit);
// The agent's filter chain (from client.yaml in home, default QOR) and its
// NAT chain: jumps deleted, chains flushed and deleted; then its ipsets
// CHAIN_block, CHAIN_allow and their swap partners. A chain name the agent
// would not take (common::ValidChainName) is refused with a line and nothing
// is run.
void cleanIPTables(const std::string& home);
// The agent's nginx files (qor.conf in nginx.conf_dir, qor-server.conf in
// nginx.snippet_dir of client.yaml); when one was removed and nginx runs,
// nginx is checked and reloaded with the agent's reload command.
void cleanNginx(const std::string& home);
// The chain_name that client.yaml's text names, or "QOR".
std::string chainName(std::string_view clientYAML);
// Rewrites the record for the roles kept, or deletes it when none is.
void updateInstallConf(const Env& env, bool keepServer, bool keepClient);
void ShowUninstallPreview(const Env& env);

}  // namespace qor::cli
