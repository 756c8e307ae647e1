#pragma once

// The tool's view of the two configuration files in the installation
// directory: server.yaml of the server and client.yaml of the agent. Keys not
// listed here are ignored; absent keys leave empty values or 0.

#include <string>

#include "pkg/qorcli/error.h"

namespace qor::cli {

// The longest administrator password the server accepts: bcrypt reads no
// more than 72 bytes.
inline constexpr size_t kMaxPasswordBytes = 72;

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

// The content of a configuration file; a symbolic link in its place is
// refused (the tool runs as root over files other users may own).
Result<std::string> ReadConfigFile(const std::string& path);

// Sets admin.password in the file at path. Only the password's line changes
// where the file's layout allows (comments, key order and the other values
// stay byte for byte); otherwise the document is written anew with its other
// keys. The new content is written to a temporary file beside it and renamed
// over it, so the file is either old or new; the result has mode 0600 and
// keeps the old file's owner (the server's own user). Holds the flock on the
// file's folder that the server takes when it saves its settings.
Status SaveServerPassword(const std::string& path, const std::string& password);

// The first address `hostname -I` prints, or "127.0.0.1".
std::string GetLocalIP();

}  // namespace qor::cli
