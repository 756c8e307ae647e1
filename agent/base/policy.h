#pragma once

// The policy document an agent receives from GET /api/client/rules, as plain
// records. The agent's enforcement reads only these; the JSON shape stays in
// ParsePolicy. Unknown keys are ignored so that a newer server can add some.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"

namespace qor::agent {

using Clock = std::chrono::system_clock;

struct BlockPage {
  bool enabled = true;
  std::string mode = "html";   // "html" or "redirect"; anything else is served as "html"
  std::string url;             // target of "redirect"
  std::string html;
  int listen_port = 19999;
  std::vector<int> web_ports;  // parsed from "80,8080"; unusable parts skipped
};

// One block-list entry: an IPv4 address or network ("1.2.3.4", "10.0.0.0/8").
struct BlockedEntry {
  uint64_t id = 0;
  std::string ip;
  std::string reason;
  std::optional<Clock::time_point> expire_at;  // none: never expires
};

// One allowlist entry (delivered by servers that know allowlists); accepted
// ahead of every block and rule.
struct AllowedEntry {
  std::string ip;
  std::optional<Clock::time_point> expire_at;
};

struct Rule {
  uint64_t id = 0;
  std::string name;
  std::string type;     // "ua_block", "geo_block", "port_allow", "port_deny", "rate_limit"; others ignored
  std::string pattern;
  std::string action;   // "drop" enforces; "log" records matches without enforcing
  int priority = 100;
};

struct Policy {
  BlockPage block_page;
  std::vector<BlockedEntry> blocked_ips;  // in delivered order
  std::vector<Rule> rules;                // in delivered (priority) order
  std::vector<AllowedEntry> allowed_ips;
};

// Reads the envelope's `data` object. Fails only when `data` is not an object
// or a list member has the wrong kind; absent keys keep the defaults above.
Result<Policy> ParsePolicy(std::string_view data_json);

// Web ports from the block page's "80,8080" text: valid ports 1-65535, in
// order, duplicates dropped.
std::vector<int> ParsePortList(std::string_view text);

}  // namespace qor::agent
