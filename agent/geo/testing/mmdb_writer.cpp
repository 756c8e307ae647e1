/*
 * Encodes lists of IPv4 networks as MaxMind DB files for tests. BuildDatabase turns each network
 * into an encoded record, stores equal records once, and points the network's range in a binary
 * tree at the record's offset. It then numbers the reachable nodes, picks a record size that fits,
 * and writes the tree, a 16-byte separator, the data and the metadata in that order. Networks are
 * applied in list order, so a later one replaces an earlier one where they overlap. The fixed
 * lists at the end supply the region and country databases.
 */
#include "agent/geo/testing/mmdb_writer.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace qor::agent::geotest {
namespace {

// ---- data section encoding -------------------------------------------------

enum Type : int {
  // The values are the format's own type numbers. Those above 7 do not fit in three bits, so
  // kUint64 and kArray go into the second byte as 2 and 4.
  kString = 2,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kUint64 = 9,
  kArray = 11,
};

// The control byte(s) of a field: type in the top three bits (types above 7
// in a second byte), then the size, with 1-3 extra bytes for large sizes.
void Control(std::string& out, int type, size_t size) {
  int size_field;
  std::string extra;
  if (size < 29) {
    size_field = static_cast<int>(size);
  } else if (size < 29 + 256) {
    // Sizes 29 to 284 take one extra byte: size 100 is stored as 29 followed by 71.
    size_field = 29;
    extra += static_cast<char>(size - 29);
  } else if (size < 285 + 65536) {
    // Sizes 285 to 65820 take two extra bytes, high byte first: size 300 is stored as 30 followed
    // by 0 and 15.
    size_field = 30;
    size -= 285;
    extra += static_cast<char>(size >> 8);
    extra += static_cast<char>(size);
  } else {
    // 65821 is 285 + 65536, the first size that two extra bytes cannot hold.
    size_field = 31;
    size -= 65821;
    extra += static_cast<char>(size >> 16);
    extra += static_cast<char>(size >> 8);
    extra += static_cast<char>(size);
  }
  // A map of two pairs gives 7 << 5 | 2, or 0xE2. For types above 7 the top bits stay zero, which
  // tells the reader that a type byte follows, ahead of the size bytes.
  out += static_cast<char>(((type <= 7 ? type : 0) << 5) | size_field);
  if (type > 7) out += static_cast<char>(type - 7);
  out += extra;
}

// The size counts UTF-8 bytes, not characters: "广东省" has size 9.
void String(std::string& out, std::string_view text) {
  Control(out, kString, text.size());
  out += text;
}

// Unsigned integers take as few big-endian bytes as their value needs.
void Uint(std::string& out, int type, uint64_t value) {
  // Zero yields no bytes at all, just a control byte with size 0.
  std::string bytes;
  for (; value != 0; value >>= 8) bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
  Control(out, type, bytes.size());
  out += bytes;
}

void NamesMap(std::string& out, const Names& names) {
  // The pair count must agree with what is written below, or a reader would take the following
  // field for part of this map. A language without a name is left out.
  Control(out, kMap, (names.en.empty() ? 0 : 1) + (names.zh.empty() ? 0 : 1));
  if (!names.en.empty()) {
    String(out, "en");
    String(out, names.en);
  }
  if (!names.zh.empty()) {
    String(out, "zh-CN");
    String(out, names.zh);
  }
}

bool Present(const Names& names) { return !names.en.empty() || !names.zh.empty(); }

// One record in the GeoIP2 layout.
std::string Record(const GeoNetwork& n) {
  // The body is built first because the enclosing map's control byte, which precedes it, needs the
  // number of pairs.
  std::string body;
  size_t pairs = 0;
  if (!n.country.empty()) {
    ++pairs;
    String(body, "country");
    Control(body, kMap, 2);
    String(body, "geoname_id");
    // The id varies with the first letter of the country code: "CN" gives 1814991 + 67 = 1815058.
    // The lookup code does not read it.
    Uint(body, kUint32, 1814991 + static_cast<unsigned char>(n.country[0]));
    String(body, "iso_code");
    String(body, n.country);
  }
  if (Present(n.province)) {
    ++pairs;
    String(body, "subdivisions");
    // Subdivisions are an array, here of one element, which the reader reaches with the path
    // "subdivisions", "0", "names".
    Control(body, kArray, 1);
    Control(body, kMap, 1);
    String(body, "names");
    NamesMap(body, n.province);
  }
  for (auto [key, names] : {std::pair{"city", &n.city}, std::pair{"district", &n.district}}) {
    if (!Present(*names)) continue;
    ++pairs;
    String(body, key);
    Control(body, kMap, 1);
    String(body, "names");
    NamesMap(body, *names);
  }
  std::string out;
  Control(out, kMap, pairs);
  return out + body;
}

// ---- search tree -----------------------------------------------------------

using Address = std::array<uint8_t, 16>;  // IPv4 databases use the first 4 bytes

// Where one branch of a node leads. Data offsets count from the start of the data section and
// become file values in BuildDatabase.
struct Ref {
  enum Kind { kEmpty, kNode, kData } kind = kEmpty;
  uint32_t value = 0;  // node index or data offset
};

// child[0] is taken for a 0 bit of the address and child[1] for a 1 bit.
struct Node {
  Ref child[2];
};

// Bit 0 is the highest bit of the first byte, the order in which a reader descends the tree.
int Bit(const Address& a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

// A binary tree over address bits, with nodes in a vector and links by index, so growth does not
// break them. Node 0 is the root and exists from the start.
class Tree {
 public:
  Tree() : nodes_(1) {}

  // Points the range prefix/bits at ref; whatever was there is replaced for
  // that range only.
  void Set(const Address& prefix, int bits, Ref ref) {
    // A zero-length prefix has no branch leading to it, so both halves of the root are set
    // instead.
    if (bits == 0) {
      nodes_[0].child[0] = nodes_[0].child[1] = ref;
      return;
    }
    uint32_t node = 0;
    for (int depth = 0; depth < bits - 1; ++depth) {
      Ref& next = nodes_[node].child[Bit(prefix, depth)];
      if (next.kind != Ref::kNode) {
        // The path runs into a leaf or an empty branch before the prefix ends. Both children of
        // the new node inherit it, so the part outside the prefix keeps its old value: with RU on
        // a /16, adding DE on its upper /17 leaves RU on the lower one.
        Node split{{next, next}};
        next = Ref{Ref::kNode, static_cast<uint32_t>(nodes_.size())};
        nodes_.push_back(split);  // invalidates `next`; not used again
        node = static_cast<uint32_t>(nodes_.size() - 1);
      } else {
        node = next.value;
      }
    }
    // Nodes that hung below this branch stay in the vector but can no longer be reached; Reachable
    // leaves them out.
    nodes_[node].child[Bit(prefix, bits - 1)] = ref;
  }

  // What the first `bits` bits of prefix lead to.
  Ref At(const Address& prefix, int bits) const {
    // Stops early at a leaf or an empty branch, which then stands for the whole range asked about.
    Ref ref{Ref::kNode, 0};
    for (int depth = 0; depth < bits && ref.kind == Ref::kNode; ++depth) {
      ref = nodes_[ref.value].child[Bit(prefix, depth)];
    }
    return ref;
  }

  // The nodes reachable from the root, numbered breadth first (the root is
  // node 0, a node shared by two paths appears once).
  std::vector<Node> Reachable() const {
    // -1 marks a node not met yet. A node gets its number when it is queued, so a second path to
    // it does not queue it again.
    std::vector<int64_t> number(nodes_.size(), -1);
    std::vector<uint32_t> order{0};
    number[0] = 0;
    // order is both the queue and the result, and it grows while it is read, hence the loop by
    // index.
    for (size_t i = 0; i < order.size(); ++i) {
      for (const Ref& c : nodes_[order[i]].child) {
        if (c.kind == Ref::kNode && number[c.value] < 0) {
          number[c.value] = static_cast<int64_t>(order.size());
          order.push_back(c.value);
        }
      }
    }
    std::vector<Node> out;
    out.reserve(order.size());
    for (uint32_t old : order) {
      // Links are renumbered in a copy, so the tree itself stays usable.
      Node n = nodes_[old];
      for (Ref& c : n.child) {
        if (c.kind == Ref::kNode) c.value = static_cast<uint32_t>(number[c.value]);
      }
      out.push_back(n);
    }
    return out;
  }

 private:
  std::vector<Node> nodes_;
};

Result<std::pair<uint32_t, int>> ParseNetwork(std::string_view text) {
  std::string_view address = text;
  int bits = 32;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    std::string_view tail = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), bits);
    // The whole tail must be a number, so "/", "/24x" and "/33" are all refused.
    if (ec != std::errc() || end != tail.data() + tail.size() || bits < 0 || bits > 32) {
      return Fail(fmt::format("not an IPv4 network: {}", text));
    }
  }
  in_addr a{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &a) != 1) {
    return Fail(fmt::format("not an IPv4 network: {}", text));
  }
  uint32_t value = ntohl(a.s_addr);
  if (bits < 32) value &= bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return std::pair{value, bits};
}

