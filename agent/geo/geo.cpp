#include "agent/geo/geo.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace qor::agent {
namespace {

// One record of the search tree: a node to descend into, a data entry, or
// nothing.
struct TreeRecord {
  uint8_t type = MMDB_RECORD_TYPE_EMPTY;
  uint64_t value = 0;
  MMDB_entry_s entry{};
};

// The location's region parts as far as the database carries them.
struct RegionPath {
  std::array<std::string_view, 3> parts;
  int depth = 0;
};

bool PrefixMatches(const common::GeoPattern& p, const RegionPath& path) {
  const std::string_view wanted[] = {p.province, p.city, p.district};
  for (int i = 0; i < std::min(p.level, path.depth); ++i) {
    if (wanted[i].empty() || wanted[i] != path.parts[i]) return false;
  }
  return true;
}

// Hong Kong, Macao and Taiwan are provinces in the console's region tree
// ("CN:香港") and countries of their own in MaxMind's databases ("HK").
std::string_view SeparateCode(std::string_view province) {
  if (province == "香港") return "HK";
  if (province == "澳门") return "MO";
  if (province == "台湾") return "TW";
  return "";
}

// A pattern's region parts beyond the levels the database carries are not
// compared; a part the database carries but this record lacks never matches.
// A municipality's city repeats its province ("北京", "北京", "朝阳"), and
// the console leaves that city out of its patterns ("CN:北京:朝阳"): such a
// location matches in either spelling.
bool Matches(const common::GeoPattern& p, const common::GeoLocation& loc, int carried) {
  if (loc.country.empty()) return false;
  if (p.level >= 1 && p.country == "CN") {
    if (const std::string_view code = SeparateCode(p.province); !code.empty()) {
      if (loc.country == code) return p.level == 1;
      if (carried == 0) return false;  // never all of China for one of these
    }
  }
  if (p.country != loc.country) return false;
  if (PrefixMatches(p, {{loc.province, loc.city, loc.district}, carried})) return true;
  return carried >= 2 && !loc.city.empty() && loc.city == loc.province &&
         PrefixMatches(p, {{loc.province, loc.district, {}}, carried - 1});
}

int Level(const common::GeoLocation& loc) {
  if (!loc.district.empty()) return 3;
  if (!loc.city.empty()) return 2;
  if (!loc.province.empty()) return 1;
  return 0;
}

std::string NetworkText(uint32_t address, int bits) {
  return fmt::format("{}.{}.{}.{}/{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                     bits);
}

class MaxMindDatabase final : public GeoDatabase {
 public:
  MaxMindDatabase() = default;
  MaxMindDatabase(const MaxMindDatabase&) = delete;
  MaxMindDatabase& operator=(const MaxMindDatabase&) = delete;
  ~MaxMindDatabase() override { MMDB_close(&mmdb_); }

  Status Open(const std::string& path) {
    if (path.empty()) return Fail("geo database: no file given");
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return Fail(fmt::format("geo database {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("geo database {}: not a regular file", path));
    const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb_);
    if (rc != MMDB_SUCCESS) {
      if (rc == MMDB_IO_ERROR || rc == MMDB_FILE_OPEN_ERROR || rc == MMDB_OUT_OF_MEMORY_ERROR) {
        return Fail(fmt::format("geo database {}: cannot read it: {}", path, MMDB_strerror(rc)));
      }
      return Fail(fmt::format("geo database {}: not a MaxMind DB (.mmdb) file: {}", path, MMDB_strerror(rc)));
    }
    FindIpv4Root();
    return {};
  }

  common::GeoLocation Lookup(std::string_view ipv4) const override {
    const std::optional<uint32_t> address = common::ParseIPv4(ipv4);
    if (!address || ipv4_root_.type == MMDB_RECORD_TYPE_EMPTY) return {};
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s result;
    if (ipv4_mapped_) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr.s6_addr[10] = sa.sin6_addr.s6_addr[11] = 0xFF;
      const uint32_t net = htonl(*address);
      std::memcpy(&sa.sin6_addr.s6_addr[12], &net, 4);
      result = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &error);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(*address);
      result = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &error);
    }
    if (error != MMDB_SUCCESS || !result.found_entry) return {};
    // Many networks share a record: the decoded ones are kept, keyed by
    // their place in the data section, up to a bound.
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(result.entry.offset);
    if (it == cache_.end()) {
      if (cache_.size() >= kCacheEntries) cache_.clear();
      it = cache_.emplace(result.entry.offset, Decode(result.entry)).first;
    }
    return it->second;
  }

