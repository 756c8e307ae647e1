/*
 * Runs LoadConfig on real files in a scratch directory and checks the values and defaults it
 * returns, the identity it writes back, and the messages for files it rejects. Tests write a text,
 * then load it through the fixture. The identity tests load a second time, which shows that the
 * rewritten file still parses and yields the same client.
 */
#include "agent/config/config.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qor::agent {
namespace {

namespace fs = std::filesystem;

// Gives each test a client.yaml path and a fixed machine id, so that client ids do not depend on
// the host running the tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("qor-agent-config-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "client.yaml").string();
    machine_id_ = (dir_ / "machine-id").string();
    std::ofstream(machine_id_) << "0123456789abcdef0123456789abcdef\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string read() {
    std::stringstream s;
    s << std::ifstream(path_).rdbuf();
    return s.str();
  }
  Result<Config> load() { return LoadConfig(path_, {machine_id_}); }

  fs::path dir_;
  std::string path_, machine_id_;
};

// Four-space indents, trailing comments and a slash at the end of the URL let one text exercise
// indent detection, comment keeping and slash trimming.
constexpr const char* kInstalled = R"(# written by install.sh
server:
    url: http://198.18.0.1:33022/
    enroll_key: "k-123"   # from QOR_ENROLL_KEY
client:
    id: ""                # derived once
    name: ""
    token: ""             # generated once
chain_name: QOR
state_dir: /qor/state
log_collector:
    nginx_access_log: ""
)";

TEST_F(ConfigTest, DefaultsAndIdentityWrittenBackOnce) {
  write(kInstalled);
  // Starts out readable by everyone, so the 0600 checked below must come from the load.
  chmod(path_.c_str(), 0644);
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->server_url, "http://198.18.0.1:33022");
  EXPECT_EQ(c->enroll_key, "k-123");
  EXPECT_EQ(c->chain_name, "QOR");
  EXPECT_EQ(c->iptables_backend, "auto");
  EXPECT_EQ(c->nflog_group, 5);
  EXPECT_EQ(c->policy_interval, 10);
  EXPECT_EQ(c->policy_wait, 30);
  EXPECT_EQ(c->queue_max_bytes, 100LL << 20);
  EXPECT_EQ(c->nginx_conf_dir, "/etc/nginx/conf.d");
  EXPECT_EQ(c->nginx_snippet_dir, "/etc/nginx/snippets");
  EXPECT_EQ(c->nginx_reload, "nginx -s reload");
  // "qor-" and 8 digest bytes in hex; the token is 32 random bytes, hence 64 digits.
  EXPECT_EQ(c->client_id.size(), 4u + 16u);
  EXPECT_EQ(c->token.size(), 64u);

  std::string text = read();
  // setNested rebuilds the line with two spaces before the hash, whatever stood there; the
  // untouched enroll_key line keeps its three.
  EXPECT_NE(text.find("    id: \"" + c->client_id + "\"  # derived once"), std::string::npos) << text;
  EXPECT_NE(text.find("    token: \"" + c->token + "\"  # generated once"), std::string::npos) << text;
  EXPECT_NE(text.find("# written by install.sh\n"), std::string::npos);
  EXPECT_NE(text.find("    enroll_key: \"k-123\"   # from QOR_ENROLL_KEY"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Loaded again: the same identity, the file unchanged.
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client_id, c->client_id);
  EXPECT_EQ(again->token, c->token);
  EXPECT_EQ(read(), text);
}

TEST_F(ConfigTest, IdentityAddedWhereKeysOrTheSectionAreMissing) {
  // The section has a child but neither identity key, so both are inserted under its first line at
  // the child's indent of 2.
  write("server:\n  url: https://qor.example\nclient:\n  name: web-1\n");
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->client_name, "web-1");
  auto again = load();
  ASSERT_TRUE(again) << again.error().message << "\n" << read();
  // Tokens are random, so equal ones show that the second load read the stored value.
  EXPECT_EQ(again->token, c->token);

  // Replaces the file along with the identity stored above; the section is now missing too and has
  // to be appended at the end.
  write("server:\n  url: https://qor.example\n");
  auto bare = load();
  ASSERT_TRUE(bare);
  auto reread = load();
  ASSERT_TRUE(reread) << read();
  EXPECT_EQ(reread->client_id, bare->client_id) << "the id comes from the machine id";
}

