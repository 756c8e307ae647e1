// End to end: release folders made by scripts/release.sh, published by a
// fake update server on 127.0.0.1, installed by their install.sh into a
// scratch host and updated by the installed qor.
//
// Each release builds the tool anew with its version and build (only the
// version source recompiles after the first), in a build folder of its own;
// the server program is the one already built, which carries no version.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "pkg/qorcli/qortest/fake_http.h"
#include "pkg/qorcli/qortest/host.h"

#ifndef QOR_SOURCE_DIR
// The default is the current directory, so without the define the test has to be started from the
// top of the source tree for scripts/release.sh to be found.
#define QOR_SOURCE_DIR "."
#endif
#ifndef QOR_SERVER_BIN
// Make passes this value on unchanged as release.sh's --server argument.
#define QOR_SERVER_BIN "qor-server"
#endif

namespace {

namespace fs = std::filesystem;
using qor::qortest::FakeHttpServer;
using qor::qortest::Sha256Hex;
using qor::qortest::TestHost;

// Reads the bytes as they are, without newline translation, so that digests match the file on
// disk. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each name is both a file at the top of a release folder and, after a slash, its path on the
// update server. Serve relies on the two being the same.
const char* kFiles[] = {"version.json", "qor-server", "qor-client", "qor", "install.sh"};

// Gives each test its own work folder and update server. Make builds a release folder, Altered can
// derive another from it, Serve publishes one, and Sh and Qor then run install.sh or the installed
// tool against it. Serve reads the files at the moment of the call, so the folder must be finished
// by then.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string has to be writable, and work
    // may only be set from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qor-release-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work = tmpl;
    // A stand-in agent program: the releases package it as they would the
    // built one.
    std::ofstream(work / "agent") << "#!/bin/sh\n# qor-client stand-in\nexit 0\n";
    // A file made by ofstream has no execute bits. The temporary stream above is closed at the end
    // of its statement, so the content is already on disk here.
    fs::permissions(work / "agent", fs::perms(0755));
  }
  // The error_code overload does not throw, so a file that cannot be removed does not fail the
  // test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  // scripts/release.sh into work/NAME; false when it fails.
  bool Make(const std::string& name, const std::string& build) {
    // The version is fixed at 1.0.0, so releases made here differ in their build number, and an
    // update between them must be decided by that alone. Paths are in single quotes for the shell.
    // Both output streams go to NAME.log beside the release folder, where the failure message
    // picks them up.
    const std::string cmd = std::string("'") + QOR_SOURCE_DIR + "/scripts/release.sh' '" + (work / name).string() +
                            "' --version 1.0.0 --build " + build + " --server '" + QOR_SERVER_BIN +
                            "' --client '" + (work / "agent").string() + "' --build-dir '" + (work / "build").string() + "' --url " + http.URL() + " > '" +
                            (work / (name + ".log")).string() + "' 2>&1";
    // std::system returns a wait status, not a plain exit code, but zero still means success.
    // ADD_FAILURE does not stop the test, so callers wrap Make in ASSERT_TRUE.
    int rc = std::system(cmd.c_str());
    if (rc != 0) ADD_FAILURE() << "release.sh failed:\n" << readFile(work / (name + ".log"));
    return rc == 0;
  }
  // Publishing a second release reuses the same paths; the tests depend on the later route
  // replacing the earlier one.
  void Serve(const std::string& name) {
    for (const char* f : kFiles) http.Route(std::string("/") + f, 200, readFile(work / name / f));
  }
  // A program of the scratch host with the fakes first on PATH, then the
  // real tools (curl, bash, coreutils).
  qor::qortest::RunResult Sh(TestHost& host, const std::string& script, std::vector<std::string> env = {}) {
    // env is a copy, so these additions do not reach the caller's list. The fakes come first on
    // PATH so that a plain systemctl finds the recording one.
    env.push_back("PATH=" + host.binDir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("QOR_UPDATE_URL=" + http.URL());
    return host.RunProgram("/bin/bash", {"-c", script}, "", env, 60000);
  }
  // Runs whichever tool is installed in the scratch host at that moment, so an install must have
  // succeeded first, and after an update the new program answers.
  qor::qortest::RunResult Qor(TestHost& host, const std::vector<std::string>& args) {
    return host.RunProgram("/usr/bin/qor", args, "", {"QOR_UPDATE_URL=" + http.URL()}, 60000);
  }
  // The path is one inside the scratch host; readFile with Sha256Hex gives the matching digest for
  // a file in the work folder.
  std::string Digest(TestHost& host, const std::string& path) { return Sha256Hex(host.Read(path)); }
  // A copy of release `from` with a later build and a server program that
  // differs from the published one; with fixDigest the manifest names the
  // new program's digest, otherwise the old one.
  void Altered(const std::string& from, const std::string& to, const std::string& build, bool fixDigest) {
    // Without options fs::copy creates the target folder and copies the files directly inside the
    // source, which covers the names in kFiles.
    fs::copy(work / from, work / to);
    const std::string oldServer = readFile(work / from / "qor-server");
    std::ofstream(work / to / "qor-server", std::ios::app) << "altered";
    std::string manifest = readFile(work / from / "version.json");
    // The searched text, from the quote before build to the quote that opens its value, is 10
    // characters long, so the replacement starts at the first digit. It overwrites build.size()
    // characters, so the new build must be as long as the old one, as 202701020000 and
    // 202701030000 are with 12 digits each.
    manifest.replace(manifest.find("\"build\": \"") + 10, build.size(), build);
    if (fixDigest) {
      const std::string oldDigest = Sha256Hex(oldServer);
      // The bytes hashed here, the old program plus the appended word, are what the append above
      // left in the copied file.
      manifest.replace(manifest.find(oldDigest), oldDigest.size(), Sha256Hex(oldServer + "altered"));
    }
    std::ofstream(work / to / "version.json", std::ios::trunc) << manifest;
  }

  fs::path work;
  // Lives as long as the test, so the URL given to release.sh stays the one the installed programs
  // are pointed at, whichever release is being served.
  FakeHttpServer http;
};

