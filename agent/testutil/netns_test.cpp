/*
 * Runs the namespace helpers against real kernel networking, so it needs the rights to make
 * namespaces and iptables rules. One test sends visitor probes to a live nginx and checks teardown
 * by closing a scope; the other starts and stops a plain program.
 */
#include "agent/testutil/netns.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qor::agent::testutil {
namespace {

bool namespaceExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsPair, ProbesTellDroppedFromRefusedFromAnswered) {
  // Copied out because the pair is gone by the time the last two checks need the names.
  std::string host, visitor;
  {
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message;
    NetnsPair& p = **pair;
    host = p.host();
    visitor = p.visitor();
    ASSERT_TRUE(namespaceExists(host));
    // The machine's own namespace never sees the test's interfaces.
    auto links = sys::Run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links);
    EXPECT_EQ(links->out.find(PidName("qh")), std::string::npos);

    ScratchDir dir("netns");
    // Declared after the pair and the folder, so it is destroyed before either.
    auto nginx = Nginx::Start(p.host(), dir.path(), "server { listen 8080; location / { return 200 \"hello\"; } }", 8080);
    ASSERT_TRUE(nginx) << nginx.error().message;

    EXPECT_EQ(p.Connect(0, 8080), Reach::Answered);
    EXPECT_EQ(p.Connect(0, 8081), Reach::Refused);
    HttpAnswer a = p.HttpGet(1, 8080, "/", {"User-Agent: probe"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello");

    // Matches one source only: address 2 gets silence while address 0 still connects to the same
    // port.
    ASSERT_TRUE(p.RunInHost({"iptables", "-I", "INPUT", "-s", p.VisitorIp(2), "-j", "DROP"}));
    EXPECT_EQ(p.Connect(2, 8080, 300ms), Reach::Dropped);
    EXPECT_EQ(p.HttpGet(2, 8080, "/", {}, 300ms).reach, Reach::Dropped);
    EXPECT_EQ(p.Connect(0, 8080), Reach::Answered);

    int before = (*nginx)->Generation();
    ASSERT_TRUE(p.RunInHost((*nginx)->Command({"-s", "reload"})));
    // The reload command only signals the master, so the new generation appears later and must be
    // polled for.
    EXPECT_TRUE(WaitFor([&] { return (*nginx)->Generation() == before + 1; }));
  }
  EXPECT_FALSE(namespaceExists(host));
  EXPECT_FALSE(namespaceExists(visitor));
}

TEST(Process, StopsWhatItStarted) {
  auto pair = NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().message;
  auto sleeper = Process::Start((*pair)->host(), {"sleep", "60"});
  ASSERT_TRUE(sleeper) << sleeper.error().message;
  pid_t pid = (*sleeper)->pid();
  EXPECT_TRUE((*sleeper)->Running());
  (*sleeper)->Stop();
  EXPECT_FALSE((*sleeper)->Running());
  // Signal 0 only tests existence, and an unreaped zombie would still pass, so failure also proves
  // the reaping.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace qor::agent::testutil
