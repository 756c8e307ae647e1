/*
 * Builds small databases with the test writer, opens them through GeoDatabase, and compares
 * lookups, region walks and error messages with fixed expectations. The fixture owns a scratch
 * directory per test; its Write helper stores a network list there and returns the opened
 * database. Lookups and walks run over several IPv4 placements with the same expected results, so
 * where IPv4 sits in the tree must not show. The expected networks follow from the lists in
 * RegionNetworks and CountryNetworks, so a change there has to be matched here.
 */
#include "agent/geo/geo.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/geo/testing/mmdb_writer.h"

namespace qor::agent {
namespace {

namespace fs = std::filesystem;
using geotest::GeoNetwork;
using geotest::Ipv4Placement;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

class GeoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / fmt::format("qor-geo-{}", getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. Failure yields nullptr, so callers check the result with ASSERT_TRUE before
  // using it.
  std::unique_ptr<GeoDatabase> Write(std::string_view name, const std::vector<GeoNetwork>& networks,
                                     const geotest::WriterOptions& options = {}) {
    const std::string path = Path(name);
    EXPECT_TRUE(geotest::WriteDatabase(path, networks, options));
    auto db = GeoDatabase::Open(path);
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }

  fs::path dir_;
};

// Joins the four parts with bars so that missing ones stay visible: a location with a country
// alone reads "CN|||".
std::string Where(const common::GeoLocation& loc) {
  return fmt::format("{}|{}|{}|{}", loc.country, loc.province, loc.city, loc.district);
}

TEST_F(GeoDatabaseTest, LookupSpellsNamesAsRegionRulesDo) {
  const struct {
    std::string address, want;
  } cases[] = {
      {"198.18.1.5", "CN|广东|深圳|南山"},
      {" 198.18.1.255\t", "CN|广东|深圳|南山"},
      {"::ffff:198.18.1.5", "CN|广东|深圳|南山"},
      {"198.18.2.1", "CN|广东|广州|"},
      {"198.18.3.9", "CN|北京|北京|朝阳"},
      {"198.18.4.1", "CN|||"},
      {"198.18.5.1", "US|California|Los Angeles|"},  // no Chinese name: the English one
      {"198.19.0.1", "RU|||"},
      {"198.19.200.1", "DE|||"},
      {"198.18.7.1", "|||"},  // not in the database
      {"10.0.0.1", "|||"},
      {"2001:db8::1", "|||"},
      {"198.18.1.5/24", "|||"},
      {"not an address", "|||"},
      {"", "|||"},
  };
  for (Ipv4Placement placement : {Ipv4Placement::kIpv4Only, Ipv4Placement::kCompat, Ipv4Placement::kCompatAndMapped,
                                  Ipv4Placement::kMappedOnly}) {
    SCOPED_TRACE(static_cast<int>(placement));
    // db lives inside the loop, so its file mapping is closed before the next pass truncates and
    // rewrites region.mmdb.
    auto db = Write("region.mmdb", geotest::RegionNetworks(), {.placement = placement});
    ASSERT_TRUE(db);
    for (const auto& c : cases) EXPECT_EQ(Where(db->Lookup(c.address)), c.want) << c.address;
    EXPECT_TRUE(db->HasRegions());
  }
  // These are the same networks with the region names removed. HasRegions turns false because no
  // record holds a name; the reader does not look at database_type.
  auto country = Write("country.mmdb", geotest::CountryNetworks(), {.database_type = "GeoLite2-Country"});
  ASSERT_TRUE(country);
  EXPECT_EQ(Where(country->Lookup("198.18.1.5")), "CN|||");
  EXPECT_FALSE(country->HasRegions());
}

TEST_F(GeoDatabaseTest, NetworksOfAPatternAtTheLevelsTheDatabaseCarries) {
  std::vector<GeoNetwork> city_only = geotest::RegionNetworks();
  for (GeoNetwork& n : city_only) n.district = {};
  const struct {
    std::string database, pattern;
    Strings want;
  } cases[] = {
      // Adjacent networks of one match become one: .2 and .3 are both CN.
      {"region", "CN", {"198.18.1.0/24", "198.18.2.0/23", "198.18.4.0/24"}},
      {"region", " cn:广东省 ", {"198.18.1.0/24", "198.18.2.0/24"}},
      {"region", "CN:广东:深圳", {"198.18.1.0/24"}},
      {"region", "CN:广东:深圳:南山", {"198.18.1.0/24"}},
      {"region", "CN:广东:深圳:福田", {}},
      {"region", "CN:北京:朝阳", {"198.18.3.0/24"}},  // a municipality's city left out
      {"region", "CN:北京:北京:朝阳", {"198.18.3.0/24"}},
      {"region", "CN:北京:海淀", {}},
      {"region", "US:California", {"198.18.5.0/24"}},
      {"region", "JP:东京", {}},  // the database carries provinces, this record has none
      // The region tree's 香港 is MaxMind's country HK.
      {"region", "CN:香港", {"198.18.8.0/24"}},
      {"region", "HK", {"198.18.8.0/24"}},
      {"region", "CN:台湾", {}},
      {"region", "CN:香港:中西", {}},
      {"country", "CN:香港", {"198.18.8.0/24"}},
      {"region", "RU", {"198.19.0.0/17"}},
      {"region", "RU,DE", {"198.19.0.0/16"}},
      {"region", "CN:广东:深圳,DE", {"198.18.1.0/24", "198.19.128.0/17"}},
      {"region", "XX", {}},
      {"region", "", {}},
      {"region", "CN:", {}},
      // A city database: district parts are not compared.
      {"city", "CN:广东:深圳:福田", {"198.18.1.0/24"}},
      {"city", "CN:北京:海淀", {"198.18.3.0/24"}},
      {"city", "CN:广东:珠海", {}},
      // A country database: only the country part is compared.
      {"country", "CN:广东:深圳", {"198.18.1.0/24", "198.18.2.0/23", "198.18.4.0/24"}},
      {"country", "JP:东京", {"198.18.6.0/24"}},
  };
  // The walk counts address bits from the IPv4 root, so an IPv6 tree must give the same
  // "a.b.c.d/n" texts as an IPv4 one.
  for (Ipv4Placement placement : {Ipv4Placement::kIpv4Only, Ipv4Placement::kCompatAndMapped,
                                  Ipv4Placement::kMappedOnly}) {
    SCOPED_TRACE(static_cast<int>(placement));
    std::map<std::string, std::unique_ptr<GeoDatabase>> dbs;
    dbs["region"] = Write("region.mmdb", geotest::RegionNetworks(), {.placement = placement});
    dbs["city"] = Write("city.mmdb", city_only, {.placement = placement});
    dbs["country"] = Write("country.mmdb", geotest::CountryNetworks(), {.placement = placement});
    for (const auto& c : cases) {
      // operator[] inserts a null pointer for a database name not in the map, so a mistyped case
      // stops here instead of being dereferenced below.
      ASSERT_TRUE(dbs[c.database]);
      // The order is compared too: the walk takes the zero half of a node first, which gives
      // ascending addresses.
      EXPECT_THAT(dbs[c.database]->Networks(c.pattern), ElementsAreArray(c.want)) << c.database << " " << c.pattern;
    }
  }
}

TEST_F(GeoDatabaseTest, NetworksMergeWholeRanges) {
  // Later networks replace earlier ones, so the catch-all has to come first and the US /25 after
  // the /24 it cuts into.
  std::vector<GeoNetwork> networks = {{"0.0.0.0/0", "ZZ", {}, {}, {}}};
  for (int i = 0; i < 256; ++i) networks.push_back({fmt::format("10.1.{}.0/24", i), "CN", {}, {}, {}});
  networks.push_back({"10.1.7.128/25", "US", {}, {}, {}});
  auto db = Write("many.mmdb", networks);
  ASSERT_TRUE(db);
  EXPECT_THAT(db->Networks("CN"), ElementsAre("10.1.0.0/22", "10.1.4.0/23", "10.1.6.0/24", "10.1.7.0/25",
                                              "10.1.8.0/21", "10.1.16.0/20", "10.1.32.0/19", "10.1.64.0/18",
                                              "10.1.128.0/17"));
  EXPECT_THAT(db->Networks("US"), ElementsAre("10.1.7.128/25"));
  EXPECT_EQ(db->Networks("ZZ").size(), 16u);
  // With all three countries wanted, both halves of each node match, so merging climbs to the root
  // and leaves one network.
  EXPECT_THAT(db->Networks("ZZ,CN,US"), ElementsAre("0.0.0.0/0"));
}

TEST_F(GeoDatabaseTest, BadFilesFailWithAClearMessage) {
  // The path fails at stat, before libmaxminddb is called, so the message carries the system's
  // error text.
  auto missing = GeoDatabase::Open(Path("missing.mmdb"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr(Path("missing.mmdb")));
  EXPECT_THAT(missing.error().message, HasSubstr("No such file"));

  auto folder = GeoDatabase::Open(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message, HasSubstr("not a regular file"));

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Open reads it.
  std::ofstream(Path("junk.mmdb")) << "this is not a database";
  auto junk = GeoDatabase::Open(Path("junk.mmdb"));
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message, HasSubstr("not a MaxMind DB"));

  // A truncated file: the tree and metadata are cut apart.
  auto bytes = geotest::BuildDatabase(geotest::RegionNetworks());
  ASSERT_TRUE(bytes);
  // The metadata is written last, so the first half of the bytes lacks the marker a reader
  // searches for.
  std::ofstream(Path("cut.mmdb"), std::ios::binary) << bytes->substr(0, bytes->size() / 2);
  EXPECT_FALSE(GeoDatabase::Open(Path("cut.mmdb")));

  EXPECT_FALSE(GeoDatabase::Open(""));
}

TEST_F(GeoDatabaseTest, FirstExistingFileSkipsFoldersAndMissingPaths) {
  // One byte is enough, since the function checks the file type and never opens the file.
  std::ofstream(Path("b.mmdb")) << "x";
  std::ofstream(Path("c.mmdb")) << "x";
  // The directory exists but is not a regular file, so it is passed over; b.mmdb wins over c.mmdb
  // by coming earlier.
  EXPECT_EQ(FirstExistingFile({Path("a.mmdb"), dir_.string(), Path("b.mmdb"), Path("c.mmdb")}), Path("b.mmdb"));
  EXPECT_EQ(FirstExistingFile({Path("a.mmdb")}), "");
  EXPECT_EQ(FirstExistingFile({}), "");
}

}  // namespace
}  // namespace qor::agent
