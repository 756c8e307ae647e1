/*
 * Tests the installation record's reading and writing, the role rules and the service names. Most
 * tests call pure functions on literal input. SaveInstallConf writes to a fixed path under /etc,
 * so its test runs this same binary again inside a scratch host, with an environment variable that
 * tells the child what to save. The child does so while its static objects are initialised, prints
 * what it read back and exits; the parent compares output, file text and modes.
 */
#include "pkg/qorcli/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/qorcli/qortest/host.h"
#include "pkg/qorcli/service.h"

namespace qor::cli {
namespace {

// Run as a child inside a scratch host (see SaveInstallConfOnAScratchHost):
// writes the record given in QORCLI_SAVE_RECORD ("dir role") and exits
// before any test runs.
[[maybe_unused]] const bool kSaveChild = [] {
  const char* spec = std::getenv("QORCLI_SAVE_RECORD");
  // In a normal run the variable is absent and initialisation goes on to the tests.
  if (!spec) return false;
  std::string text = spec;
  // The first blank ends the directory, so a directory containing one can't be passed this way.
  size_t blank = text.find(' ');
  auto saved = SaveInstallConf(text.substr(0, blank), text.substr(blank + 1));
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    std::_Exit(1);
  }
  // Reading back with the library's own reader shows that the writer's text parses to the same
  // values.
  InstallConf back = ReadInstallConf();
  std::printf("%s|%s|%s\n", back["QOR_DIR"].c_str(), back["QOR_ROLE"].c_str(), back["QOR_ROLES"].c_str());
  // _Exit doesn't flush stdio buffers, so without this the parent could receive no output.
  std::fflush(stdout);
  std::_Exit(0);
}();

// One text covers the edge cases together: a second "=" in a value, a carriage return before the
// line break, an empty key, a line without "=", a blank line and a repeated key.
TEST(InstallConf, ReadingRules) {
  InstallConf c = parseInstallConf(
      " QOR_DIR=/srv/a=b \r\n"
      "=x\n"
      "no equals sign\n"
      "\n"
      "QOR_ROLE=server\n"
      "QOR_ROLE=client\n"
      "# comment=kept as a key\n"
      "QOR_ROLES= server , client\n");
  EXPECT_EQ(c.at("QOR_DIR"), "/srv/a=b");
  EXPECT_EQ(c.at("QOR_ROLE"), "client");  // the later line wins
  EXPECT_EQ(c.at("QOR_ROLES"), " server , client");  // value verbatim after the line is trimmed
  EXPECT_EQ(c.at("# comment"), "kept as a key");
  EXPECT_EQ(c.count(""), 0u);
  // The four keys are QOR_DIR, QOR_ROLE, QOR_ROLES and "# comment"; the skipped lines add none.
  EXPECT_EQ(c.size(), 4u);
}

// The parser keeps an empty value apart from a missing key. Detect treats both alike and stays
// with the default directory.
TEST(InstallConf, EmptyValueIsKept) {
  InstallConf c = parseInstallConf("QOR_DIR=\n");
  ASSERT_EQ(c.count("QOR_DIR"), 1u);
  EXPECT_EQ(c.at("QOR_DIR"), "");
}

TEST(Roles, ParseKeepsOnlyKnownWordsInOrder) {
  EXPECT_EQ(parseRoles(""), std::vector<std::string>{});
  EXPECT_EQ(parseRoles("client, server"), (std::vector<std::string>{"client", "server"}));
  // Only "client " survives, once trimmed: "Server" differs in case, "both" is a role word but not
  // a list entry, and the empty piece and "x" are unknown.
  EXPECT_EQ(parseRoles("Server,both,,client ,x"), std::vector<std::string>{"client"});
  EXPECT_EQ(rolesFromRole("both"), (std::vector<std::string>{"server", "client"}));
  EXPECT_EQ(rolesFromRole("unknown"), std::vector<std::string>{});
  // Both copies of "server" go, not just the first.
  EXPECT_EQ(removeRole({"server", "client", "server"}, "server"), std::vector<std::string>{"client"});
  EXPECT_EQ(addRole({"client"}, "client"), std::vector<std::string>{"client"});
}

TEST(Roles, Resolution) {
  // A null roles or role means that the key is absent from the record, which differs from an empty
  // value.
  struct Case {
    const char* roles;
    const char* role;
    bool hasServer, hasClient;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false, "unknown"},
      {nullptr, nullptr, true, false, "server"},
      {nullptr, nullptr, false, true, "client"},
      {nullptr, nullptr, true, true, "both"},
      // What is on disk decides whenever anything is found.
      {"server,client", "both", false, true, "client"},
      {"client", "client", true, false, "server"},
      {"client", nullptr, true, true, "both"},
      // The record speaks only when nothing is detected.
      {nullptr, "server", false, false, "server"},
      {"server,client", "both", false, false, "both"},
      {nullptr, "all", false, false, "unknown"},
      {nullptr, "Server", false, false, "unknown"},
  };
  for (const Case& c : cases) {
    InstallConf rec;
    if (c.roles) rec["QOR_ROLES"] = c.roles;
    if (c.role) rec["QOR_ROLE"] = c.role;
    EXPECT_EQ(resolveRole(rec, c.hasServer, c.hasClient), c.want)
        << "roles=" << (c.roles ? c.roles : "-") << " role=" << (c.role ? c.role : "-") << " server=" << c.hasServer
        << " client=" << c.hasClient;
  }
}

