// Information screens, configuration paths and the password change.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "pkg/qorcli/qortest/host.h"

namespace {

using qor::qortest::TestHost;

// Spelled out again instead of shared with the tool, so a changed rule width there fails these
// tests.
const std::string kRule34(34, '=');
// 75 bytes in UTF-8.
const std::string kTwentyFiveChinese = "一二三四五六七八九十一二三四五六七八九十一二三四五";

// Builds the complete expected panel screen, so spacing and line order are checked too. The paths
// are fixed: a test using it must install the server under /qor.
std::string panel(const std::string& ip, int port, const std::string& user, const std::string& state = "active") {
  return "========== QOR 面板信息 ==========\n"
         "  管理地址: http://" + ip + ":" + std::to_string(port) + "/admin/\n"
         "  外网地址: http://<你的IP>:" + std::to_string(port) + "/admin/\n"
         "  用户名:   " + user + "\n"
         "  配置文件: /qor/server.yaml\n"
         "  数据目录: /qor/data\n"
         "  服务状态: " + state + "\n" + kRule34 + "\n";
}

// The expected client screen for a host set up by AddClient() with no arguments; its address, ID
// and name have to match what that call writes.
const std::string kAgent =
    "========== QOR 客户端信息 ==========\n"
    "  服务端地址: http://10.0.0.1:33022\n"
    "  客户端 ID:  c-1\n"
    "  客户端名称: web-1\n"
    "  配置文件:   /qor/client.yaml\n"
    "  服务状态:   active\n" + std::string(36, '=') + "\n";

TEST(Info, PanelScreen) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* hostname;  // nullptr: hostname -I fails
    std::string want;
  };
  const Case cases[] = {
      {"port and address", "server:\n  port: 8443\nadmin:\n  username: root\n  password: secret\n",
       "192.168.1.5 10.0.0.2 \n", panel("192.168.1.5", 8443, "root")},
      {"no port, hostname fails", "admin:\n  username: admin\n", nullptr, panel("127.0.0.1", 33022, "admin")},
      {"port 0, hostname prints nothing", "server:\n  port: 0\n", "  \n", panel("127.0.0.1", 33022, "")},
  };
  for (const Case& c : cases) {
    // A new host for each case, so a hostname set by one case cannot reach the next, which relies
    // on its absence.
    TestHost host;
    host.AddServer("/qor", c.yaml);
    if (c.hostname) host.SetState("hostname", c.hostname);
    auto r = host.Run({"server", "info"});
    EXPECT_EQ(r.out, c.want) << c.name;
    // The first case stores this password; the screen must not show it.
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
  }
}

TEST(Info, UnreadableConfiguration) {
  TestHost host;
  // The list is never closed, so the YAML does not parse. The missing file further down gives the
  // same message, not "no server found": detection still succeeds without server.yaml.
  host.AddServer("/qor", "server: [\n");
  EXPECT_EQ(host.Run({"server", "info"}).out, "无法读取配置: /qor/server.yaml\n");
  host.Remove("/qor/server.yaml");
  EXPECT_EQ(host.Run({"server", "panel"}).out, "无法读取配置: /qor/server.yaml\n");
  host.AddClient();
  host.Remove("/qor/client.yaml");
  // `client` with no further word goes straight to the information screen, while `server` alone
  // opens a menu.
  EXPECT_EQ(host.Run({"client"}).out, "无法读取配置: /qor/client.yaml\n");
}

// One host grows from nothing to a client and then to both roles, so the order of the steps
// matters.
TEST(Info, AllRoles) {
  TestHost host;
  EXPECT_EQ(host.Run({"info"}).out, "未检测到 QOR 安装\n");
  host.AddClient();
  EXPECT_EQ(host.Run({"info"}).out, kAgent);
  host.AddServer();
  host.SetState("hostname", "10.1.1.1\n");
  EXPECT_EQ(host.Run({"panel"}).out, panel("10.1.1.1", 33022, "admin") + "\n" + kAgent);
  // As a command word, 4 prints the information screens, whereas the answer 4 in the server menu
  // changes the password. The two numberings are separate.
  EXPECT_EQ(host.Run({"4"}).out, panel("10.1.1.1", 33022, "admin") + "\n" + kAgent);
}