  std::vector<std::string> Networks(std::string_view geo_pattern) const override {
    std::vector<common::GeoPattern> patterns;
    const std::string normalized = common::NormalizeGeoPattern(geo_pattern);
    for (size_t start = 0; start < normalized.size();) {
      size_t end = normalized.find(',', start);
      if (end == std::string::npos) end = normalized.size();
      const std::string_view single = std::string_view(normalized).substr(start, end - start);
      if (common::validateSingleGeoPattern(single)) patterns.push_back(common::ParseGeoPattern(single));
      start = end + 1;
    }
    std::vector<std::string> out;
    if (patterns.empty()) return out;
    const int carried = CarriedLevel();
    std::unordered_map<uint32_t, bool> matched;  // data offset -> whether its location matches
    std::vector<std::pair<uint32_t, int>> networks;
    Walk walk{.db = this, .budget = mmdb_.metadata.node_count};
    walk.on_data = [&](const MMDB_entry_s& entry, uint32_t address, int bits) {
      auto [it, added] = matched.try_emplace(entry.offset, false);
      if (added) {
        const common::GeoLocation loc = Decode(entry);
        for (const common::GeoPattern& p : patterns) it->second = it->second || Matches(p, loc, carried);
      }
      if (it->second) networks.emplace_back(address, bits);
      return it->second;
    };
    // Both halves of a node matched whole: their two networks become one.
    walk.on_full_node = [&](uint32_t address, int bits) {
      networks.resize(networks.size() - 2);
      networks.emplace_back(address, bits);
    };
    walk.Run(ipv4_root_, 0, 0);
    out.reserve(networks.size());
    for (auto [address, bits] : networks) out.push_back(NetworkText(address, bits));
    return out;
  }

  bool HasRegions() const override { return CarriedLevel() > 0; }

 private:
  // A depth-first walk of the IPv4 subtree in address order. budget bounds
  // the nodes visited, so that a damaged file whose records point back up
  // the tree cannot make the walk endless.
  struct Walk {
    const MaxMindDatabase* db;
    uint64_t budget;
    std::function<bool(const MMDB_entry_s&, uint32_t, int)> on_data;  // true: the network counts whole
    std::function<void(uint32_t, int)> on_full_node;
    bool stop = false;

    bool Run(const TreeRecord& record, uint32_t address, int bits) {
      if (stop) return false;
      if (record.type == MMDB_RECORD_TYPE_DATA) return on_data(record.entry, address, bits);
      if (record.type != MMDB_RECORD_TYPE_SEARCH_NODE || bits >= 32 || budget == 0) return false;
      --budget;
      MMDB_search_node_s node;
      if (MMDB_read_node(&db->mmdb_, static_cast<uint32_t>(record.value), &node) != MMDB_SUCCESS) return false;
      const bool left = Run({node.left_record_type, node.left_record, node.left_record_entry}, address, bits + 1);
      const bool right = Run({node.right_record_type, node.right_record, node.right_record_entry},
                             address | (uint32_t{1} << (31 - bits)), bits + 1);
      if (left && right && on_full_node) on_full_node(address, bits);
      return left && right;
    }
  };

  // The record that `bits` bits of the address lead to from the root.
  TreeRecord Follow(const std::array<uint8_t, 16>& address, int bits) const {
    TreeRecord record{MMDB_RECORD_TYPE_SEARCH_NODE, 0, {}};
    for (int i = 0; i < bits && record.type == MMDB_RECORD_TYPE_SEARCH_NODE; ++i) {
      MMDB_search_node_s node;
      if (MMDB_read_node(&mmdb_, static_cast<uint32_t>(record.value), &node) != MMDB_SUCCESS) return {};
      if ((address[i / 8] >> (7 - i % 8)) & 1) {
        record = {node.right_record_type, node.right_record, node.right_record_entry};
      } else {
        record = {node.left_record_type, node.left_record, node.left_record_entry};
      }
    }
    return record;
  }