// The IPv4 network placed in the database's address space.
std::pair<Address, int> Place(uint32_t v4, int bits, Ipv4Placement placement, bool mapped) {
  Address a{};
  int offset = 0;
  if (placement != Ipv4Placement::kIpv4Only) {
    // In an IPv6 tree the address fills the last four bytes, so the prefix grows by 96 bits: a /24
    // becomes a /120.
    offset = 12;
    if (mapped) a[10] = a[11] = 0xFF;
  }
  for (int i = 0; i < 4; ++i) a[offset + i] = static_cast<uint8_t>(v4 >> (24 - 8 * i));
  return {a, bits + 8 * offset};
}

void PutNode(std::string& tree, int record_size, uint64_t left, uint64_t right) {
  auto put = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) tree += static_cast<char>(v >> (8 * i));
  };
  if (record_size == 28) {
    put(left & 0xFFFFFF, 3);
    // Two 28-bit records share seven bytes. The middle byte holds the top four bits of the left
    // record in its high half and those of the right one in its low half: left 0x1234567 is
    // written as 23 45 67 and puts 1 in the high half.
    tree += static_cast<char>(((left >> 20) & 0xF0) | ((right >> 24) & 0x0F));
    put(right & 0xFFFFFF, 3);
  } else {
    put(left, record_size / 8);
    put(right, record_size / 8);
  }
}