TEST(Config, PathsOfEachRole) {
  TestHost host;
  host.AddServer();
  host.AddClient();
  EXPECT_EQ(host.Run({"11"}).out,
            "========== QOR 配置文件 ==========\n  服务端: /qor/server.yaml\n  客户端: /qor/client.yaml\n"
            "  安装目录: /qor\n  安装记录: /etc/qor/install.conf\n  当前角色: 服务端+客户端\n" + kRule34 + "\n");
  EXPECT_EQ(host.Run({"server", "config"}).out, "========== QOR 服务端配置 ==========\n  /qor/server.yaml\n" + kRule34 + "\n");
  EXPECT_EQ(host.Run({"client", "11"}).out, "========== QOR 客户端配置 ==========\n  /qor/client.yaml\n" + kRule34 + "\n");
}

// Starts each test with a server whose password is "old", so an unchanged file can be told from a
// saved one. stored() parses the file again, which makes its result independent of how the value
// is quoted.
class Password : public ::testing::Test {
 protected:
  void SetUp() override { host.AddServer("/qor", "server:\n  port: 8080\nadmin:\n  username: admin\n  password: old\n"); }
  std::string stored() { return YAML::Load(host.Read("/qor/server.yaml"))["admin"]["password"].as<std::string>(); }
  TestHost host;
};

TEST_F(Password, ChangedTrimmedAndOwnerOnly) {
  // The blanks around the two answers differ on purpose: both trim to "new-pass", so they match
  // and the trimmed form is stored.
  auto r = host.Run({"password"}, "  new-pass  \n  new-pass\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "修改管理员密码 (配置文件)\n✅ 密码已更新到配置文件\n"
            "⚠️  如已初始化数据库，请同时在管理后台修改或删除数据库后重启\n");
  // Prompts go to standard error, which keeps standard output to the messages alone. Neither
  // answer is echoed.
  EXPECT_EQ(r.err, "请输入新密码: \n请再次输入: \n");
  EXPECT_EQ(stored(), "new-pass");
  YAML::Node doc = YAML::Load(host.Read("/qor/server.yaml"));
  EXPECT_EQ(doc["server"]["port"].as<int>(), 8080);
  EXPECT_EQ(doc["admin"]["username"].as<std::string>(), "admin");
  struct stat st;
  ASSERT_EQ(::stat(host.Path("/qor/server.yaml").c_str(), &st), 0);
  // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of them may
  // be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(host.Calls().empty());  // the server is neither restarted nor asked
}

TEST_F(Password, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string want;  // the line after the title
  };
  // Length is measured after trimming: "  abc  " has seven bytes but counts as three. Inputs
  // refused for their length need no second line, since the check precedes the confirmation. A
  // confirmation that cannot be read counts as empty and so differs from the first answer.
  const Case cases[] = {
      {"five letters", {"password"}, "abcde\nabcde\n", "密码至少6位\n"},
      {"blanks do not count", {"5"}, "  abc  \n", "密码至少6位\n"},
      {"end of input", {"server", "password"}, "", "密码至少6位\n"},
      {"mismatch", {"server", "5"}, "abcdef\nabcdeg\n", "两次密码不一致\n"},
      {"confirmation missing", {"password"}, "abcdef\n", "两次密码不一致\n"},
      // bcrypt reads 72 bytes: the server would refuse a longer password when
      // it creates the administrator.
      {"73 bytes", {"password"}, std::string(73, 'p') + "\n", "密码最长72字节（中文每字3字节）\n"},
      {"25 Chinese characters", {"password"}, kTwentyFiveChinese + "\n", "密码最长72字节（中文每字3字节）\n"},
  };
  for (const Case& c : cases) {
    auto r = host.Run(c.args, c.input);
    // Comparing the whole output also proves that no success line follows the refusal.
    EXPECT_EQ(r.out, "修改管理员密码 (配置文件)\n" + c.want) << c.name;
    EXPECT_EQ(stored(), "old") << c.name;
  }
}

// The upper limit itself passes; the 73-byte case in Refusals is its other side.
TEST_F(Password, SeventyTwoBytesAreAccepted) {
  const std::string longest(72, 'p');
  auto r = host.Run({"password"}, longest + "\n" + longest + "\n");
  EXPECT_NE(r.out.find("✅ 密码已更新到配置文件"), std::string::npos) << r.out;
  EXPECT_EQ(stored(), longest);
}

