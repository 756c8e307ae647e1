/*
 * Checks loading of the two configuration files and the password change against real files on
 * disk. Each test gets a fresh directory from the fixture, writes YAML text into it, calls the
 * library with the path, and judges the returned struct, the parsed document or the raw bytes.
 * Failure cases also check that the file on disk is left as it was.
 */
#include "pkg/qorcli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qor::cli {
namespace {

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qor-config-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // name only after it succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // mode is set and the path returned. Setting the mode explicitly keeps the umask out of the
  // result. An existing file of that name is overwritten.
  std::string write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  }
  // Returns the raw bytes, so comments and quoting can be compared, which a parsed document would
  // lose. A file that can't be opened reads as empty text.
  static std::string read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(ConfigFiles, LoadServerConfig) {
  auto c = LoadServerConfig(write("server.yaml",
                                  "server:\n  host: 0.0.0.0\n  port: 8080\nadmin:\n  username: root\n"
                                  "  password: \"123456\"\ndatabase:\n  path: /d/q.db\nai:\n  key: x\n"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Host, "0.0.0.0");
  EXPECT_EQ(c->Port, 8080);
  EXPECT_EQ(c->AdminUser, "root");
  EXPECT_EQ(c->AdminPassword, "123456");
  EXPECT_EQ(c->DatabasePath, "/d/q.db");

  // A file holding only a comment is valid YAML with no content: loading succeeds and the fields
  // keep their defaults.
  auto empty = LoadServerConfig(write("empty.yaml", "# nothing\n"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Port, 0);
  EXPECT_EQ(empty->AdminUser, "");

  // Three different failures: no file, YAML that doesn't parse, and YAML that parses but whose
  // port is no number.
  EXPECT_FALSE(LoadServerConfig((dir_ / "missing.yaml").string()));
  EXPECT_FALSE(LoadServerConfig(write("bad.yaml", "server: [\n")));
  EXPECT_FALSE(LoadServerConfig(write("port.yaml", "server:\n  port: abc\n")));
}

TEST_F(ConfigFiles, LoadClientConfig) {
  auto c = LoadClientConfig(write("client.yaml", "server:\n  url: http://s:1\nclient:\n  id: a\n  name: b\n  chain_name: Q\n"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->ServerURL, "http://s:1");
  EXPECT_EQ(c->ClientID, "a");
  EXPECT_EQ(c->ClientName, "b");
}

TEST_F(ConfigFiles, PasswordChangeKeepsOtherKeysAndTypes) {
  // The text mixes the forms a rewrite could easily alter: a comment, both quote styles, an
  // explicit tag, a list and a key without a value.
  std::string path = write("server.yaml",
                           "# comment stays\nserver:\n  port: 33022\n  host: \"0.0.0.0\"\n"
                           "admin:\n  username: admin\n  password: old\njwt:\n  secret: '8080'\n  id: !!str 12\n"
                           "list:\n  - a\n  - 2\nnothing:\n",
                           fs::perms(0644));
  ASSERT_TRUE(SaveServerPassword(path, "123456"));
  YAML::Node doc = YAML::LoadFile(path);
  EXPECT_EQ(doc["admin"]["password"].as<std::string>(), "123456");
  // yaml-cpp reports the tag "!" for a quoted scalar and "?" for a plain one, so the tag shows
  // whether the quotes were written.
  EXPECT_EQ(doc["admin"]["password"].Tag(), "!");  // quoted: reads back as text, not a number
  EXPECT_EQ(doc["admin"]["username"].as<std::string>(), "admin");
  EXPECT_EQ(doc["server"]["port"].as<int>(), 33022);
  EXPECT_EQ(doc["jwt"]["secret"].Tag(), "!");
  EXPECT_EQ(doc["jwt"]["id"].Tag(), "tag:yaml.org,2002:str");  // kept as written
  EXPECT_EQ(doc["list"][1].as<int>(), 2);
  EXPECT_TRUE(doc["nothing"].IsNull());
  // Compared with the input, only "password: old" has become "password: \"123456\"".
  EXPECT_EQ(read(path),
            "# comment stays\nserver:\n  port: 33022\n  host: \"0.0.0.0\"\n"
            "admin:\n  username: admin\n  password: \"123456\"\njwt:\n  secret: '8080'\n  id: !!str 12\n"
            "list:\n  - a\n  - 2\nnothing:\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file began as 0644, so 0600 must come from the save. The mask 07777 also covers the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, PasswordChangeReplacesNonMappingAdmin) {
  // In turn: admin as a scalar, admin as a list, no admin key, an empty file and an explicit null
  // document. Each must end with admin as a mapping that holds the password alone.
  for (const char* admin : {"admin: plain\n", "admin:\n  - x\n", "other: 1\n", "", "~\n"}) {
    std::string path = write("server.yaml", admin);
    ASSERT_TRUE(SaveServerPassword(path, "secret1")) << admin;
    YAML::Node doc = YAML::LoadFile(path);
    ASSERT_TRUE(doc["admin"].IsMap()) << admin;
    EXPECT_EQ(doc["admin"].size(), 1u);
    EXPECT_EQ(doc["admin"]["password"].as<std::string>(), "secret1");
  }
}

TEST_F(ConfigFiles, PasswordChangeRefusesBadFilesAndLeavesThem) {
  // A list or a scalar at the top level has no place for an admin key, and the last text doesn't
  // parse. All three must be refused with the bytes unchanged.
  for (const char* text : {"- a\n- b\n", "just text\n", "admin: [\n"}) {
    std::string path = write("server.yaml", text);
    auto r = SaveServerPassword(path, "secret1");
    EXPECT_FALSE(r) << text;
    EXPECT_EQ(read(path), text);
  }
  // A missing file is an error, and the attempt must not create one.
  EXPECT_FALSE(SaveServerPassword((dir_ / "missing.yaml").string(), "secret1"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.yaml"));
}

TEST_F(ConfigFiles, SymbolicLinksAreNotFollowed) {
  // The target itself is a valid configuration, so the refusals below can only come from the link.
  // The final read shows that the password wasn't written through it.
  std::string target = write("real.yaml", "admin:\n  password: a\n");
  fs::create_symlink(target, dir_ / "server.yaml");
  fs::create_symlink(target, dir_ / "client.yaml");
  EXPECT_FALSE(SaveServerPassword((dir_ / "server.yaml").string(), "newpass"));
  EXPECT_FALSE(LoadServerConfig((dir_ / "server.yaml").string()));
  EXPECT_FALSE(LoadClientConfig((dir_ / "client.yaml").string()));
  EXPECT_EQ(read(target), "admin:\n  password: a\n");
}

}  // namespace
}  // namespace qor::cli
