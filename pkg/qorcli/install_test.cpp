#include "pkg/qorcli/install.h"

#include <gtest/gtest.h>

#include "pkg/qorcli/service.h"

namespace qor::cli {
namespace {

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
  EXPECT_EQ(c.size(), 4u);
}

TEST(InstallConf, EmptyValueIsKept) {
  InstallConf c = parseInstallConf("QOR_DIR=\n");
  ASSERT_EQ(c.count("QOR_DIR"), 1u);
  EXPECT_EQ(c.at("QOR_DIR"), "");
}

TEST(Roles, ParseKeepsOnlyKnownWordsInOrder) {
  EXPECT_EQ(parseRoles(""), std::vector<std::string>{});
  EXPECT_EQ(parseRoles("client, server"), (std::vector<std::string>{"client", "server"}));
  EXPECT_EQ(parseRoles("Server,both,,client ,x"), std::vector<std::string>{"client"});
  EXPECT_EQ(rolesFromRole("both"), (std::vector<std::string>{"server", "client"}));
  EXPECT_EQ(rolesFromRole("unknown"), std::vector<std::string>{});
  EXPECT_EQ(removeRole({"server", "client", "server"}, "server"), std::vector<std::string>{"client"});
  EXPECT_EQ(addRole({"client"}, "client"), std::vector<std::string>{"client"});
}

TEST(Roles, Resolution) {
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

TEST(Roles, Labels) {
  EXPECT_EQ(RoleNameCN("both"), "服务端+客户端");
  EXPECT_EQ(RoleNameCN("client"), "客户端");
  EXPECT_EQ(RoleNameCN("server"), "服务端");
  EXPECT_EQ(RoleNameCN("unknown"), "未安装");
  EXPECT_EQ(RoleNameCN("all"), "all");
}

TEST(Services, OrderAndNames) {
  Env e;
  e.HasServer = e.HasClient = true;
  EXPECT_EQ(e.Services(), (std::vector<std::string>{"qor-server", "qor-client"}));
  e.HasServer = false;
  EXPECT_EQ(e.Services(), std::vector<std::string>{"qor-client"});
  EXPECT_EQ(normalizeServiceName("  qor-client.service \n"), "qor-client");
  EXPECT_EQ(unitFilePath(" qor-server.service"), "/etc/systemd/system/qor-server.service");
}

}  // namespace
}  // namespace qor::cli
