// The scratch host keeps every write of a run away from the real system.

#include "pkg/qorcli/qortest/host.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qor::qortest {
namespace {

TEST(TestHost, WritesLandInTheScratchTree) {
  TestHost host;
  // The scratch folder's name is unique, so a file left on the real host by something else cannot
  // be taken for this run's.
  const std::string marker = "qortest-marker-" + host.root().filename().string();
  const std::vector<std::string> paths = {
      "/etc/qor/" + marker,
      "/etc/systemd/system/" + marker,
      "/usr/bin/" + marker,
      "/qor/" + marker,
  };
  std::string script = "set -e\nPATH=/usr/bin:/bin\n";
  for (const std::string& p : paths) script += "mkdir -p \"$(dirname " + p + ")\"; echo hi > " + p + "\n";
  // Writing /usr/bin/qor works because buildTree makes no link for it, and reading /etc/hostname
  // follows a link into /.host. With set -e a failure of either gives a non-zero status.
  script += "echo data > /usr/bin/qor\ncat /etc/hostname >/dev/null\n";
  auto r = host.RunProgram("/bin/sh", {"-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& p : paths) {
    EXPECT_EQ(host.Read(p), "hi\n") << p;
    // This looks at the same path outside the chroot, on the real host.
    EXPECT_FALSE(std::filesystem::exists(p)) << p << " reached the real host";
  }
  EXPECT_EQ(host.Read("/usr/bin/qor"), "data\n");
}

TEST(TestHost, NoTerminalAndOnlyTheFakesOnPath) {
  TestHost host;
  // ls is not found because PATH holds the fakes' folder alone, and /dev/tty cannot be opened in a
  // session without a terminal.
  auto r = host.RunProgram("/bin/sh", {"-c", "read a; echo \"$a\"; command -v systemctl; command -v ls || echo none; "
                                             "(: </dev/tty) 2>/dev/null || echo no-tty"},
                           "answer\n");
  EXPECT_EQ(r.out, "answer\n" + (host.binDir() / "systemctl").string() + "\nnone\nno-tty\n");
}

TEST(TestHost, FakesRecordTheirWords) {
  TestHost host;
  // The first query answers "activating" with status 3 and drops that line; "active" is then the
  // last line and stays, so the third query repeats it.
  host.SetState("u.state", "activating\nactive\n");
  auto r = host.RunProgram("systemctl", {"is-active", "u"});
  EXPECT_EQ(r.out, "activating\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(host.RunProgram("systemctl", {"is-active", "u"}).out, "active\n");
  EXPECT_EQ(host.RunProgram("systemctl", {"is-active", "u"}).out, "active\n");
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"systemctl is-active u", "systemctl is-active u",
                                                    "systemctl is-active u"}));
}

}  // namespace
}  // namespace qor::qortest
