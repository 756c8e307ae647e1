#pragma once

// The tool's view of the two configuration files in the installation
// directory: server.yaml of the server and client.yaml of the agent. Keys not
// listed here are ignored; absent keys leave empty values or 0.

#include <string>

#include "pkg/qorcli/error.h"

namespace qor::cli {

struct ServerConfig {
  std::string Host;         // server.host
  int Port = 0;             // server.port
  std::string AdminUser;    // admin.username
  std::string AdminPassword;  // admin.password
  std::string DatabasePath;  // database.path
};

struct ClientConfig {
  std::string ServerURL;  // server.url
  std::string ClientID;   // client.id
  std::string ClientName;  // client.name
};

Result<ServerConfig> LoadServerConfig(const std::string& path);
Result<ClientConfig> LoadClientConfig(const std::string& path);

// Sets admin.password in the file at path, keeping its other keys (comments
// and key order are not kept). The new content is written to a temporary
// file beside it and renamed over it, so the file is either old or new; the
// result has mode 0600 and keeps the old file's owner.
Status SaveServerPassword(const std::string& path, const std::string& password);

// The first address `hostname -I` prints, or "127.0.0.1".
std::string GetLocalIP();

}  // namespace qor::cli