TEST_F(ConfigTest, ErrorsNameTheFileAndTheKey) {
  struct Case {
    std::string text;
    // Text the message must contain: a key or section name, except in the last two cases, which
    // fail before any key is read.
    std::string key;
  };
  // Numbers such as 61, -1 and 0 sit one step outside their range. All of these texts fail before
  // the identity step, so nothing is written back.
  const Case cases[] = {
      {"client:\n  id: x\n", "server.url"},
      {"server:\n  url: ftp://x\n", "server.url"},
      {"server: [1, 2]\n", "server"},
      {"server:\n  url: http://x\nchain_name: INPUT\n", "chain_name"},
      {"server:\n  url: http://x\nchain_name: a-very-long-chain-name-beyond-28\n", "chain_name"},
      {"server:\n  url: http://x\nchain_name: \"Q R\"\n", "chain_name"},
      {"server:\n  url: http://x\niptables_backend: nftables\n", "iptables_backend"},
      {"server:\n  url: http://x\n  policy_wait: 61\n", "server.policy_wait"},
      {"server:\n  url: http://x\n  policy_wait: -1\n", "server.policy_wait"},
      {"server:\n  url: http://x\n  policy_interval: 0\n", "server.policy_interval"},
      {"server:\n  url: http://x\nlog_collector:\n  nflog_group: five\n", "log_collector.nflog_group"},
      {"server:\n  url: http://x\nlog_collector:\n  nflog_group: 70000\n", "log_collector.nflog_group"},
      {"server:\n  url: http://x\nlog_collector:\n  queue_max_mb: 0\n", "log_collector.queue_max_mb"},
      {"server:\n  url: http://x\nstate_dir: relative/state\n", "state_dir"},
      {"server:\n  url: http://x\nnginx:\n  reload: {a: 1}\n", "nginx.reload"},
      {"server:\n  url: http://x\nupdate_url: update.example\n", "update_url"},
      {"server:\n  url: [http://x\n", "YAML"},
      {"- a\n- b\n", "顶层"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto r = load();
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(path_), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.key), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << "one line: " << r.error().message;
  }
  // A file that cannot be opened has no key to name, so only the path is expected.
  fs::remove(path_);
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(path_), std::string::npos);
}

// A chain name is taken only when everything named after it fits the host's
// limits: "<chain>_block_new" is the longest, within ipset's 31 bytes.
TEST_F(ConfigTest, ChainNameTakenOnlyWhenItsSetNamesFit) {
  // 21 characters is the longest accepted name: with the 10 of "_block_new" it comes to exactly
  // 31.
  for (const std::string& fits : {std::string(21, 'Q'), std::string("fw_1-a")}) {
    write("server:\n  url: http://x\nchain_name: " + fits + "\n");
    auto c = load();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->chain_name, fits);
    EXPECT_LE((c->chain_name + "_block_new").size(), 31u);
  }
  // 22 characters would make 32, one too many.
  for (const std::string& tooLong : {std::string(22, 'Q'), std::string(28, 'Q')}) {
    write("server:\n  url: http://x\nchain_name: " + tooLong + "\n");
    auto c = load();
    ASSERT_FALSE(c) << tooLong;
    // The message has to repeat the rejected name and state the limit, so that the operator can
    // correct it.
    EXPECT_NE(c.error().message.find("chain_name 无效: " + tooLong), std::string::npos) << c.error().message;
    EXPECT_NE(c.error().message.find("最长 21 个字符"), std::string::npos) << c.error().message;
  }
}

}  // namespace
}  // namespace qor::agent
