#pragma once

// What is installed on this host: the installation directory, the roles
// (server, client, both or unknown) and the installation record
// /etc/qor/install.conf that the install script writes. Every command
// detects afresh; nothing is cached.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/qorcli/error.h"

namespace qor::cli {

inline constexpr std::string_view kDefaultHome = "/qor";
inline constexpr std::string_view kInstallConfDir = "/etc/qor";
inline constexpr std::string_view kInstallConfPath = "/etc/qor/install.conf";
inline constexpr std::string_view kServerService = "qor-server";
inline constexpr std::string_view kClientService = "qor-client";
// The qor command administrators run; a copy of the tool in the installation
// directory.
inline constexpr std::string_view kCommandPath = "/usr/bin/qor";

struct Env {
  std::string Home = std::string(kDefaultHome);
  std::string Role = "unknown";  // server, client, both or unknown
  bool HasServer = false;
  bool HasClient = false;

  std::string ServerService() const { return std::string(kServerService); }
  std::string ClientService() const { return std::string(kClientService); }
  // Units of the installed roles: qor-server first, then qor-client.
  std::vector<std::string> Services() const;
};

using InstallConf = std::map<std::string, std::string>;

Env Detect();

// The record; a missing or unreadable file reads as empty.
InstallConf ReadInstallConf();
// The record's reading rules applied to a text.
InstallConf parseInstallConf(std::string_view text);
// Writes the record anew as three lines (directory, role, role list).
Status SaveInstallConf(const std::string& dir, const std::string& role);

std::vector<std::string> parseRoles(std::string_view text);
std::string resolveRole(const InstallConf& record, bool hasServer, bool hasClient);
std::vector<std::string> addRole(std::vector<std::string> roles, const std::string& role);
std::vector<std::string> removeRole(std::vector<std::string> roles, const std::string& role);
std::vector<std::string> rolesFromRole(const std::string& role);

bool fileExists(const std::string& path);
bool detectServer(const std::string& home);
bool detectClient(const std::string& home);

// The label of a role word on screens; unknown words are returned unchanged.
std::string RoleNameCN(const std::string& role);

// path joined to name with one "/" between them.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace qor::cli
