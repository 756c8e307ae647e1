/*
 * Runs real programs such as cat, sh and sleep to check captured streams, the environment and the
 * wording of failures. The last test covers program lookup and word splitting, which start
 * nothing.
 */
#include "agent/sys/run.h"

#include <gtest/gtest.h>

namespace qor::agent {
namespace {

using namespace std::chrono_literals;

TEST(Run, PassesInputAndCapturesBothStreams) {
  // cat writes while it reads, so this hangs until the time limit unless output is drained while
  // input is still being sent.
  std::string big(3 << 20, 'x');  // more than any pipe buffer holds
  auto r = sys::Run({"cat"}, {.input = big});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), big.size());

  r = sys::Run({"sh", "-c", "echo out; echo err >&2; echo $QOR_X"}, {.env = {"QOR_X=seen"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\nseen\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Run, FailuresNameTheProgramAndItsFirstErrorLines) {
  struct Case {
    std::vector<std::string> argv;
    sys::RunOptions options;
    std::vector<std::string> expected;  // parts of the message
  };
  // Each row pairs a command with parts its message must contain. "kill -TERM $$" makes the shell
  // signal itself, and sleep is given 200 ms for a five-second wait.
  const Case cases[] = {
      {{"qor-no-such-program"}, {}, {"qor-no-such-program", "无法运行"}},
      {{"sh", "-c", "printf 'one\\ntwo\\n\\nthree\\nfour\\n' >&2; exit 3"}, {}, {"sh", "退出码 3", "one / two / three"}},
      {{"sh", "-c", "kill -TERM $$"}, {}, {"sh", "信号 15"}},
      {{"sleep", "5"}, {.timeout = 200ms}, {"sleep", "超时"}},
      // Exits without reading a large input: the write fails, the caller lives.
      {{"sh", "-c", "exit 4"}, {.input = std::string(1 << 20, 'y')}, {"退出码 4"}},
  };
  for (const Case& c : cases) {
    auto r = sys::Run(c.argv, c.options);
    ASSERT_FALSE(r) << c.argv.back();
    for (const std::string& part : c.expected) EXPECT_NE(r.error().message.find(part), std::string::npos) << r.error().message;
    // "four" is the fourth non-blank error line, one past the limit; rows that never print it pass
    // trivially.
    EXPECT_EQ(r.error().message.find("four"), std::string::npos) << r.error().message;
  }
  // An empty argument vector is refused before anything is spawned.
  EXPECT_FALSE(sys::Run({}));
}

TEST(Run, FindsProgramsAndSplitsCommandLines) {
  EXPECT_EQ(sys::FindProgram("sh").empty(), false);
  EXPECT_EQ(sys::FindProgram("/bin/sh"), "/bin/sh");
  EXPECT_EQ(sys::FindProgram("qor-no-such-program"), "");
  // A directory passes the execute check but isn't a regular file.
  EXPECT_EQ(sys::FindProgram("/etc"), "");
  EXPECT_EQ(sys::SplitWords("  nginx  -s\treload "), (std::vector<std::string>{"nginx", "-s", "reload"}));
  EXPECT_TRUE(sys::SplitWords("   ").empty());
}

}  // namespace
}  // namespace qor::agent