  // IPv6 databases keep IPv4 under ::/96 (where libmaxminddb looks IPv4
  // addresses up) and often also under ::ffff:0:0/96; a database with only
  // the latter is read there, for lookups and walks alike.
  void FindIpv4Root() {
    if (mmdb_.metadata.ip_version == 4) {
      ipv4_root_ = {MMDB_RECORD_TYPE_SEARCH_NODE, 0, {}};
      return;
    }
    ipv4_root_ = Follow({}, 96);
    if (ipv4_root_.type == MMDB_RECORD_TYPE_SEARCH_NODE || ipv4_root_.type == MMDB_RECORD_TYPE_DATA) return;
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    ipv4_root_ = Follow(mapped, 96);
    ipv4_mapped_ = true;
    if (ipv4_root_.type != MMDB_RECORD_TYPE_SEARCH_NODE && ipv4_root_.type != MMDB_RECORD_TYPE_DATA) ipv4_root_ = {};
  }

  // The deepest region level any IPv4 record carries, found once by a walk
  // over the distinct records (stopping at the first district).
  int CarriedLevel() const {
    std::call_once(carried_once_, [this] {
      std::unordered_set<uint32_t> seen;
      Walk walk{.db = this, .budget = mmdb_.metadata.node_count};
      walk.on_data = [&](const MMDB_entry_s& entry, uint32_t, int) {
        if (seen.insert(entry.offset).second) {
          carried_level_ = std::max(carried_level_, Level(Decode(entry)));
          walk.stop = carried_level_ == 3;
        }
        return false;
      };
      walk.Run(ipv4_root_, 0, 0);
    });
    return carried_level_;
  }

  // The names map at the path, as region rules spell it: the "zh-CN" name
  // without its suffix, else the English one.
  template <class... Keys>
  std::string RegionName(MMDB_entry_s entry, Keys... keys) const {
    MMDB_entry_data_s names;
    if (MMDB_get_value(&entry, &names, keys..., "names", nullptr) != MMDB_SUCCESS || !names.has_data ||
        names.type != MMDB_DATA_TYPE_MAP) {
      return "";
    }
    MMDB_entry_s map{&mmdb_, names.offset};
    for (const char* language : {"zh-CN", "en"}) {
      MMDB_entry_data_s name;
      if (MMDB_get_value(&map, &name, language, nullptr) == MMDB_SUCCESS && name.has_data &&
          name.type == MMDB_DATA_TYPE_UTF8_STRING) {
        std::string normalized = common::normalizeRegionName(std::string_view(name.utf8_string, name.data_size));
        if (!normalized.empty()) return normalized;
      }
    }
    return "";
  }

  common::GeoLocation Decode(MMDB_entry_s entry) const {
    common::GeoLocation loc;
    MMDB_entry_data_s iso;
    if (MMDB_get_value(&entry, &iso, "country", "iso_code", nullptr) != MMDB_SUCCESS || !iso.has_data ||
        iso.type != MMDB_DATA_TYPE_UTF8_STRING || iso.data_size == 0) {
      return loc;
    }
    loc.country = common::ToUpper(std::string_view(iso.utf8_string, iso.data_size));
    loc.province = RegionName(entry, "subdivisions", "0");
    loc.city = RegionName(entry, "city");
    loc.district = RegionName(entry, "district");
    return loc;
  }

  static constexpr size_t kCacheEntries = 4096;

  MMDB_s mmdb_{};
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<uint32_t, common::GeoLocation> cache_;  // guarded by cache_mutex_
  TreeRecord ipv4_root_;      // empty: the database holds no IPv4 networks
  bool ipv4_mapped_ = false;  // IPv4 lives under ::ffff:0:0/96 only
  mutable std::once_flag carried_once_;
  mutable int carried_level_ = 0;
};

}  // namespace

Result<std::unique_ptr<GeoDatabase>> GeoDatabase::Open(const std::string& path) {
  auto db = std::make_unique<MaxMindDatabase>();
  if (auto opened = db->Open(path); !opened) return std::unexpected(opened.error());
  return db;
}

std::string FirstExistingFile(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

std::string DefaultGeoDatabasePath() {
  static const std::vector<std::string> kCandidates = {
      "/usr/share/GeoIP/GeoLite2-City.mmdb",    "/var/lib/GeoIP/GeoLite2-City.mmdb",
      "/usr/share/GeoIP/GeoIP2-City.mmdb",      "/var/lib/GeoIP/GeoIP2-City.mmdb",
      "/usr/share/GeoIP/GeoLite2-Country.mmdb", "/var/lib/GeoIP/GeoLite2-Country.mmdb",
      "/usr/share/GeoIP/GeoIP2-Country.mmdb",   "/var/lib/GeoIP/GeoIP2-Country.mmdb",
  };
  return FirstExistingFile(kCandidates);
}

}  // namespace qor::agent
