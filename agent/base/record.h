#pragma once

// One access seen on this host, as the server's log batch takes it. Every
// record source fills these; the sender serialises them as one entry of
// {"logs": [...]}. Only IPv4 sources are ever recorded.

#include <cstdint>
#include <string>

namespace qor::agent {

struct AccessRecord {
  std::string source_ip;
  int dest_port = 0;
  std::string protocol;    // "tcp", "udp", "http"
  std::string user_agent;
  std::string path;
  std::string country;     // "-" when the geo database does not know the source
  std::string province;
  std::string city;
  std::string district;
  std::string action;      // "allow" or "block"
  uint64_t rule_id = 0;    // the rule that answered, 0 for none or a block-list entry
  std::string rule_name;   // the rule's name, or the block-list entry ("IP封禁 1.2.3.4")
  int64_t bytes = 0;
};

}  // namespace qor::agent