// One long sequence in which later steps depend on earlier ones: release 1 is installed, several
// refused runs must leave it as it was, release 2 replaces it, and release 3 is refused. The
// config text captured after the first install is the reference for every later comparison of
// server.yaml.
TEST_F(Release, InstallUpdateAndRefuseABadDigest) {
  ASSERT_TRUE(Make("r1", "202701010000"));
  ASSERT_TRUE(Make("r2", "202701020000"));
  const std::string manifest1 = readFile(work / "r1" / "version.json");
  // The comparison is on text, so it pins key order and spacing as well as the digest. Altered
  // searches the manifest with the same spacing.
  EXPECT_NE(manifest1.find(R"("server": {"url": "/qor-server", "sha256": ")" +
                           Sha256Hex(readFile(work / "r1" / "qor-server")) + "\"}"),
            std::string::npos)
      << manifest1;
  // The digest is taken from the file given to release.sh, not from the packaged copy, so it also
  // shows that packaging left the agent's bytes alone.
  EXPECT_NE(manifest1.find(R"("client": {"url": "/qor-client", "sha256": ")" +
                           Sha256Hex(readFile(work / "agent")) + "\"}"),
            std::string::npos)
      << manifest1;

  TestHost host;
  // install.sh runs the real curl and bash, with the fakes still first.
  const std::string path = "PATH='" + host.binDir().string() + ":/usr/bin:/bin'\n";
  // The real programs are called by absolute path, because the fakes' folder is first on PATH and
  // a bare curl would find this script again. exec hands over stdin and the exit status, which
  // bash needs when install.sh is piped into it.
  host.AddProgram("curl", path + "exec /usr/bin/curl \"$@\"\n");
  host.AddProgram("bash", path + "exec /bin/bash \"$@\"\n");

  // Installing release 1 the way an administrator does.
  Serve("r1");
  // The script arrives on bash's stdin and the word after -s becomes its first argument. A
  // pipeline's status is that of its last command, so install.status is what the script returned.
  auto install = Sh(host, "curl -q -fsSL \"$QOR_UPDATE_URL/install.sh\" | bash -s install", {"QOR_NONINTERACTIVE=1"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::smatch m;
  // m holds iterators into install.out, and it is used again below, so the password is copied into
  // a string of its own.
  ASSERT_TRUE(std::regex_search(install.out, m, std::regex("管理员密码: ([A-Za-z0-9]{16})\n"))) << install.out;
  const std::string password = m[1];
  const std::string config = host.Read("/qor/server.yaml");
  EXPECT_NE(config.find("password: \"" + password + "\""), std::string::npos) << config;
  EXPECT_TRUE(std::regex_search(config, std::regex("secret: \"[A-Za-z0-9]{48}\"")));
  // The newline and two spaces in front pin the key's nesting level in the YAML. From here on m
  // refers to config, and the captured key must be the one the installer printed.
  ASSERT_TRUE(std::regex_search(config, m, std::regex("\n  enroll_key: \"([A-Za-z0-9]{32})\"\n"))) << config;
  EXPECT_NE(install.out.find("客户端注册密钥: " + std::string(m[1])), std::string::npos) << install.out;
  // The server runs as its own system user, which owns its configuration
  // and data and nothing else of the installation.
  std::smatch user;
  const std::string passwd = host.Read("/etc/passwd");
  // The account has no login shell and no home. The sub-matches point into passwd, which is why
  // that text is kept in a variable.
  ASSERT_TRUE(std::regex_search(passwd, user, std::regex("\nqor:x:([0-9]+):([0-9]+):[^:]*:/nonexistent:/usr/sbin/nologin\n")))
      << passwd;
  // The account exists in the scratch host's passwd file, so ownership is compared by number; a
  // lookup by name would ask the machine running the test.
  const uid_t uid = std::stoul(user[1]);
  for (const char* owned : {"/qor/server.yaml", "/qor/data"}) {
    struct stat st;
    ASSERT_EQ(::stat(host.Path(owned).c_str(), &st), 0) << owned;
    EXPECT_EQ(st.st_uid, uid) << owned;
  }
  // The owner of a folder can replace the files in it, so a service account owning /qor could swap
  // the programs that root runs.
  for (const char* rootOwned : {"/qor", "/qor/qor-server", "/qor/qor"}) {
    struct stat st;
    ASSERT_EQ(::stat(host.Path(rootOwned).c_str(), &st), 0) << rootOwned;
    EXPECT_EQ(st.st_uid, 0u) << rootOwned;
  }
  // The mask leaves the nine read, write and execute bits. The file holds the password and the
  // secret, so no one but its owner may read it.
  EXPECT_EQ(fs::status(host.Path("/qor/server.yaml")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(host.Read("/etc/qor/install.conf"), "QOR_DIR=/qor\nQOR_ROLE=server\nQOR_ROLES=server\n");
  const std::string unit = host.Read("/etc/systemd/system/qor-server.service");
  // The trailing newline makes each entry match to the end of its line. ReadWritePaths belongs
  // with ProtectSystem=strict, which otherwise makes the file system read-only for the service,
  // its data folder included.
  for (const char* line : {"ExecStart=/qor/qor-server -config /qor/server.yaml\n", "WorkingDirectory=/qor\n",
                           "Restart=on-failure\n", "ReadWritePaths=/qor\n", "ProtectSystem=strict\n", "User=qor\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(Digest(host, "/qor/qor-server"), Sha256Hex(readFile(work / "r1" / "qor-server")));
  EXPECT_EQ(Digest(host, "/usr/bin/qor"), Sha256Hex(readFile(work / "r1" / "qor")));
  // The count must be exactly one, so a second restart during the install would fail here too.
  EXPECT_EQ(host.CallsStartingWith("systemctl restart qor-server").size(), 1u);

  auto status = Qor(host, {"status"});
  // The text is compared whole, so it also shows that no new-version line appears while the server
  // offers the build that is already installed.
  EXPECT_EQ(status.out, "========== QOR 服务状态 ==========\n  版本: 1.0.0 (build 202701010000)\n"
                        "  ✅ [服务端] qor-server   active\n" +
                            std::string(34, '=') + "\n");
  auto info = Qor(host, {"info"});
  EXPECT_NE(info.out.find("  管理地址: http://127.0.0.1:33022/admin/\n  外网地址: http://<你的IP>:33022/admin/\n"
                          "  用户名:   admin\n  配置文件: /qor/server.yaml\n  数据目录: /qor/data\n"),
            std::string::npos)
      << info.out;

  // Reinstalling keeps the configuration and its password.
  auto reinstall = Qor(host, {"reinstall"});
  EXPECT_EQ(reinstall.status, 0) << reinstall.out << reinstall.err;
  // Comparing the whole file covers the secret and the enroll key along with the password.
  EXPECT_EQ(host.Read("/qor/server.yaml"), config);
  EXPECT_EQ(reinstall.out.find("管理员密码"), std::string::npos);

  // install.sh refusals: the agent's words, an installation it was not told
  // to overwrite, and a new server that does not come up (the previous
  // program is put back).
  struct Refusal {
    // word is the argument for install.sh, env is added to the run's environment, and error is the
    // complete stderr expected, not a part of it.
    std::string word;
    std::vector<std::string> env;
    std::string error;
  };
  // The digest is made to match the changed program, so the download passes its check and the last
  // case gets as far as starting the new server.
  Altered("r2", "r2-altered", "202701020000", true);
  Serve("r2-altered");
  const Refusal refusals[] = {
      {"reinstall-client", {"QOR_NONINTERACTIVE=1"}, "❌ 缺少服务端地址: 请设置 QOR_SERVER_URL (例如 http://192.0.2.10:33022)\n"},
      {"install", {"QOR_NONINTERACTIVE=1"}, "❌ 已安装在 /qor；覆盖安装请设置 QOR_OVERWRITE=1 或运行 qor reinstall\n"},
      {"reinstall-server", {}, "❌ 新的 qor-server 未能启动，已恢复原程序 (查看日志: journalctl -u qor-server)\n"},
  };
  // From here the fake reports the server as failed after a restart. It stays that way until it is
  // cleared after the redirect check.
  host.SetState("qor-server.after-restart", "failed\n");
  for (const Refusal& r : refusals) {
    auto run = Sh(host, "curl -q -fsSL \"$QOR_UPDATE_URL/install.sh\" | bash -s " + r.word, r.env);
    EXPECT_EQ(run.status, 1) << r.word;
    EXPECT_EQ(run.err, r.error) << r.word;
    // For the last case release 1's digest is the proof of the rollback, since the published
    // program differs from it.
    EXPECT_EQ(Digest(host, "/qor/qor-server"), Sha256Hex(readFile(work / "r1" / "qor-server"))) << r.word;
    EXPECT_EQ(Digest(host, "/usr/bin/qor"), Sha256Hex(readFile(work / "r1" / "qor"))) << r.word;
    EXPECT_EQ(host.Read("/qor/server.yaml"), config) << r.word;
  }

  // What install.sh runs as root comes over HTTPS or from this machine, and
  // no redirect leaves HTTPS.
  auto plain = Sh(host, "QOR_UPDATE_URL=http://198.18.0.1:8080 bash '" + (work / "r1" / "install.sh").string() +
                            "' reinstall", {"QOR_NONINTERACTIVE=1"});
  // The assignment inside the script text takes precedence over the QOR_UPDATE_URL that Sh put in
  // the environment. The script is run from the release folder, as nothing can be fetched from
  // that address.
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "❌ 拒绝不安全的更新源: http://198.18.0.1:8080 (只允许 HTTPS，或指向本机的 HTTP)\n");
  // Only the server program's route changes; install.sh and the manifest are still those of
  // r2-altered, so the run starts normally and stops at this download.
  http.Route("/qor-server", {302, "", {"Location: http://198.18.0.1/qor-server"}});
  auto redirected = Sh(host, "curl -q -fsSL \"$QOR_UPDATE_URL/install.sh\" | bash -s reinstall", {"QOR_NONINTERACTIVE=1"});
  EXPECT_EQ(redirected.status, 1);
  // Just the end of stderr is pinned, so other messages may come before the script's own.
  EXPECT_TRUE(redirected.err.ends_with("❌ 下载失败: " + http.URL() + "/qor-server\n")) << redirected.err;
  EXPECT_EQ(Digest(host, "/qor/qor-server"), Sha256Hex(readFile(work / "r1" / "qor-server")));
  EXPECT_EQ(host.Read("/qor/server.yaml"), config);
  // Both the scripted answer and the current state are reset; otherwise the restart in the coming
  // update would be reported as failed as well.
  host.ClearState("qor-server.after-restart");
  host.SetState("qor-server.state", "active\n");

  // Release 2 has a later build: found, installed, and the tool reports it.
  Serve("r2");
  // Both releases are 1.0.0, so the later build number alone has to make the update available.
  auto check = Qor(host, {"update", "--check"});
  EXPECT_TRUE(check.out.ends_with("本地: 1.0.0 (build 202701010000)\n远程: 1.0.0 (build 202701020000)\n有可用更新\n"))
      << check.out;
  auto update = Qor(host, {"update"});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_TRUE(update.out.ends_with("✅ 更新完成\n新版本: 1.0.0 (build 202701020000)\n")) << update.out;
  // The answer comes from the program now at /usr/bin/qor, which shows that the tool replaced
  // itself there; the digest below checks the one in /qor.
  EXPECT_EQ(Qor(host, {"version"}).out, "QOR 防火墙管理工具\n  版本: 1.0.0\n  Build: 202701020000\n");
  EXPECT_EQ(Digest(host, "/qor/qor"), Sha256Hex(readFile(work / "r2" / "qor")));

  // A release whose server program does not match its digest: refused by
  // the tool and by install.sh, with nothing changed.
  Altered("r2", "r3", "202701030000", false);
  Serve("r3");
  // These are taken after release 2 went in, so they describe its files. Clearing the calls means
  // that any systemctl call found below was made by the two refused runs.
  const std::string serverBefore = Digest(host, "/qor/qor-server"), toolBefore = Digest(host, "/usr/bin/qor");
  const std::string unitBefore = host.Read("/etc/systemd/system/qor-server.service");
  host.ClearCalls();
  auto refused = Qor(host, {"update"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("更新失败: 服务端: SHA256 不匹配"), std::string::npos) << refused.out;
  // QOR_OVERWRITE=1 rules out the refusal for an existing installation, so the digest is what
  // stops this run.
  auto reinstalled = Sh(host, "curl -q -fsSL \"$QOR_UPDATE_URL/install.sh\" | bash -s reinstall",
                        {"QOR_NONINTERACTIVE=1", "QOR_OVERWRITE=1"});
  EXPECT_EQ(reinstalled.status, 1);
  EXPECT_NE(reinstalled.err.find("server 的 SHA256 不匹配"), std::string::npos) << reinstalled.err;
  // No call at all means the running service was neither stopped nor restarted for a download that
  // was then rejected.
  EXPECT_TRUE(host.CallsStartingWith("systemctl").empty());
  EXPECT_EQ(Digest(host, "/qor/qor-server"), serverBefore);
  EXPECT_EQ(Digest(host, "/usr/bin/qor"), toolBefore);
  EXPECT_EQ(host.Read("/etc/systemd/system/qor-server.service"), unitBefore);
  EXPECT_EQ(host.Read("/qor/server.yaml"), config);
  // A leftover download would carry .new- in its name. The iterator does not descend, so this
  // covers the entries directly in /qor.
  for (const auto& e : fs::directory_iterator(host.Path("/qor")))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

// The agent installed the way the README tells, beside a server, updated
// and removed with everything it leaves on the host.
TEST_F(Release, AgentInstallUpdateAndUninstall) {
  ASSERT_TRUE(Make("r1", "202701010000"));
  Serve("r1");
  TestHost host;
  host.AddProgram("bash", "PATH='" + host.binDir().string() + ":/usr/bin:/bin'\nexec /bin/bash \"$@\"\n");
  const std::string install = "curl -q -fsSL \"$QOR_UPDATE_URL/install.sh\" | bash -s client";

  // The server's address is needed, and must be one.
  for (const auto& [env, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"QOR_NONINTERACTIVE=1"}, "❌ 缺少服务端地址: 请设置 QOR_SERVER_URL (例如 http://192.0.2.10:33022)\n"},
           {{"QOR_SERVER_URL=ftp://198.18.0.1"}, "❌ 服务端地址无效: ftp://198.18.0.1 (例如 http://192.0.2.10:33022)\n"},
           {{"QOR_SERVER_URL=http://198.18.0.1 \"x"}, "❌ 服务端地址无效: http://198.18.0.1 \"x (例如 http://192.0.2.10:33022)\n"},
           {{"QOR_SERVER_URL=http://198.18.0.1", "QOR_ENROLL_KEY=a\"b"},
            "❌ 注册密钥无效: 只能包含字母、数字和 ._~+/=-\n"},
       }) {
    // The URL and the key end up inside double quotes in client.yaml, where a quote in the value
    // would end the string early. A refusal must come before anything is written, which also lets
    // the cases share one host.
    auto refused = Sh(host, install, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, error);
    EXPECT_FALSE(host.Exists("/qor/client.yaml"));
    EXPECT_FALSE(host.Exists("/etc/systemd/system/qor-client.service"));
  }

  auto agent = Sh(host, install,
                  {"QOR_NONINTERACTIVE=1", "QOR_SERVER_URL=http://198.18.0.1:33022/", "QOR_ENROLL_KEY=k-123"});
  ASSERT_EQ(agent.status, 0) << agent.out << agent.err;
  EXPECT_NE(agent.out.find("✅ QOR 客户端已安装并运行: 1.0.0 (build 202701010000)\n"), std::string::npos) << agent.out;
  const std::string yaml = host.Read("/qor/client.yaml");
  // The address was given with a trailing slash and is stored without it. Leading newlines and
  // indentation pin the nesting level of each key, and id and token start out empty.
  for (const std::string& line : std::vector<std::string>{"server:\n    url: \"http://198.18.0.1:33022\"\n    enroll_key: \"k-123\"", "\nclient:\n    id: \"\"",
        "\n    token: \"\"", "\nchain_name: QOR\n", "\nstate_dir: /qor/state\n",
        "\nupdate_url: \"" + http.URL() + "\"\n", "\n    nflog_group: 5\n", "\n    conf_dir: /etc/nginx/conf.d\n",
        "\n    snippet_dir: /etc/nginx/snippets\n", "\n    reload: \"nginx -s reload\"\n", "\ngeo:\n    database: \"\""})
    EXPECT_NE(yaml.find(line), std::string::npos) << line << "\n" << yaml;
  // The file holds the enroll key, hence the same mode as server.yaml.
  EXPECT_EQ(fs::status(host.Path("/qor/client.yaml")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string unit = host.Read("/etc/systemd/system/qor-client.service");
  for (const char* line : {"ExecStart=/qor/qor-client -config /qor/client.yaml\n", "Restart=on-failure\n",
                           "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(unit.find("User="), std::string::npos) << "the agent drives iptables as root";
  EXPECT_EQ(Digest(host, "/qor/qor-client"), Sha256Hex(readFile(work / "agent")));
  EXPECT_EQ(Digest(host, "/usr/bin/qor"), Sha256Hex(readFile(work / "r1" / "qor")));
  // The agent's install brings the tool along but not the server program.
  EXPECT_FALSE(host.Exists("/qor/qor-server"));
  EXPECT_EQ(host.Read("/etc/qor/install.conf"), "QOR_DIR=/qor\nQOR_ROLE=client\nQOR_ROLES=client\n");
  EXPECT_EQ(host.CallsStartingWith("systemctl restart qor-client").size(), 1u);
  EXPECT_NE(Qor(host, {"client"}).out.find("  服务端地址: http://198.18.0.1:33022\n"), std::string::npos);

  // The server beside it; then both are reinstalled, configuration kept.
  auto server = Sh(host, "curl -q -fsSL \"$QOR_UPDATE_URL/install.sh\" | bash -s install", {"QOR_NONINTERACTIVE=1"});
  ASSERT_EQ(server.status, 0) << server.out << server.err;
  // The roles are listed server first although the agent was installed first, and the single-word
  // form becomes both.
  EXPECT_EQ(host.Read("/etc/qor/install.conf"), "QOR_DIR=/qor\nQOR_ROLE=both\nQOR_ROLES=server,client\n");
  host.ClearCalls();
  auto reinstall = Qor(host, {"reinstall"});
  EXPECT_EQ(reinstall.status, 0) << reinstall.out << reinstall.err;
  // One restart for each role, counted from the ClearCalls above.
  EXPECT_EQ(host.CallsStartingWith("systemctl restart").size(), 2u);
  EXPECT_EQ(host.Read("/qor/client.yaml"), yaml);

  // qor update brings the agent along.
  ASSERT_TRUE(Make("r2", "202701020000"));
  Serve("r2");
  auto update = Qor(host, {"update", "client"});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_NE(update.out.find(">>> 更新 客户端\n  下载: " + http.URL() + "/qor-client\n"), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("  ✅ 客户端 已更新并运行\n"), std::string::npos) << update.out;

  // Uninstalled: its unit, chains, sets and nginx files go; the server stays.
  host.Write("/etc/nginx/conf.d/qor.conf", "map $http_user_agent $qor_rule {}\n");
  host.Write("/etc/nginx/snippets/qor-server.conf", "if ($qor_rule) { return 403; }\n");
  // A pidof that succeeds stands for a running nginx, which is what leads to the configuration
  // test and the reload expected below.
  host.AddProgram("pidof", "exit 0\n");
  host.AddProgram("nginx", "exit 0\n");
  host.ClearCalls();
  auto removed = Qor(host, {"uninstall", "client", "-y"});
  EXPECT_EQ(removed.status, 0) << removed.out;
  // The order matters. iptables will not delete a chain that is still referenced or not empty, so
  // the jump goes first, then the rules, then the chain. A set cannot be destroyed while a rule
  // uses it, so the sets follow the chains. nginx is tested before it is reloaded.
  EXPECT_EQ(host.Calls(),
            (std::vector<std::string>{
                "systemctl stop qor-client", "systemctl disable qor-client", "iptables -D INPUT -j QOR",
                "iptables -F QOR", "iptables -X QOR", "iptables -t nat -D PREROUTING -j QOR_NAT",
                "iptables -t nat -F QOR_NAT", "iptables -t nat -X QOR_NAT", "ipset destroy QOR_block",
                "ipset destroy QOR_allow", "ipset destroy QOR_block_new", "ipset destroy QOR_allow_new", "pidof nginx",
                "nginx -t", "nginx -s reload", "systemctl daemon-reload"}));
  // The snippet belongs to the agent in spite of its name, so it goes even though the server stays
  // installed.
  for (const char* gone : {"/etc/systemd/system/qor-client.service", "/etc/nginx/conf.d/qor.conf",
                           "/etc/nginx/snippets/qor-server.conf"})
    EXPECT_FALSE(host.Exists(gone)) << gone;
  EXPECT_TRUE(host.Exists("/qor/qor-server"));
  EXPECT_EQ(host.Read("/etc/qor/install.conf"), "QOR_DIR=/qor\nQOR_ROLE=server\nQOR_ROLES=server\n");
}

}  // namespace
