#pragma once

// The web-server enforcer: User-Agent and region rules answered 403 by the
// host's nginx. It writes two files and nothing else of nginx's: `qor.conf`
// in the http-level folder (the `qor_access` log format, maps of the
// User-Agent patterns, geo blocks of the blocked regions' networks, and the
// variable `$qor_rule` they set) and `qor-server.conf` in the snippet folder,
// which each server block includes (403 when `$qor_rule` names a rule that
// drops; the access log in the `qor_access` format).
//
// Every change is checked with `nginx -t` before the reload; when the check
// or the reload fails, the previous files are put back and Apply fails with
// nginx's reason. Files whose content did not change cause no reload.
// Patterns are outside text: each is written as an escaped, quoted regular
// expression and can never add configuration of its own.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/enforce/enforcer.h"
#include "agent/geo/geo.h"

namespace qor::agent {

struct NginxOptions {
  std::filesystem::path conf_dir = "/etc/nginx/conf.d";
  std::filesystem::path snippet_dir = "/etc/nginx/snippets";
  // The access log the agent follows; empty: /var/log/nginx/access.log.
  std::string access_log;
  // Command lines, split at white space and run without a shell. An empty
  // test command is the reload command with "-s reload" replaced by "-t"
  // (so that "-p" and "-c" carry over), or "nginx -t".
  std::string reload = "nginx -s reload";
  std::string test;
};

// The two files' content for a policy (tests read it; Apply writes it).
struct NginxFiles {
  std::string http;    // qor.conf
  std::string server;  // qor-server.conf
  std::vector<std::string> notices;
  bool has_rules = false;  // a ua_block or geo_block rule is in the policy
};
Result<NginxFiles> RenderNginx(const Policy& policy, const GeoDatabase* geo, const NginxOptions& options);

class NginxEnforcer : public Enforcer {
 public:
  // `geo` may be null (no database on this host: region rules are a
  // notice); when not, it must outlive the enforcer.
  NginxEnforcer(NginxOptions options, const GeoDatabase* geo);
  std::string Name() const override { return "nginx"; }
  Result<ApplyOutcome> Apply(const Policy& policy) override;
  // Writes the files without any rule (server blocks that include the
  // snippet stay valid) and reloads.
  Status Clear() override;
  // Writes the files again when something else changed or removed them.
  Result<bool> Repair() override;

 private:
  Result<bool> install(const NginxFiles& files);

  NginxOptions options_;
  const GeoDatabase* geo_;
  std::vector<std::string> reload_, test_;
  bool applied_ = false;
  NginxFiles last_;
};

}  // namespace qor::agent
