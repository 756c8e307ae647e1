#pragma once

// Small MaxMind DB (.mmdb) files for tests: a writer of the format (binary
// search tree, data section, metadata) from a list of IPv4 networks with
// their location, and two ready-made databases whose networks lie in
// 198.18.0.0/15, the range the agent's namespace tests take addresses from.
//
// Records follow the GeoIP2 layout: country.iso_code, country.names,
// subdivisions[0].names, city.names, and district.names (not part of
// MaxMind's layout; some Chinese databases carry it), each names map with
// "en" and/or "zh-CN" as given. A later network inside an earlier one
// overrides it for its own range. Pure functions of their arguments; any
// thread may call them.

#include <string>
#include <vector>

#include "agent/base/error.h"

namespace qor::agent::geotest {

struct Names {
  std::string zh;  // "zh-CN"; left out of the record when empty
  std::string en;  // "en"; left out of the record when empty
};

struct GeoNetwork {
  std::string network;  // "a.b.c.d/n" or a bare address (/32)
  std::string country;  // ISO code; empty: the record has no country
  Names province;       // all names empty: the record has no such level
  Names city;
  Names district;
};

// Where an IPv6 database keeps the IPv4 networks.
enum class Ipv4Placement {
  kIpv4Only,        // ip_version 4: the tree is the IPv4 space itself
  kCompat,          // ip_version 6, under ::/96
  kCompatAndMapped, // ip_version 6, under ::/96 and ::ffff:0:0/96 (one subtree, as MaxMind ships)
  kMappedOnly,      // ip_version 6, under ::ffff:0:0/96 alone
};

struct WriterOptions {
  Ipv4Placement placement = Ipv4Placement::kIpv4Only;
  int record_size = 0;  // 24, 28 or 32; 0: the smallest that fits
  std::string database_type = "GeoLite2-City";
};

// The bytes of a database holding the networks. Fails on a network that is
// not IPv4 or a record size that cannot address the tree and data.
Result<std::string> BuildDatabase(const std::vector<GeoNetwork>& networks, const WriterOptions& options = {});

// BuildDatabase, written to path (replaced if present).
Status WriteDatabase(const std::string& path, const std::vector<GeoNetwork>& networks,
                     const WriterOptions& options = {});

// The fixture networks. The region database:
//   198.18.1.0/24    CN 广东省/Guangdong, 深圳市/Shenzhen, 南山区/Nanshan
//   198.18.2.0/24    CN 广东省/Guangdong, 广州市/Guangzhou
//   198.18.3.0/24    CN 北京市/Beijing, 北京市/Beijing, 朝阳区/Chaoyang
//   198.18.4.0/24    CN, no region
//   198.18.5.0/24    US California, Los Angeles (English names only)
//   198.18.6.0/24    JP
//   198.18.8.0/24    HK Central and Western (English name only)
//   198.19.0.0/16    RU
//   198.19.128.0/17  DE (inside the RU network: overrides its upper half)
// Every other address is unknown. The country database holds the same
// networks with their country only. Tests whose addresses are chosen at run
// time (a namespace pair's subnet) write their own list with WriteDatabase,
// e.g. {{subnet + "0/24", "CN", {"广东省", "Guangdong"}, {"深圳市", "Shenzhen"}, {}}}.
std::vector<GeoNetwork> RegionNetworks();
std::vector<GeoNetwork> CountryNetworks();

// The fixture databases written to path; the country one has database_type
// "GeoLite2-Country".
Status WriteRegionDatabase(const std::string& path);
Status WriteCountryDatabase(const std::string& path);

}  // namespace qor::agent::geotest
