/*
 * Runs real updates against a fake HTTP server and a small text file standing in for the program,
 * then inspects the directory to see what changed. The fixture gives each test its own server
 * object and a fresh "old program"; update() points ApplyUpdate at both, and expectUnchanged()
 * checks that a failed attempt left neither a backup nor a temporary file. CheckUpdateURL is
 * tested separately, without a server.
 */
#include "agent/app/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/app/testing/fake_update_server.h"

namespace qor::agent {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qor-agent-update-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    program_ = (dir_ / "qor-client").string();
    std::ofstream(program_) << "old program";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Result<UpdateOutcome> update(uint64_t max_bytes = 256ull << 20) {
    return ApplyUpdate({updates_.URL(), program_, max_bytes});
  }
  // The program and its backup are as before, and no temporary file is left.
  void expectUnchanged() {
    EXPECT_EQ(readFile(program_), "old program");
    EXPECT_FALSE(fs::exists(program_ + ".bak"));
    // Listing the directory catches a leftover ".new." file whose random suffix cannot be known in
    // advance.
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename(), "qor-client") << "left behind: " << e.path();
  }

  apptest::FakeUpdateServer updates_;
  fs::path dir_;
  std::string program_;
};

TEST_F(UpdateTest, GoodDigestReplacesTheProgramAndKeepsABackup) {
  updates_.Set("/files/qor-client", {"200 OK", "", "new program"});
  updates_.Manifest("/files/qor-client", apptest::Sha256Hex("new program"));
  auto r = update();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->replaced);
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(readFile(program_), "new program");
  EXPECT_EQ(readFile(program_ + ".bak"), "old program");
  // Neither a file made by ofstream nor one made by mkstemp starts with an execute bit, so this
  // shows that replacing the program adds it.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Published again unchanged: nothing to do.
  auto again = update();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->replaced);
}

// The cases share one server and one program file and run in order, so each publish must set every
// response its own case depends on.
TEST_F(UpdateTest, FailuresLeaveTheProgramAlone) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* message;
    uint64_t max_bytes = 256ull << 20;
  };
  const Case cases[] = {
      {"wrong digest",
       [&] {
         // Sixty-four letters have the length of a SHA-256 in hex, so this fails on the comparison
         // and not on a missing digest.
         updates_.Set("/f", {"200 OK", "", "new program"});
         updates_.Manifest("/f", std::string(64, 'a'));
       },
       "SHA-256"},
      {"missing file",
       [&] { updates_.Manifest("/gone", apptest::Sha256Hex("x")); }, "HTTP 404"},
      {"no digest",
       [&] { updates_.Manifest("/f", ""); }, "SHA-256"},
      {"no manifest",
       [&] { updates_.Set("/version.json", {"404 Not Found", "", ""}); }, "获取版本信息失败"},
      {"manifest not JSON",
       [&] { updates_.Set("/version.json", {"200 OK", "", "<html>"}); }, "version.json"},
      {"too large",
       [&] {
         // The digest is correct and the body is 4096 bytes against a cap of 1024, so size is the
         // only ground for refusal.
         updates_.Set("/f", {"200 OK", "", std::string(4096, 'x')});
         updates_.Manifest("/f", apptest::Sha256Hex(std::string(4096, 'x')));
       },
       "MiB", 1024},
      {"plain HTTP elsewhere",
       [&] { updates_.Manifest("http://198.18.0.1/qor-client", apptest::Sha256Hex("x")); }, "HTTPS"},
      {"redirect to plain HTTP",
       [&] {
         // CheckUpdateURL would accept this loopback address as a starting URL; it is refused
         // because a redirect may lead only to HTTPS.
         updates_.Set("/f", {"302 Found", "Location: http://127.0.0.1:1/qor-client\r\n", ""});
         updates_.Manifest("/f", apptest::Sha256Hex("x"));
       },
       "HTTPS"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto r = update(c.max_bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
    // Checking after each case also proves that the next one starts from the original program.
    expectUnchanged();
  }
}

// The refused list includes a loopback address under another scheme and a host name that merely
// begins with 127.0.0.1.
TEST(CheckUpdateURL, HttpsOrLoopback) {
  for (const char* ok : {"https://updates.example.com", "http://127.0.0.1:8080", "http://127.1.2.3/x",
                         "http://localhost:1/", "http://[::1]:9/"})
    EXPECT_TRUE(CheckUpdateURL(ok)) << ok;
  for (const char* bad : {"http://updates.example.com", "http://198.18.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd",
                          "http://127.0.0.1.example.com/", "not a url"})
    EXPECT_FALSE(CheckUpdateURL(bad)) << bad;
}

}  // namespace
}  // namespace qor::agent
