/*
 * Writes small databases into a scratch directory and reads them back through libmaxminddb and the
 * mmdblookup program, so the writer is judged by readers other than itself. The fixture supplies
 * the directory; a test writes a file, opens it as a Db, checks its status and then compares what
 * Get returns, where an absent record or key is text like any other result. Capture plays the same
 * part for mmdblookup's printed output. Refused input is checked on the returned result itself,
 * with no reader involved.
 */
#include "agent/geo/testing/mmdb_writer.h"

#include <maxminddb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace qor::agent::geotest {
namespace {

namespace fs = std::filesystem;

// Runs a program (argument vector, no shell) and returns its standard output.
std::string Capture(std::vector<std::string> argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // The pointers lead into the strings of argv, which is this function's own copy and outlives the
  // spawn; the null pointer ends the list as exec expects.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the read loop: read reports the end once
  // no writer is left, so with this copy open the loop would hang. After a failed spawn there is
  // no other writer, and the result is empty.
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  // Drained before waitpid: a child that prints more than the pipe holds blocks until someone
  // reads, so waiting first could deadlock.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  // A pid exists only after a successful spawn. The exit status is dropped, so a program that
  // fails shows up in the tests as missing text.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

class MmdbWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; tests within one process use
    // the same name in turn, as TearDown removes it.
    dir_ = fs::temp_directory_path() / fmt::format("qor-mmdb-writer-{}", getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// An open database, closed at the end of the scope.
struct Db {
  // A failed open leaves another status than MMDB_SUCCESS, which keeps the destructor from closing
  // a handle that was never opened. Callers check status before the first Get.
  explicit Db(const std::string& path) { status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb); }
  ~Db() {
    if (status == MMDB_SUCCESS) MMDB_close(&mmdb);
  }
  // The string at the path under the address's record; "<none>" when the
  // address or the path is absent.
  template <class... Keys>
  std::string Get(const char* address, Keys... keys) {
    int gai = 0, err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_string(&mmdb, address, &gai, &err);
    if (gai != 0 || err != MMDB_SUCCESS || !r.found_entry) return "<none>";
    MMDB_entry_data_s data;
    // The null pointer ends the variadic key path. Array positions are passed as text too, so
    // "subdivisions", "0" is the first subdivision.
    if (MMDB_get_value(&r.entry, &data, keys..., nullptr) != MMDB_SUCCESS || !data.has_data) return "<none>";
    if (data.type == MMDB_DATA_TYPE_UINT32) return std::to_string(data.uint32);
    if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return "<type>";
    // Strings in the data section carry a length and no terminating NUL, so the size must be
    // given.
    return std::string(data.utf8_string, data.data_size);
  }
  MMDB_s mmdb{};
  int status = -1;
};

TEST_F(MmdbWriterTest, EveryPlacementAndRecordSizeReadsBackWithLibmaxminddb) {
  const Ipv4Placement placements[] = {Ipv4Placement::kIpv4Only, Ipv4Placement::kCompat,
                                      Ipv4Placement::kCompatAndMapped, Ipv4Placement::kMappedOnly};
  for (Ipv4Placement placement : placements) {
    for (int record_size : {24, 28, 32}) {
      SCOPED_TRACE(fmt::format("placement {} record size {}", static_cast<int>(placement), record_size));
      // All twelve combinations reuse one name. The Db of each round is closed at the end of its
      // scope, so the mapping is gone before the next round replaces the file.
      const std::string path = Path("db.mmdb");
      ASSERT_TRUE(WriteDatabase(path, RegionNetworks(), {.placement = placement, .record_size = record_size}));
      Db db(path);
      ASSERT_EQ(db.status, MMDB_SUCCESS) << MMDB_strerror(db.status);
      EXPECT_EQ(db.mmdb.metadata.record_size, record_size);
      EXPECT_EQ(db.mmdb.metadata.ip_version, placement == Ipv4Placement::kIpv4Only ? 4 : 6);
      EXPECT_STREQ(db.mmdb.metadata.database_type, "GeoLite2-City");

      // libmaxminddb looks IPv4 addresses up under ::/96; the mapped form
      // reaches ::ffff:0:0/96.
      const bool compat = placement != Ipv4Placement::kMappedOnly;
      const bool mapped = placement == Ipv4Placement::kCompatAndMapped || placement == Ipv4Placement::kMappedOnly;
      // With kMappedOnly a plain IPv4 lookup finds nothing, so the same host is asked for in its
      // mapped form. kCompatAndMapped takes the plain form here and the mapped one below, which
      // covers both ways into the tree.
      const char* shenzhen = compat ? "198.18.1.77" : "::ffff:198.18.1.77";
      EXPECT_EQ(db.Get(shenzhen, "country", "iso_code"), "CN");
      EXPECT_EQ(db.Get(shenzhen, "subdivisions", "0", "names", "zh-CN"), "广东省");
      EXPECT_EQ(db.Get(shenzhen, "city", "names", "en"), "Shenzhen");
      EXPECT_EQ(db.Get(shenzhen, "district", "names", "zh-CN"), "南山区");
      if (mapped) {
        EXPECT_EQ(db.Get("::ffff:198.18.3.1", "city", "names", "zh-CN"), "北京市");
      }
      if (compat) {
        EXPECT_EQ(db.Get("198.19.0.1", "country", "iso_code"), "RU");
        EXPECT_EQ(db.Get("198.19.127.255", "country", "iso_code"), "RU");
        EXPECT_EQ(db.Get("198.19.128.0", "country", "iso_code"), "DE");
        EXPECT_EQ(db.Get("198.18.5.1", "subdivisions", "0", "names", "zh-CN"), "<none>");
        EXPECT_EQ(db.Get("198.18.5.1", "subdivisions", "0", "names", "en"), "California");
        EXPECT_EQ(db.Get("198.18.4.1", "city", "names", "en"), "<none>");
        // 'C' is 67, so the text compared is "1815058". The value must be stored as a uint32 as
        // well, since Get answers "<type>" for other types that are not strings.
        EXPECT_EQ(db.Get("198.18.4.1", "country", "geoname_id"), std::to_string(1814991 + 'C'));
        EXPECT_EQ(db.Get("198.18.7.1", "country", "iso_code"), "<none>");
        EXPECT_EQ(db.Get("10.0.0.1", "country", "iso_code"), "<none>");
      }
      if (placement != Ipv4Placement::kIpv4Only) {
        EXPECT_EQ(db.Get("2001:db8::1", "country", "iso_code"), "<none>");
      }
    }
  }
}

TEST_F(MmdbWriterTest, LongStringsAndWholeSpaceNetworks) {
  // Sizes past 28, 284 and 65820 bytes take one, two and three extra size
  // bytes; a /0 covers everything a later network does not.
  const std::string medium(300, 'm'), long_name(70000, 'l');
  // The lengths hit each size form once: 40 is 29 + 11 (one byte), 300 is 285 + 15 (two) and 70000
  // is 65821 + 4179 (three). The networks nest, /0 around /24 around a single address, from widest
  // to narrowest because the later one overrides.
  const std::vector<GeoNetwork> networks = {
      {"0.0.0.0/0", "ZZ", {}, {}, {}},
      {"203.0.113.0/24", "AU", {"", std::string(40, 'p')}, {medium, "x"}, {"", long_name}},
      {"203.0.113.9", "NZ", {}, {}, {}},
  };
  const std::string path = Path("long.mmdb");
  ASSERT_TRUE(WriteDatabase(path, networks));
  Db db(path);
  ASSERT_EQ(db.status, MMDB_SUCCESS) << MMDB_strerror(db.status);
  EXPECT_EQ(db.Get("1.2.3.4", "country", "iso_code"), "ZZ");
  EXPECT_EQ(db.Get("203.0.113.8", "subdivisions", "0", "names", "en"), std::string(40, 'p'));
  EXPECT_EQ(db.Get("203.0.113.8", "city", "names", "zh-CN"), medium);
  EXPECT_EQ(db.Get("203.0.113.8", "district", "names", "en"), long_name);
  // The neighbours .8 and .10 still answer from the /24, so the /32 replaced exactly one address.
  EXPECT_EQ(db.Get("203.0.113.9", "country", "iso_code"), "NZ");
  EXPECT_EQ(db.Get("203.0.113.10", "country", "iso_code"), "AU");
}

TEST_F(MmdbWriterTest, MmdblookupReadsTheFixtures) {
  const std::string region = Path("region.mmdb"), country = Path("country.mmdb");
  ASSERT_TRUE(WriteRegionDatabase(region));
  ASSERT_TRUE(WriteCountryDatabase(country));
  // posix_spawnp finds mmdblookup through PATH; without the program Capture returns nothing and
  // this check fails. The quotes in the searched text make it match a whole string value.
  EXPECT_NE(Capture({"mmdblookup", "--file", region, "--ip", "198.18.3.1", "city", "names", "zh-CN"}).find("\"北京市\""),
            std::string::npos);
  EXPECT_NE(Capture({"mmdblookup", "--file", region, "--ip", "198.18.2.200", "subdivisions", "0", "names", "en"})
                .find("\"Guangdong\""),
            std::string::npos);
  const std::string whole = Capture({"mmdblookup", "--file", country, "--ip", "198.18.1.1"});
  EXPECT_NE(whole.find("\"CN\""), std::string::npos) << whole;
  // Empty output would pass this check as well; the "CN" check before it proves that a record was
  // printed.
  EXPECT_EQ(whole.find("subdivisions"), std::string::npos) << whole;
  // The database type is metadata and not part of the record, hence --verbose.
  EXPECT_NE(Capture({"mmdblookup", "--file", country, "--verbose", "--ip", "198.18.1.1"}).find("GeoLite2-Country"),
            std::string::npos);
}

TEST_F(MmdbWriterTest, RefusesWhatItCannotWrite) {
  // An IPv6 network, a prefix longer than 32 bits, a slash without a prefix, and a record size
  // other than 24, 28 or 32.
  EXPECT_FALSE(BuildDatabase({{"2001:db8::/32", "US", {}, {}, {}}}));
  EXPECT_FALSE(BuildDatabase({{"10.0.0.0/33", "US", {}, {}, {}}}));
  EXPECT_FALSE(BuildDatabase({{"10.0.0.0/", "US", {}, {}, {}}}));
  EXPECT_FALSE(BuildDatabase({}, {.record_size = 20}));
  // The networks are valid here, so the failure comes from the path: its parent directories do not
  // exist and are not created.
  EXPECT_FALSE(WriteDatabase(Path("missing/dir/x.mmdb"), RegionNetworks()));
  // No networks at all is a valid, empty database.
  const std::string path = Path("empty.mmdb");
  ASSERT_TRUE(WriteDatabase(path, {}));
  Db db(path);
  ASSERT_EQ(db.status, MMDB_SUCCESS);
  EXPECT_EQ(db.Get("1.1.1.1", "country", "iso_code"), "<none>");
}

}  // namespace
}  // namespace qor::agent::geotest