std::string Metadata(const WriterOptions& options, uint32_t node_count, int record_size) {
  // Readers find the metadata by searching for this marker near the end of the file.
  std::string out("\xAB\xCD\xEFMaxMind.com");
  // Must equal the number of keys written below; raise it when adding one.
  Control(out, kMap, 9);
  String(out, "binary_format_major_version");
  Uint(out, kUint16, 2);
  String(out, "binary_format_minor_version");
  Uint(out, kUint16, 0);
  String(out, "build_epoch");
  // A fixed build time keeps the output the same for the same input.
  Uint(out, kUint64, 1700000000);
  String(out, "database_type");
  String(out, options.database_type);
  String(out, "description");
  Control(out, kMap, 1);
  String(out, "en");
  String(out, "qor test database");
  String(out, "ip_version");
  Uint(out, kUint16, options.placement == Ipv4Placement::kIpv4Only ? 4 : 6);
  String(out, "languages");
  Control(out, kArray, 2);
  String(out, "en");
  String(out, "zh-CN");
  String(out, "node_count");
  Uint(out, kUint32, node_count);
  String(out, "record_size");
  Uint(out, kUint16, record_size);
  return out;
}

}  // namespace

Result<std::string> BuildDatabase(const std::vector<GeoNetwork>& networks, const WriterOptions& options) {
  // 0 asks for the smallest size that fits; it is chosen once the node count is known.
  if (options.record_size != 0 && options.record_size != 24 && options.record_size != 28 &&
      options.record_size != 32) {
    return Fail(fmt::format("record size {} is not 24, 28 or 32", options.record_size));
  }
  // Identical records are stored once, as real databases do.
  std::string data;
  std::map<std::string, uint32_t> offsets;
  Tree tree;
  const bool mapped_only = options.placement == Ipv4Placement::kMappedOnly;
  for (const GeoNetwork& n : networks) {
    auto parsed = ParseNetwork(n.network);
    if (!parsed) return std::unexpected(parsed.error());
    std::string record = Record(n);
    // The current end of the data is where a new record will start. For a known record try_emplace
    // keeps the earlier offset, so the many networks of one country share one entry.
    auto [it, added] = offsets.try_emplace(record, static_cast<uint32_t>(data.size()));
    if (added) data += record;
    auto [prefix, bits] = Place(parsed->first, parsed->second, options.placement, mapped_only);
    tree.Set(prefix, bits, Ref{Ref::kData, it->second});
  }
  // Runs after all networks are in place. Both prefixes then link to the same subtree, so a later
  // Set below one of them would change the other as well.
  if (options.placement == Ipv4Placement::kCompatAndMapped) {
    Address mapped{};
    mapped[10] = mapped[11] = 0xFF;
    tree.Set(mapped, 96, tree.At(Address{}, 96));
  }

  const std::vector<Node> nodes = tree.Reachable();
  const auto node_count = static_cast<uint32_t>(nodes.size());
  // An upper bound for the values a record can hold, since a data offset is always smaller than
  // the data size.
  const uint64_t largest = uint64_t{node_count} + 16 + data.size();
  int record_size = options.record_size;
  if (record_size == 0) record_size = largest < (1u << 24) ? 24 : largest < (1u << 28) ? 28 : 32;
  // Matters mostly for a size the caller forced, where a large value would otherwise lose its
  // upper bits.
  if (largest >= (uint64_t{1} << record_size)) {
    return Fail(fmt::format("{} nodes and {} bytes of data do not fit {}-bit records", node_count, data.size(),
                            record_size));
  }
  // A value below the node count is a node, the count itself means no entry, and larger ones are
  // data, shifted by the 16 separator bytes: with 100 nodes, offset 0 is stored as 116.
  auto value = [&](const Ref& r) -> uint64_t {
    switch (r.kind) {
      case Ref::kNode: return r.value;
      case Ref::kData: return uint64_t{node_count} + 16 + r.value;
      case Ref::kEmpty: break;
    }
    return node_count;
  };
  std::string out;
  // A node is two records, so it takes record_size / 4 bytes: 6 for 24-bit records.
  out.reserve(nodes.size() * record_size / 4 + 16 + data.size() + 256);
  for (const Node& n : nodes) PutNode(out, record_size, value(n.child[0]), value(n.child[1]));
  out.append(16, '\0');
  out += data;
  out += Metadata(options, node_count, record_size);
  return out;
}

