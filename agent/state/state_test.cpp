/*
 * Runs the state functions and the queue against real files in a temporary directory that is wiped
 * around each test. Generated records carry their sequence number in dest_port, so order is
 * checked by parsing returned lines. A restart is played by opening a second RecordQueue on the
 * same directory.
 */
#include "agent/state/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/json.h"

namespace qor::agent {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  // The pid keeps parallel test processes apart, and the removal clears what an aborted run left.
  // The directory isn't created here, so the code under test has to do it.
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("qor-agent-state-" + std::to_string(getpid()))).string();
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<AccessRecord> records(int from, int n) {
    std::vector<AccessRecord> out;
    for (int i = from; i < from + n; ++i) {
      AccessRecord r;
      // The modulo keeps the last part of the address below 250 however high the numbers run.
      r.source_ip = "198.18.0." + std::to_string(i % 250);
      r.dest_port = i;
      r.protocol = "tcp";
      r.action = "allow";
      out.push_back(r);
    }
    return out;
  }
  static int port(const std::string& line) { return ParseJson(line).value()["dest_port"].get<int>(); }

  std::string dir_;
};

TEST_F(StateTest, PolicyAndOffsetsSurviveAReopen) {
  EXPECT_FALSE(LoadLastPolicy(dir_));
  ASSERT_TRUE(SaveLastPolicy(dir_, R"({"rules":[]})", "\"tag-1\""));
  EXPECT_EQ(LoadLastPolicy(dir_).value(), R"({"rules":[]})");
  EXPECT_EQ(LoadPolicyTag(dir_), "\"tag-1\"");
  // A document saved without a tag leaves none of the one before.
  ASSERT_TRUE(SaveLastPolicy(dir_, R"({"rules":[1]})"));
  EXPECT_EQ(LoadPolicyTag(dir_), "");
  ASSERT_TRUE(SaveOffsets(dir_, {{"/var/log/nginx/access.log", {42, 1234}}}));
  auto o = LoadOffsets(dir_);
  ASSERT_EQ(o.count("/var/log/nginx/access.log"), 1u);
  EXPECT_EQ(o["/var/log/nginx/access.log"].inode, 42u);
  EXPECT_EQ(o["/var/log/nginx/access.log"].offset, 1234u);
}

TEST_F(StateTest, QueueKeepsOrderAcrossReopenAndPops) {
  {
    // The inner scope ends the first queue's life before the second one opens the directory.
    auto q = RecordQueue::Open(dir_ + "/queue", 1 << 20);
    ASSERT_TRUE(q) << q.error().message;
    ASSERT_TRUE(q->Append(records(0, 1500)));
    auto b = q->Peek(1000);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->lines.size(), 1000u);
    EXPECT_EQ(port(b->lines.front()), 0);
    EXPECT_EQ(port(b->lines.back()), 999);
    ASSERT_TRUE(q->Pop(*b));
  }
  // A restart: the head is where the last Pop left it; a batch peeked but
  // not popped comes again.
  auto q = RecordQueue::Open(dir_ + "/queue", 1 << 20);
  ASSERT_TRUE(q);
  auto b = q->Peek(1000);
  // 1500 appended less 1000 popped leaves 500, starting at number 1000.
  ASSERT_EQ(b->lines.size(), 500u);
  EXPECT_EQ(port(b->lines.front()), 1000);
  ASSERT_TRUE(q->Append(records(1500, 10)));
  b = q->Peek(1000);
  // The 500 peeked above were never popped, so they come back together with the 10 new ones.
  ASSERT_EQ(b->lines.size(), 510u);
  ASSERT_TRUE(q->Pop(*b));
  EXPECT_TRUE(q->Empty());
  EXPECT_TRUE(q->Peek(1000)->lines.empty());
  // The Pop above removed the used-up segment, so this Append has to start a new file.
  ASSERT_TRUE(q->Append(records(7, 1)));
  EXPECT_EQ(port(q->Peek(10)->lines.at(0)), 7);
}

TEST_F(StateTest, QueueBoundDropsAndCountsNewRecords) {
  // Numbers 100 to 124 all have three digits, so their lines are equally long; the extra 1 is the
  // newline. Ten lines fill the bound exactly and 15 of the 25 are dropped.
  size_t line = RecordJSON(records(100, 1)[0]).size() + 1;
  auto q = RecordQueue::Open(dir_ + "/queue", line * 10);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Append(records(100, 25)));
  EXPECT_EQ(q->Dropped(), 15u);
  EXPECT_LE(q->Bytes(), line * 10);
  auto b = q->Peek(100);
  ASSERT_EQ(b->lines.size(), 10u);
  EXPECT_EQ(port(b->lines.back()), 109) << "what was queued first stays";
  ASSERT_TRUE(q->Pop(*b));
  // Popping made room again, so these three fit and the drop count stays at 15.
  ASSERT_TRUE(q->Append(records(200, 3)));
  EXPECT_EQ(q->TakeDropped(), 15u);
  EXPECT_EQ(q->Dropped(), 0u);
  EXPECT_EQ(q->Peek(100)->lines.size(), 3u);
}

TEST_F(StateTest, QueueCutsOffALineACrashLeftHalfWritten) {
  {
    auto q = RecordQueue::Open(dir_ + "/queue", 1 << 20);
    ASSERT_TRUE(q->Append(records(0, 2)));
  }
  std::string seg;
  for (const auto& e : fs::directory_iterator(dir_ + "/queue"))
    if (e.path().extension() == ".seg") seg = e.path().string();
  // Leaves a fragment with no newline. The temporary stream closes at the end of the statement, so
  // the bytes are in the file before Open reads it.
  std::ofstream(seg, std::ios::app) << R"({"source_ip":"198.18)";
  auto q = RecordQueue::Open(dir_ + "/queue", 1 << 20);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Append(records(5, 1)));
  auto b = q->Peek(10);
  // Two old records and the new one; had the fragment stayed, the new record would have been glued
  // to it.
  ASSERT_EQ(b->lines.size(), 3u);
  EXPECT_EQ(port(b->lines[2]), 5);
}

}  // namespace
}  // namespace qor::agent
