#pragma once

// Support for tests that drive the real qor-server program over loopback.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/json.h"

namespace qor::testutil {

struct HttpResult {
  long status = 0;  // 0 when the request failed at the transport level
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // The body parsed as JSON (null when it isn't JSON).
  Json JSON() const;
};

// One request with libcurl. `headers` are "Name: value" lines.
HttpResult Request(const std::string& method, const std::string& url, const std::string& body = {},
                   const std::vector<std::string>& headers = {});

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A scratch folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The PostgreSQL server the tests run against, as a libpq connection string
// (the environment variable QOR_TEST_PG, set by scripts/test.sh for its
// PostgreSQL round); empty when the tests run on SQLite.
std::string PostgresServer();
inline bool OnPostgres() { return !PostgresServer().empty(); }

// The connection string of a database on PostgresServer() named after `key`,
// created empty when it doesn't exist yet.
std::string PostgresDatabase(const std::string& key);

// Skips the running test where it only makes sense on one backend.
#define QOR_SQLITE_ONLY(reason) \
  if (::qor::testutil::OnPostgres()) GTEST_SKIP() << "SQLite only: " << reason
#define QOR_POSTGRES_ONLY() \
  if (!::qor::testutil::OnPostgres()) GTEST_SKIP() << "PostgreSQL only: run by scripts/test.sh against a throwaway cluster"

// Runs qor-server in its own scratch folder (the working directory, so the
// default ./data/qor.db lands there) with a generated server.yaml.
class ServerProcess {
 public:
  struct Options {
    std::string secret = "test-secret";
    std::string username = "admin";
    std::string password = "admin-pass";
    std::string mode = "test";
    int expire_hour = 24;
    std::string extra_yaml;                    // appended to the generated file
    std::vector<std::string> env;              // "NAME=value" added to the environment
    std::string config_text;                   // when set, written as server.yaml verbatim
    // The PostgreSQL database to use (a connection string). On PostgreSQL
    // (OnPostgres) a server given none gets the database of its folder, so
    // restarts in one folder find their data; servers given the same one
    // share it.
    std::string dsn;
    std::vector<std::string> args;             // default: -config <dir>/server.yaml
    std::filesystem::path dir;                 // reuse a folder (restarts); empty: a new one
    int port = 0;                              // 0: a free port on 127.0.0.1
    // Paths (relative to the folder) that the server sees read-only: bind
    // mounts in a mount namespace of its own, since root writes past
    // permission bits.
    std::vector<std::string> read_only;
  };

  ServerProcess();
  explicit ServerProcess(Options opts);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts and waits until the program itself listens on its port; false if
  // it exited first (see ExitCode and Stderr). A port that another process
  // took between its choice and the start (test programs run side by side
  // may be handed the same free port) is replaced by a new one, and never
  // mistaken for this server's. The server is killed when the thread that
  // started it ends (the test killed included), so a helper thread must not
  // start a server that outlives it.
  bool Start();
  // Runs the program to completion (for start-up failures); returns the exit status.
  int RunToExit(int timeout_ms = 20000);
  void Stop();

  int port() const { return port_; }
  std::string URL(const std::string& path) const;
  const std::filesystem::path& dir() const { return dir_; }
  std::string ConfigPath() const { return (dir_ / "server.yaml").string(); }
  // The PostgreSQL database in use; empty on SQLite.
  const std::string& DSN() const { return opts_.dsn; }
  int ExitCode() const { return exit_code_; }
  std::string Stdout() const;
  std::string Stderr() const;

  HttpResult Get(const std::string& path, const std::vector<std::string>& headers = {}) const;
  HttpResult Send(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::vector<std::string>& headers = {}) const;

  // Logs in with the configured administrator and returns the token.
  std::string Login() const;
  // Sends with "Authorization: Bearer <token>" and a JSON content type; parses the envelope.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr) const;

 private:
  void WriteConfig();
  pid_t Spawn();

  Options opts_;
  std::unique_ptr<TempDir> owned_dir_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  mutable std::string token_;
};

}  // namespace qor::testutil
