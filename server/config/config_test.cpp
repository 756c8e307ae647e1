/*
 * Checks that settings survive the way from YAML text to Config and back, and that bad input is
 * refused, where it matters with a message naming the key. The file tests work on a server.yaml in
 * a folder of their own and look at the Config, the error message or the bytes on disk. The
 * fixture makes that folder before a test, deletes it afterwards and keeps DEEPSEEK_API_KEY unset,
 * because Load falls back on it; a test that wants the variable sets it itself.
 */
#include "server/config/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qor::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test runs that go on side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("qor-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::unsetenv("DEEPSEEK_API_KEY");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("DEEPSEEK_API_KEY");
  }
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "server.yaml").string();
    // The stream is a temporary and closes at the end of this statement, so the text is written
    // out before Load opens the file. A second call replaces the first text.
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(ConfigTest, MinimalFileTakesEveryOtherDefault) {
  auto cfg = Load(Write("jwt:\n  secret: s3cret\nadmin:\n  password: pw123456\n"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg->Server.Port, 33022);
  EXPECT_EQ(cfg->Server.Mode, "release");
  EXPECT_EQ(cfg->Server.LogBodyLimitMB, 16);
  EXPECT_EQ(cfg->Database.Path, "./data/qor.db");
  EXPECT_EQ(cfg->JWT.Secret, "s3cret");
  EXPECT_EQ(cfg->JWT.ExpireHour, 24);
  EXPECT_EQ(cfg->Admin.Username, "admin");
  EXPECT_EQ(cfg->Admin.Password, "pw123456");
  EXPECT_TRUE(cfg->AI.Enabled);
  EXPECT_EQ(cfg->AI.APIKey, "");
  EXPECT_EQ(cfg->AI.BaseURL, kDefaultAIBaseURL);
  EXPECT_EQ(cfg->AI.Model, "deepseek-chat");
  EXPECT_EQ(cfg->Agent.EnrollKey, "") << "registration open";
}

TEST_F(ConfigTest, EmptyValuesAndFixUps) {
  ::setenv("DEEPSEEK_API_KEY", "  env-key \t", 1);
  // Three kinds of nothing: port is null and keeps 33022, mode is an empty string and is stored as
  // such, and the empty model and base_url are replaced by Load. The blank api_key trims to
  // nothing, so the environment value is taken, trimmed as well. Unknown keys, even a list, are
  // passed over.
  auto cfg = Load(Write(
      "server:\n  port:\n  mode: \"\"\n"
      "jwt:\n  secret: x\n"
      "ai:\n  api_key: '   '\n  model: ''\n  base_url: ''\n  unknown: 1\n"
      "extra: [1, 2]\n"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->Server.Port, 33022) << "a key without a value keeps its default";
  EXPECT_EQ(cfg->Server.Mode, "") << "an empty string sets the value empty";
  EXPECT_EQ(cfg->AI.APIKey, "env-key");
  EXPECT_EQ(cfg->AI.Model, "deepseek-chat");
  EXPECT_EQ(cfg->AI.BaseURL, kDefaultAIBaseURL);
}

TEST_F(ConfigTest, KeyInFileWinsOverEnvironmentAndIsTrimmed) {
  ::setenv("DEEPSEEK_API_KEY", "env-key", 1);
  auto cfg = Load(Write("jwt: {secret: x}\nai: {api_key: '  file-key  '}\n"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->AI.APIKey, "file-key");
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    const char* names = "";  // the key the error must name, if any
  } cases[] = {
      {"no secret", "server:\n  port: 8080\n", "jwt.secret"},
      {"empty secret", "jwt:\n  secret: ''\n", "jwt.secret"},
      {"text for port", "server:\n  port: abc\njwt:\n  secret: x\n"},
      {"fraction for port", "server:\n  port: 1.5\njwt:\n  secret: x\n"},
      {"map for host", "server:\n  host: {a: 1}\njwt:\n  secret: x\n"},
      {"section not a map", "server: 5\njwt:\n  secret: x\n"},
      {"bad yaml", "jwt:\n  secret: [x\n"},
      {"bool expected", "ai:\n  enabled: maybe\njwt:\n  secret: x\n"},
      {"token lifetime past a year", "jwt:\n  secret: x\n  expire_hour: 8761\n", "jwt.expire_hour"},
      {"token lifetime past any time", "jwt:\n  secret: x\n  expire_hour: 9223372036854775807\n", "jwt.expire_hour"},
      {"negative token lifetime", "jwt:\n  secret: x\n  expire_hour: -1\n", "jwt.expire_hour"},
      {"no room for log batches", "server:\n  log_body_limit_mb: 0\njwt:\n  secret: x\n", "server.log_body_limit_mb"},
      {"log batches past a GiB", "server:\n  log_body_limit_mb: 1025\njwt:\n  secret: x\n",
       "server.log_body_limit_mb"},
      {"negative audit retention", "audit:\n  keep_days: -1\njwt:\n  secret: x\n", "audit.keep_days"},
      {"audit retention past a century", "audit:\n  keep_days: 36501\njwt:\n  secret: x\n", "audit.keep_days"},
      {"unknown database driver", "database:\n  driver: mysql\njwt:\n  secret: x\n", "database.driver"},
      {"postgres without dsn", "database:\n  driver: postgres\njwt:\n  secret: x\n", "database.dsn"},
      {"two database sections", "database:\n  path: a.db\njwt:\n  secret: x\ndatabase:\n  path: b.db\n",
       "line 5, column 1: duplicate key database (first given on line 1)"},
      {"a key twice in its section", "server:\n  port: 1\n  port: 2\njwt:\n  secret: x\n",
       "line 3, column 3: duplicate key server.port (first given on line 2)"},
      {"twice in a flow mapping", "jwt: {secret: x, secret: y}\n", "duplicate key jwt.secret"},
      {"an unknown key twice", "extra: 1\njwt:\n  secret: x\nextra: 2\n", "duplicate key extra"},
      {"twice inside a list", "extra:\n  - {a: 1, a: 2}\njwt:\n  secret: x\n", "duplicate key extra.a"},
  };
  // Each text replaces the one before it. A case that loads ends the test, since error() may only
  // be read when there is an error; a wrong message lets the other cases run.
  for (const auto& c : cases) {
    auto cfg = Load(Write(c.text));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_NE(cfg.error().message.find(c.names), std::string::npos) << c.name << ": " << cfg.error().message;
  }
  auto same_name = Load(Write("jwt:\n  secret: x\nextra:\n  secret: y\n"));
  ASSERT_TRUE(same_name) << "one name in two sections: " << same_name.error().message;
  // The upper limits themselves are accepted; keep_days is left out and stays at 180.
  auto year = Load(Write("server:\n  log_body_limit_mb: 1024\njwt:\n  secret: x\n  expire_hour: 8760\n"));
  ASSERT_TRUE(year) << year.error().message;
  EXPECT_EQ(year->JWT.ExpireHour, 8760);
  EXPECT_EQ(year->Server.LogBodyLimitMB, 1024);
  EXPECT_EQ(year->Audit.KeepDays, 180);
  // Zero is in range here, unlike for log_body_limit_mb, whose range starts at 1.
  auto forever = Load(Write("audit:\n  keep_days: 0\njwt:\n  secret: x\n"));
  ASSERT_TRUE(forever) << forever.error().message;
  EXPECT_EQ(forever->Audit.KeepDays, 0);
  auto pg = Load(Write("database:\n  driver: postgres\n  dsn: host=127.0.0.1 dbname=qor\njwt:\n  secret: x\n"));
  ASSERT_TRUE(pg) << pg.error().message;
  EXPECT_EQ(pg->Database.Driver, "postgres");
  EXPECT_EQ(pg->Database.DSN, "host=127.0.0.1 dbname=qor");
  auto cfg = Load(Write("server:\n  port: 8080\n"));
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message.find("jwt.secret"), std::string::npos) << cfg.error().message;
}

TEST_F(ConfigTest, MissingFileFailsNamingSecretAndUnreadableFileFailsWithReadError) {
  auto missing = Load((dir_ / "absent.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("jwt.secret"), std::string::npos);

  // Reading a folder as a file fails with something other than ENOENT, so Load returns that error
  // before it reaches the secret check, and the message must not mention jwt.secret.
  fs::create_directories(dir_ / "folder.yaml");
  auto folder = Load((dir_ / "folder.yaml").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message.find("jwt.secret"), std::string::npos) << folder.error().message;
}

TEST_F(ConfigTest, SaveWritesEveryKeyPrivatelyAndLoadsBack) {
  // The old file gets mode 0644 below and holds a comment and an unknown key: Save has to tighten
  // the mode and drop both.
  std::string path = Write("# a comment that Save drops\njwt:\n  secret: x\nunknown: 1\n");
  ::chmod(path.c_str(), 0644);
  Config cfg;
  cfg.Server.Host = "127.0.0.1";
  cfg.Server.Port = 8080;
  cfg.Server.Mode = "";
  // Written plainly, ": " would start a mapping and " #" a comment, so this value has to come out
  // quoted.
  cfg.JWT.Secret = "s: with # specials";
  cfg.Admin.Password = "p@ss word";
  cfg.AI.Enabled = false;
  cfg.AI.APIKey = "sk-123";
  cfg.Agent.EnrollKey = "enrol-key";
  ASSERT_TRUE(Save(path, cfg));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  for (const char* key : {"server:", "    host:", "    port: 8080", "    mode:", "    log_body_limit_mb: 16",
                          "database:", "    driver: sqlite", "    path:", "    dsn:",
                          "jwt:", "    secret:", "    expire_hour: 24", "admin:", "    username: admin",
                          "    password:", "ai:", "    enabled: false", "    api_key: sk-123",
                          "    base_url:", "    model: deepseek-chat", "agent:", "    enroll_key: enrol-key",
                          "audit:", "    keep_days: 180"}) {
    EXPECT_NE(text.str().find(key), std::string::npos) << key << "\n" << text.str();
  }
  EXPECT_EQ(text.str().find("comment"), std::string::npos);
  EXPECT_EQ(text.str().find("unknown"), std::string::npos);

  // Load can serve for the comparison because the secret is not empty and the API key has no outer
  // blanks to trim.
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Server.Host, "127.0.0.1");
  EXPECT_EQ(back->Server.Mode, "");
  EXPECT_EQ(back->JWT.Secret, "s: with # specials");
  EXPECT_EQ(back->Admin.Password, "p@ss word");
  EXPECT_FALSE(back->AI.Enabled);
  EXPECT_EQ(back->AI.APIKey, "sk-123");
  EXPECT_EQ(back->Agent.EnrollKey, "enrol-key");
}

// Whatever a value holds, it reads back the same after a save: a secret that
// changed on the way would end every session at the next start.
TEST_F(ConfigTest, SavedValuesReadBackExactly) {
  // Texts that YAML would take for something else when written plainly (null, true, 123, a list
  // item, a comment), or whose blanks and line breaks it would drop or fold. The "bom" literal is
  // in two pieces because b is a hex digit and would join the escape before it.
  const std::string values[] = {
      "s\r", "\r", "trailing ", "  leading", "\ttab", "a: b", "key:", "'single'", "\"double\"", "# not a comment",
      "x #y", "line\nbreak", "crlf\r\n", "null", "~", "true", "no", "123", "0x1f", "1e3", "", "-", "- item", "? x",
      "[a]", "{a}", "&anchor", "*alias", "!tag", "%dir", "@at", "`tick", "|", "> folded", "\x01\x7f",
      "next\xc2\x85line", "line\xe2\x80\xa8sep", "\xef\xbb\xbf" "bom", "中文 密钥", "\\back\\slash",
  };
  std::string path = (dir_ / "server.yaml").string();
  for (const std::string& v : values) {
    Config cfg;
    cfg.Server.Host = v;
    cfg.Server.Mode = v;
    cfg.Database.Path = v;
    // The prefix keeps the secret from being empty, which Load would refuse.
    cfg.JWT.Secret = "s" + v;
    cfg.Admin.Username = v;
    cfg.Admin.Password = v;
    // Prefixed too, as Load replaces an empty model with its default. The API key takes no part
    // because Load trims it.
    cfg.AI.Model = "m" + v;
    ASSERT_TRUE(Save(path, cfg)) << v;
    auto back = Load(path);
    ASSERT_TRUE(back) << v << ": " << back.error().message;
    EXPECT_EQ(back->Server.Host, v);
    EXPECT_EQ(back->Server.Mode, v);
    EXPECT_EQ(back->Database.Path, v);
    EXPECT_EQ(back->JWT.Secret, "s" + v);
    EXPECT_EQ(back->Admin.Username, v);
    EXPECT_EQ(back->Admin.Password, v);
    EXPECT_EQ(back->AI.Model, "m" + v);
  }
}

// Messages that name the database show its connection string without the
// password, in both of libpq's forms.
TEST(MaskDSN, HidesPasswords) {
  // The second input has blanks around '=' and a quoted value with a blank and an escaped quote
  // inside; a scanner that stopped at either would leave the end of the password visible. Inputs
  // without a password must come out unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"host=db user=qor password=s3cret dbname=qor", "host=db user=qor password=**** dbname=qor"},
      {"password = 's3 c\\'ret' host=db", "password = **** host=db"},
      {"host=db dbname=qor", "host=db dbname=qor"},
      {"postgresql://qor:s3cret@db:5432/qor?sslmode=disable", "postgresql://qor:****@db:5432/qor?sslmode=disable"},
      {"postgres://qor@db/qor?password=s3cret&sslmode=off", "postgres://qor@db/qor?password=****&sslmode=off"},
      {"postgres://db/qor", "postgres://db/qor"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDSN(c.in), c.out) << c.in;
}

TEST_F(ConfigTest, SaveAIChangesOnlyTheAIKeys) {
  const std::string head = "# installed\nserver:\n  port: 8080  # console\njwt:\n  secret: \"s\"\n"
                           "admin:\n  password: \"set-by-qor\"\nagent:\n  enroll_key: \"k\"\n";
  std::string path = Write(head + "ai:\n  enabled: false   # off\n  api_key: old\n");
  Config live;
  // Differs from the "s" in the file, so the checks below show which of the two a save has used.
  live.JWT.Secret = "memory-secret";
  live.AI = AIConfig{true, "sk-new \"q\"", "https://api.example.com", "deepseek-chat"};
  ASSERT_TRUE(SaveAI(path, live));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // enabled and api_key change where they stand, and the comment behind enabled stays; base_url
  // and model were absent and follow at the end of the section.
  EXPECT_EQ(text.str(), head +
                            "ai:\n  enabled: true   # off\n  api_key: \"sk-new \\\"q\\\"\"\n"
                            "  base_url: https://api.example.com\n  model: deepseek-chat\n");
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->AI, live.AI);
  EXPECT_EQ(back->Admin.Password, "set-by-qor");

  // A layout the editor leaves alone is written whole from the file's values.
  path = Write("jwt: {secret: s}\nadmin: {password: p}\nai: {model: x}\n");
  // Only the AI values may come from live: the secret and password read back are the file's own.
  ASSERT_TRUE(SaveAI(path, live));
  back = Load(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->AI, live.AI);
  EXPECT_EQ(back->JWT.Secret, "s");
  EXPECT_EQ(back->Admin.Password, "p");

  // No file any more: the live configuration is written.
  fs::remove(path);
  ASSERT_TRUE(SaveAI(path, live));
  back = Load(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->JWT.Secret, "memory-secret");
}

// Installed, the server's user owns server.yaml but not the folder it is in:
// the file is rewritten in place.
TEST_F(ConfigTest, WriteConfigFileInAFolderTheWriterDoesNotOwn) {
  std::string path = Write("jwt:\n  secret: s\n");
  // Giving a file to another user normally takes root rights; without them the test fails here.
  // The folder stays with the user running the test.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ::chmod(dir_.c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because giving up the user id also gives up the right to change the
    // group. Exit code 2 means the change of ids failed, 1 that the write failed, 0 that it
    // worked. _exit keeps the child from running exit handlers and clean-up that belong to the
    // parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(WriteConfigFile(path, "jwt:\n  secret: t\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only for a child that exited by itself and was not ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "jwt:\n  secret: t\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(ConfigTest, ResolveConfigPath) {
  // A given path comes back as it is, relative and without a look at the disk.
  EXPECT_EQ(ResolveConfigPath("rel/x.yaml", "server.yaml"), "rel/x.yaml");
  // Nothing named like this lies beside the test program.
  EXPECT_EQ(ResolveConfigPath("", "no-such-qor-file.yaml"), "/qor/no-such-qor-file.yaml");
  fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "qor-resolve-probe.yaml";
  std::ofstream(beside) << "jwt: {secret: x}\n";
  EXPECT_EQ(ResolveConfigPath("", "qor-resolve-probe.yaml"), beside.string());
  // The probe lies beside the test program and not in dir_, so TearDown would not remove it.
  fs::remove(beside);
}

}  // namespace
}  // namespace qor::config
