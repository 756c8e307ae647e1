/*
 * Checks the parser on single lines from a table, then runs the follower against a real log file
 * in a temporary directory. The follower tests write numbered lines and compare the request paths
 * that come back with the numbers written, so a lost, repeated or misplaced line shows up as a
 * difference. Growth, rename, truncation and restart are acted out with real file operations,
 * because the follower's position depends on the inode and size the file system reports.
 */
#include "agent/sources/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qor::agent {
namespace {

namespace fs = std::filesystem;

TEST(ParseAccessLine, Table) {
  // For kSkipped and kInvalid the wanted record is left empty and not compared. A field not named
  // in an initializer keeps its default, so the log:9 case also expects zero bytes.
  struct Case {
    const char* line;
    LineResult result;
    AccessRecord want;
  };
  const Case cases[] = {
      // The agent's own format, no rule answered.
      {R"L(198.18.0.2 - - [18/Dec/2026:03:04:05 +0000] "GET /index.html?a=1 HTTP/1.1" 200 612 "-" "curl/7.88.1" qor_rule=- qor_port=8080)L",
       LineResult::kRecord,
       {.source_ip = "198.18.0.2", .dest_port = 8080, .protocol = "http", .user_agent = "curl/7.88.1",
        .path = "/index.html?a=1", .action = "allow", .bytes = 612}},
      // A drop rule answered 403.
      {R"L(198.18.0.2 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 403 153 "-" "Mozilla/5.0 (compatible; BadBot/2.1)" qor_rule=17 qor_port=80)L",
       LineResult::kRecord,
       {.source_ip = "198.18.0.2", .dest_port = 80, .protocol = "http",
        .user_agent = "Mozilla/5.0 (compatible; BadBot/2.1)", .path = "/", .action = "block", .rule_id = 17,
        .bytes = 153}},
      // An observe-only rule matched: allowed, with the rule.
      {R"L(198.18.0.3 - alice [18/Dec/2026:03:04:05 +0000] "POST /login HTTP/2.0" 200 0 "https://x/" "scanner" qor_rule=log:9 qor_port=443)L",
       LineResult::kRecord,
       {.source_ip = "198.18.0.3", .dest_port = 443, .protocol = "http", .user_agent = "scanner", .path = "/login",
        .action = "allow", .rule_id = 9}},
      // Plain combined (another server block), escapes undone, "-" bytes.
      {R"L(203.0.113.9 - - [18/Dec/2026:03:04:05 +0800] "GET /a\x22b HTTP/1.0" 304 - "-" "say \x22hi\x22 \xE4\xBD\xA0")L",
       LineResult::kRecord,
       {.source_ip = "203.0.113.9", .dest_port = 80, .protocol = "http", .user_agent = "say \"hi\" 你",
        .path = "/a\"b", .action = "allow"}},
      // A request line that is not one (a TLS hello sent to port 80).
      {R"L(198.18.0.4 - - [18/Dec/2026:03:04:05 +0000] "\x16\x03\x01\x00" 400 157 "-" "-" qor_rule=- qor_port=80)L",
       LineResult::kRecord,
       {.source_ip = "198.18.0.4", .dest_port = 80, .protocol = "http", .action = "allow", .bytes = 157}},
      {R"L(2001:db8::1 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 200 1 "-" "x")L", LineResult::kSkipped, {}},
      {R"L(198.18.0.2 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 200)L", LineResult::kInvalid, {}},
      {R"L(198.18.0.2 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1 200 1 "-" "x")L", LineResult::kInvalid, {}},
      {R"L(198.18.0.256 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 200 1 "-" "x")L", LineResult::kSkipped, {}},
      {R"L(198.18.0.01 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 200 1 "-" "x")L", LineResult::kSkipped, {}},
      {R"L(198.18.0 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 200 1 "-" "x")L", LineResult::kSkipped, {}},
      {"garbage", LineResult::kInvalid, {}},
      {"", LineResult::kInvalid, {}},
  };
  // A wrong LineResult ends the whole table, since the fields would mean nothing; a wrong field is
  // reported and the other fields are still compared.
  for (const auto& c : cases) {
    // The parser expects a fresh record, so each case gets its own and no value carries over from
    // the line before.
    AccessRecord got;
    ASSERT_EQ(ParseAccessLine(c.line, got), c.result) << c.line;
    if (c.result != LineResult::kRecord) continue;
    EXPECT_EQ(got.source_ip, c.want.source_ip) << c.line;
    EXPECT_EQ(got.dest_port, c.want.dest_port) << c.line;
    EXPECT_EQ(got.protocol, c.want.protocol) << c.line;
    EXPECT_EQ(got.user_agent, c.want.user_agent) << c.line;
    EXPECT_EQ(got.path, c.want.path) << c.line;
    EXPECT_EQ(got.action, c.want.action) << c.line;
    EXPECT_EQ(got.rule_id, c.want.rule_id) << c.line;
    EXPECT_EQ(got.bytes, c.want.bytes) << c.line;
  }
}

class FollowerTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  // The log itself is not created here: some tests need a follower that starts before the file
  // exists.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-agent-follow-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "access.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The number becomes the path, so line(5) is read back as "/5". The closing newline is what
  // makes the line complete for the follower.
  static std::string line(int n) {
    return "198.18.0.1 - - [18/Dec/2026:03:04:05 +0000] \"GET /" + std::to_string(n) +
           " HTTP/1.1\" 200 1 \"-\" \"ua\" qor_rule=- qor_port=80\n";
  }
  void append(int from, int to, const std::string& path = "") {
    std::ofstream out(path.empty() ? path_ : path, std::ios::app);
    for (int i = from; i < to; ++i) out << line(i);
  }
  // Makes exactly one Collect call, so a backlog larger than one batch comes back only in part.
  static std::vector<std::string> paths(AccessLogFollower& f) {
    std::vector<AccessRecord> got;
    EXPECT_TRUE(f.Collect(got));
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(r.path);
    return out;
  }
  static std::vector<std::string> want(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("/" + std::to_string(i));
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FollowerTest, StartsAtTheEndThenFollowsRotationAndTruncation) {
  append(0, 3);
  AccessLogFollower f(path_, std::nullopt);
  EXPECT_TRUE(paths(f).empty()) << "history before the first start is not reported";
  append(3, 5);
  EXPECT_EQ(paths(f), want(3, 5));

  // A half-written line waits for its end.
  { std::ofstream(path_, std::ios::app) << "198.18.0.1 - - [18/Dec/2026:03:04:05 +0000] \"GET /5 HT"; }
  // The position stays at the start of the unfinished line, so once the other half is written the
  // line is read whole and "/5" appears once.
  EXPECT_TRUE(paths(f).empty());
  { std::ofstream(path_, std::ios::app) << "TP/1.1\" 200 1 \"-\" \"ua\"\n"; }
  EXPECT_EQ(paths(f), want(5, 6));

  // Rotation: the old file gets its last lines after the rename, then a new
  // file appears under the name. Both are read, the old one first.
  fs::rename(path_, path_ + ".1");
  append(6, 8, path_ + ".1");
  append(8, 10);
  EXPECT_EQ(paths(f), want(6, 10));
  append(10, 11);
  EXPECT_EQ(paths(f), want(10, 11));

  // Truncation in place (copytruncate): read again from the start.
  { std::ofstream(path_, std::ios::trunc); }
  append(11, 12);
  EXPECT_EQ(paths(f), want(11, 12));
  // Zero here also shows that the half-written line was not counted as invalid while it waited.
  EXPECT_EQ(f.Invalid(), 0u);
}

// At most 1000 lines come per call, so 2500 lines take three calls and Behind() reads true, true,
// false.
TEST_F(FollowerTest, HandsOverABacklogInChunksUntilCaughtUp) {
  AccessLogFollower f(path_, std::nullopt);
  EXPECT_TRUE(paths(f).empty());
  EXPECT_FALSE(f.Behind());
  append(0, 2500);
  std::vector<std::string> got;
  std::vector<bool> behind;
  // Five rounds are more than needed; the bound makes a follower that never catches up fail the
  // comparison instead of hanging the test.
  for (int call = 0; call < 5; ++call) {
    auto chunk = paths(f);
    EXPECT_LE(chunk.size(), 1000u);
    got.insert(got.end(), chunk.begin(), chunk.end());
    behind.push_back(f.Behind());
    if (!f.Behind()) break;
  }
  EXPECT_EQ(got, want(0, 2500));
  EXPECT_EQ(behind, (std::vector<bool>{true, true, false}));
}

TEST_F(FollowerTest, ResumesFromTheSavedPositionOnlyOnTheSameFile) {
  append(0, 5);
  LogOffset saved;
  {
    AccessLogFollower f(path_, LogOffset{0, 0});
    EXPECT_EQ(paths(f), want(0, 5)) << "a position of another file: the whole of this one";
    saved = f.Position();
  }
  append(5, 7);
  AccessLogFollower again(path_, saved);
  EXPECT_EQ(paths(again), want(5, 7)) << "a restart neither loses nor repeats lines";

  // Saved position past the end of the same inode (truncated while stopped).
  { std::ofstream(path_, std::ios::trunc); }
  append(7, 8);
  // This position lies after seven lines, but the file now has one. The inode still matches, so
  // only the size tells that the offset is no longer usable.
  AccessLogFollower after(path_, again.Position());
  EXPECT_EQ(paths(after), want(7, 8));
}

// Neither bad line may stop the good one after them from being read. The count is checked as at
// least two, which leaves open how often an overlong line is counted.
TEST_F(FollowerTest, CountsLinesOfUnknownFormatAndSkipsOverlongOnes) {
  AccessLogFollower f(path_, LogOffset{});
  { std::ofstream(path_) << "not a log line\n" << std::string(100000, 'x') << "\n"; }
  append(0, 1);
  EXPECT_EQ(paths(f), want(0, 1));
  EXPECT_GE(f.Invalid(), 2u);
}

// At 7000 lines per call, 30000 lines need at least five calls. Records are added to the same
// vector, so the index of each must equal the number in its path; the loop ends at the first call
// that adds nothing.
TEST_F(FollowerTest, ReadsInPortionsWithoutLosingLines) {
  AccessLogFollower f(path_, LogOffset{});
  append(0, 30000);  // several read chunks
  std::vector<AccessRecord> got;
  for (int calls = 0; calls < 100; ++calls) {
    size_t before = got.size();
    ASSERT_TRUE(f.CollectUpTo(got, 7000));
    if (got.size() == before) break;
  }
  ASSERT_EQ(got.size(), 30000u);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(got[i].path, "/" + std::to_string(i));
  EXPECT_EQ(f.Invalid(), 0u);
}

// Without a saved position a follower normally starts at the end of the file. Here the first
// Collect finds no file, so everything in the one that appears later is new and must be reported.
TEST_F(FollowerTest, MissingFileIsNotAnError) {
  AccessLogFollower f(path_, std::nullopt);
  EXPECT_TRUE(paths(f).empty());
  append(0, 2);
  EXPECT_EQ(paths(f), want(0, 2)) << "a log that appears later is read from its start";
}

}  // namespace
}  // namespace qor::agent
