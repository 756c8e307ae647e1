// Geo database benchmark: qor_geo_bench NETWORKS LOOKUPS. Writes a city
// database of NETWORKS networks over 5,000 locations, then times Lookup
// against libmaxminddb's tree search alone (parse the address, find its
// record) on the same addresses, and the region walks of Networks.
#include <arpa/inet.h>
#include <maxminddb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/geo/geo.h"
#include "agent/geo/testing/mmdb_writer.h"

using qor::agent::GeoDatabase;
using qor::agent::geotest::GeoNetwork;

namespace {

// Generates a list of networks, serializes it to a temporary file, and opens that file twice,
// through GeoDatabase and through libmaxminddb directly. Both readers are timed over the same
// prepared address strings, so their rates can be divided. Control runs straight down main: the
// networks fix the address range that is sampled, and the file must exist before either reader
// opens it and stays until the last walk is done.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t network_count = argc > 1 ? std::stoul(argv[1]) : 300000;
  const size_t lookup_count = argc > 2 ? std::stoul(argv[2]) : 2000000;
  // The fixed seed makes runs with the same arguments and standard library draw the same networks
  // and addresses, so results stay comparable.
  std::mt19937 rng(42);

  // Locations: every province and city of the region tree, the rest
  // countries without regions.
  std::vector<GeoNetwork> locations;
  for (const auto& province : qor::common::ChinaRegions()) {
    locations.push_back({"", "CN", {province.name + "省", ""}, {}, {}});
    for (const auto& city : province.children) {
      locations.push_back({"", "CN", {province.name + "省", ""}, {city.name + "市", city.name}, {}});
    }
  }
  const char* countries[] = {"US", "JP", "DE", "RU", "BR", "IN", "FR", "GB", "KR", "SG"};
  // Cycles through the ten countries until 5,000 entries exist; adds nothing if the region tree
  // already gave that many.
  for (int i = 0; locations.size() < 5000; ++i) locations.push_back({"", countries[i % 10], {}, {}, {}});

  // Networks of /20 to /28 one after another from 1.0.0.0, with gaps.
  std::vector<GeoNetwork> networks;
  uint32_t next = 0x01000000;
  for (size_t i = 0; i < network_count; ++i) {
    const int bits = std::uniform_int_distribution<int>(20, 28)(rng);
    const uint32_t size = uint32_t{1} << (32 - bits);
    next = (next + size - 1) & ~(size - 1);
    GeoNetwork n = locations[std::uniform_int_distribution<size_t>(0, locations.size() - 1)(rng)];
    n.network = fmt::format("{}.{}.{}.{}/{}", next >> 24, (next >> 16) & 255, (next >> 8) & 255, next & 255, bits);
    networks.push_back(std::move(n));
    // One time in four a hole as large as the block follows it, so some looked-up addresses belong
    // to no network.
    next += size * (std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 2 : 1);
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("qor-geo-bench-{}.mmdb", getpid())).string();
  auto written = qor::agent::geotest::WriteDatabase(
      path, networks, {.placement = qor::agent::geotest::Ipv4Placement::kCompatAndMapped});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("database: %zu networks up to %u.%u.x.x, %zu locations, %ju bytes\n", networks.size(), next >> 24,
              (next >> 16) & 255, locations.size(), static_cast<uintmax_t>(std::filesystem::file_size(path)));

  std::vector<std::string> addresses;
  addresses.reserve(lookup_count);
  std::uniform_int_distribution<uint32_t> pick(0x01000000, next);
  for (size_t i = 0; i < lookup_count; ++i) {
    const uint32_t a = pick(rng);
    // Formatted before any clock starts, so neither side is charged for building the strings.
    addresses.push_back(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255));
  }

  auto db = GeoDatabase::Open(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  MMDB_s raw;
  if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &raw) != MMDB_SUCCESS) return 1;

  for (int round = 0; round < 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    size_t found = 0;
    for (const std::string& a : addresses) {
      // Lookup takes text, so the baseline parses the address inside its timed loop too. It stops
      // at the found record and decodes none of its data.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      int error = 0;
      found += MMDB_lookup_sockaddr(&raw, reinterpret_cast<sockaddr*>(&sa), &error).found_entry;
    }
    const double base = static_cast<double>(addresses.size()) / Seconds(start);

    start = std::chrono::steady_clock::now();
    size_t known = 0;
    for (const std::string& a : addresses) known += !(*db)->Lookup(a).country.empty();
    const double ours = static_cast<double>(addresses.size()) / Seconds(start);
    // A ratio below 1 means Lookup is slower: 5M/s against 10M/s prints 0.50.
    std::printf("round %d: Lookup %.0f/s (%zu known), tree search alone %.0f/s (%zu found), ratio %.2f\n", round + 1,
                ours, known, base, found, ours / base);
  }

  // One country, one province, one city and a list of countries. The Chinese names here lack the 省
  // and 市 suffixes that the generated records carry.
  for (const char* pattern : {"CN", "CN:广东", "CN:广东:深圳", "US,JP,DE"}) {
    const auto start = std::chrono::steady_clock::now();
    const size_t count = (*db)->Networks(pattern).size();
    std::printf("Networks(%s): %zu networks in %.1f ms\n", pattern, count, Seconds(start) * 1000);
  }
  MMDB_close(&raw);
  std::filesystem::remove(path);
  return 0;
}