// Only the password's line changes: comments, order and the other values
// stay as the administrator wrote them; the owner (the server's user) too.
TEST_F(Password, KeepsTheRestOfTheFile) {
  // The comments, the key order and the quoted old value are there to be lost if the file were
  // written out anew from parsed data.
  const std::string head = "# QOR 服务端\nserver:\n  port: 8080   # 控制台端口\nadmin:\n  username: admin\n";
  const std::string tail = "ai:\n  api_key: \"\"\n# end\n";
  host.Write("/qor/server.yaml", head + "  password: \"old\"   # 初始密码\n" + tail, 0600);
  // Giving a file to another user needs root, so the test stops here without it. The change must
  // come before the run, because the owner after saving is what is checked.
  ASSERT_EQ(::chown(host.Path("/qor/server.yaml").c_str(), 65534, 65534), 0);
  host.Run({"password"}, "123456\n123456\n");
  EXPECT_EQ(host.Read("/qor/server.yaml"), head + "  password: \"123456\"   # 初始密码\n" + tail);
  struct stat st;
  ASSERT_EQ(::stat(host.Path("/qor/server.yaml").c_str(), &st), 0);
  // A replacement file created by root would belong to uid 0 unless the owner were carried over.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The tool runs as root: a link in place of the file is not followed.
TEST_F(Password, SymbolicLinkRefused) {
  host.Write("/srv/elsewhere.yaml", "admin:\n  password: kept\n");
  host.Remove("/qor/server.yaml");
  std::filesystem::create_symlink("/srv/elsewhere.yaml", host.Path("/qor/server.yaml"));
  auto r = host.Run({"password"}, "abcdef\nabcdef\n");
  // The refusal comes while reading, before anything is written; only the start of the message is
  // compared.
  EXPECT_TRUE(r.out.starts_with("修改管理员密码 (配置文件)\n保存失败: 读取 /qor/server.yaml 失败: 是符号链接，拒绝打开"))
      << r.out;
  EXPECT_EQ(host.Read("/srv/elsewhere.yaml"), "admin:\n  password: kept\n");
}

// Two characters of three bytes each make exactly the minimum of six.
TEST_F(Password, SixBytesOfChineseAreEnough) {
  auto r = host.Run({"password"}, "密码\n密码\n");
  EXPECT_NE(r.out.find("✅ 密码已更新到配置文件"), std::string::npos) << r.out;
  EXPECT_EQ(stored(), "密码");
}

// A plain value under admin cannot hold a password key, so a mapping replaces it: "root" is gone
// and password is the single entry.
TEST_F(Password, ScalarAdminBecomesMapping) {
  host.Write("/qor/server.yaml", "admin: root\nserver:\n  port: 1\n");
  host.Run({"password"}, "123456\n123456\n");
  YAML::Node doc = YAML::Load(host.Read("/qor/server.yaml"));
  ASSERT_TRUE(doc["admin"].IsMap());
  EXPECT_EQ(doc["admin"].size(), 1u);
  EXPECT_EQ(doc["admin"]["password"].as<std::string>(), "123456");
  // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". Without quotes, 123456 could be
  // read as a number.
  EXPECT_EQ(doc["admin"]["password"].Tag(), "!");  // stays text when read back
}

TEST_F(Password, SaveFailuresAndMissingServer) {
  // A list at the top level has no place for an admin key, so saving fails and the file must keep
  // its text.
  host.Write("/qor/server.yaml", "- not\n- a mapping\n");
  auto r = host.Run({"password"}, "abcdef\nabcdef\n");
  EXPECT_TRUE(r.out.starts_with("修改管理员密码 (配置文件)\n保存失败: ")) << r.out;
  EXPECT_EQ(host.Read("/qor/server.yaml"), "- not\n- a mapping\n");

  TestHost bare;
  auto none = bare.Run({"password"}, "abcdef\nabcdef\n");
  EXPECT_EQ(none.out, "未检测到 QOR 服务端\n");
  // Empty standard error shows that the missing server is noticed before the first password
  // prompt.
  EXPECT_EQ(none.err, "");
}

}  // namespace