TEST(InstallConf, SaveOnAScratchHost) {
  // The link is resolved here because /proc/self names whichever process looks at it; the child
  // has to be started from this binary's real path.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  struct Case {
    const char* spec;
    const char* file;
    const char* readBack;
  };
  // Each spec comes with the exact file text and the line the child prints. "unknown" yields an
  // empty role list, hence the trailing "|".
  const Case cases[] = {
      {"/opt/qor both", "QOR_DIR=/opt/qor\nQOR_ROLE=both\nQOR_ROLES=server,client\n", "/opt/qor|both|server,client"},
      {"/qor server", "QOR_DIR=/qor\nQOR_ROLE=server\nQOR_ROLES=server\n", "/qor|server|server"},
      {"/qor unknown", "QOR_DIR=/qor\nQOR_ROLE=unknown\nQOR_ROLES=\n", "/qor|unknown|"},
  };
  for (const Case& c : cases) {
    qortest::TestHost host;
    // The old record is 54 bytes and the new one for "/qor server" 46, so a write without
    // truncation would leave a tail. The EXTRA line shows that unknown keys aren't carried over.
    host.WriteRecord("QOR_DIR=/old\nQOR_ROLE=client\nQOR_ROLES=client\nEXTRA=1\n");
    auto r = host.RunProgram(self, {}, "", {std::string("QORCLI_SAVE_RECORD=") + c.spec});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.readBack) + "\n");
    EXPECT_EQ(host.Read("/etc/qor/install.conf"), c.file) << c.spec;
  }

  // /etc/qor is created when missing.
  qortest::TestHost host;
  // No record is written first, so the child has to create the directory and the file itself.
  auto r = host.RunProgram(self, {}, "", {"QORCLI_SAVE_RECORD=/qor client"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(host.Path("/etc/qor").c_str(), &st), 0);
  // mkdir and open both apply the umask, so the exact modes here and below need one that leaves
  // 0755 and 0644 intact, as 022 does.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(host.Path("/etc/qor/install.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Roles, Labels) {
  EXPECT_EQ(RoleNameCN("both"), "服务端+客户端");
  EXPECT_EQ(RoleNameCN("client"), "客户端");
  EXPECT_EQ(RoleNameCN("server"), "服务端");
  EXPECT_EQ(RoleNameCN("unknown"), "未安装");
  // A word without a label comes back unchanged.
  EXPECT_EQ(RoleNameCN("all"), "all");
}

TEST(Services, OrderAndNames) {
  Env e;
  // With both roles present the server's unit comes first; with the server switched off only the
  // client's remains.
  e.HasServer = e.HasClient = true;
  EXPECT_EQ(e.Services(), (std::vector<std::string>{"qor-server", "qor-client"}));
  e.HasServer = false;
  EXPECT_EQ(e.Services(), std::vector<std::string>{"qor-client"});
  // Surrounding white space and the ".service" suffix are both removed. The path below is built
  // from a name given with both, and the suffix appears in it just once.
  EXPECT_EQ(normalizeServiceName("  qor-client.service \n"), "qor-client");
  EXPECT_EQ(unitFilePath(" qor-server.service"), "/etc/systemd/system/qor-server.service");
}

}  // namespace
}  // namespace qor::cli