Status WriteDatabase(const std::string& path, const std::vector<GeoNetwork>& networks, const WriterOptions& options) {
  auto bytes = BuildDatabase(networks, options);
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  file.close();
  // A failed open, write or flush on close leaves the stream in a failed state, so this one check
  // after close covers them all.
  if (!file) return Fail(fmt::format("cannot write {}", path));
  return {};
}

std::vector<GeoNetwork> RegionNetworks() {
  return {
      {"198.18.1.0/24", "CN", {"广东省", "Guangdong"}, {"深圳市", "Shenzhen"}, {"南山区", "Nanshan"}},
      {"198.18.2.0/24", "CN", {"广东省", "Guangdong"}, {"广州市", "Guangzhou"}, {}},
      {"198.18.3.0/24", "CN", {"北京市", "Beijing"}, {"北京市", "Beijing"}, {"朝阳区", "Chaoyang"}},
      {"198.18.4.0/24", "CN", {}, {}, {}},
      {"198.18.5.0/24", "US", {"", "California"}, {"", "Los Angeles"}, {}},
      {"198.18.6.0/24", "JP", {}, {}, {}},
      {"198.18.8.0/24", "HK", {"", "Central and Western"}, {}, {}},
      {"198.19.0.0/16", "RU", {}, {}, {}},
      {"198.19.128.0/17", "DE", {}, {}, {}},
  };
}

std::vector<GeoNetwork> CountryNetworks() {
  std::vector<GeoNetwork> out = RegionNetworks();
  // With the names gone, records of one country become identical and are stored once, which lets
  // neighbouring networks merge.
  for (GeoNetwork& n : out) n.province = n.city = n.district = {};
  return out;
}

Status WriteRegionDatabase(const std::string& path) { return WriteDatabase(path, RegionNetworks()); }

Status WriteCountryDatabase(const std::string& path) {
  return WriteDatabase(path, CountryNetworks(), {.database_type = "GeoLite2-Country"});
}

}  // namespace qor::agent::geotest
