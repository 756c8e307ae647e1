#pragma once

// client.yaml: the agent's configuration. Load reads and checks the whole
// file; a missing or invalid file is one Error whose message names the file
// and the key. Identity (client.id, client.token) is completed once and
// written back into the same file, mode 0600, every other line kept as it was.

#include <string>

#include "agent/base/error.h"

namespace qor::agent {

struct Config {
  std::string path;  // the file it was read from

  std::string server_url;  // server.url, without trailing "/"
  std::string enroll_key;  // server.enroll_key; sent at registration when set
  int policy_interval = 10;  // server.policy_interval: seconds between periodic policy fetches
  int policy_wait = 30;      // server.policy_wait: seconds a fetch waits for a change; 0: none
  std::string client_id;   // client.id
  std::string client_name; // client.name; empty: the host name
  std::string token;       // client.token
  std::string chain_name = "QOR";
  std::string iptables_backend = "auto";  // "auto", "nft" or "legacy"
  std::string state_dir = "/qor/state";
  std::string update_url;  // empty: the update server the host tool uses

  std::string nginx_access_log;  // log_collector.nginx_access_log; empty: looked for
  int nflog_group = 5;           // log_collector.nflog_group
  int64_t queue_max_bytes = 100LL << 20;  // log_collector.queue_max_mb (MiB)

  std::string nginx_conf_dir = "/etc/nginx/conf.d";
  std::string nginx_snippet_dir = "/etc/nginx/snippets";
  std::string nginx_reload = "nginx -s reload";

  std::string geo_database;  // empty: Debian's country database when installed
};

struct LoadOptions {
  // Where a missing client.id comes from; tests point it elsewhere.
  std::string machine_id_path = "/etc/machine-id";
};

// Reads and checks the file; fills client.id and client.token when empty and
// writes them back (the file then has mode 0600).
Result<Config> LoadConfig(const std::string& path, const LoadOptions& options = {});

// The access log to follow: the configured one, else the first found of the
// usual places, else /var/log/nginx/access.log.
std::string FindAccessLog(const std::string& configured);

}  // namespace qor::agent
