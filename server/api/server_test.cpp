// The server as a whole: start-up, console routes, fallback and CORS, driven
// over loopback against the real program.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "server/testutil/testutil.h"

namespace qor {
namespace {

using testutil::ServerProcess;
namespace fs = std::filesystem;

const std::regex kDatePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* ServerTest::server_ = nullptr;

// Waits until the server's standard output shows `text` (the log goes out
// in the background within a fraction of a second).
bool StdoutShows(const ServerProcess& server, const std::string& text) {
  for (int i = 0; i < 250; ++i) {
    if (server.Stdout().find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// Asks for `path` and waits for its request line: whatever the server
// wrote to its standard output before the request is out by then.
bool Probe(const ServerProcess& server, const std::string& path) {
  server.Get(path);
  return StdoutShows(server, path);
}

std::string ReadIndex() {
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "web/dist/index.html", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServerTest, ConsoleRoutes) {
  const std::string index = ReadIndex();
  struct Case {
    std::string method, path;
  } index_cases[] = {{"GET", "/admin"},        {"GET", "/admin/"},       {"GET", "/admin/clients"},
                     {"GET", "/admin/assets"}, {"POST", "/admin"},        {"DELETE", "/admin/logs/x"}};
  for (const auto& c : index_cases) {
    auto res = server_->Send(c.method, c.path);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(res.body, index) << c.method << " " << c.path;
    EXPECT_EQ(res.Header("cache-control"), "no-cache") << c.path;
    EXPECT_EQ(res.Header("content-type"), "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(res.Header("content-security-policy"), "frame-ancestors 'none'") << c.path;
    EXPECT_EQ(res.Header("x-content-type-options"), "nosniff") << c.path;
  }

  auto root = server_->Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("location"), "/admin/");

  // The index page alone names the content-hashed script and stylesheet.
  struct Asset {
    std::regex pattern;
    std::string type;
  } assets[] = {
      {std::regex(R"re(<script type="module" crossorigin src="/admin/assets/(index-[\w-]+\.js)")re"),
       "text/javascript; charset=utf-8"},
      {std::regex(R"re(<link rel="stylesheet" crossorigin href="/admin/assets/(index-[\w-]+\.css)")re"),
       "text/css; charset=utf-8"},
  };
  auto listing = server_->Get("/admin/assets/");
  EXPECT_EQ(listing.status, 200);
  for (const auto& a : assets) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(index, m, a.pattern)) << index;
    auto res = server_->Get("/admin/assets/" + m[1].str());
    EXPECT_EQ(res.status, 200) << m[1];
    EXPECT_EQ(res.Header("content-type"), a.type);
    EXPECT_EQ(res.Header("content-security-policy"), "frame-ancestors 'none'") << m[1];
    EXPECT_EQ(res.Header("x-content-type-options"), "nosniff") << m[1];
    EXPECT_FALSE(res.Header("etag").empty());
    EXPECT_NE(listing.body.find(m[1].str()), std::string::npos) << m[1];
  }
}

TEST_F(ServerTest, UnknownPathsAnswerNotFoundWithoutTokenCheck) {
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/admin/assets/missing.js"},
               {"GET", "/api/admin/clients/"},
               {"DELETE", "/api/admin/dashboard"},
               {"GET", "/api/admin/no-such-route"},
               {"GET", "/admin/assets/../index.html"},
               {"GET", "/nothing"}};
  for (const auto& c : cases) {
    auto res = server_->Send(c.method, c.path);
    EXPECT_EQ(res.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(res.body, R"({"error":"not found"})") << c.path;
    EXPECT_EQ(res.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.Header("location"), "") << "no redirect for " << c.path;
  }
}

// Each route group takes bodies of its own size: a login little, the console
// and agent control calls up to 1 MiB, log batches up to 16 MiB by default.
TEST_F(ServerTest, BodyLimitsPerRouteGroup) {
  const std::vector<std::string> agent = {"X-Client-ID: a", "X-Client-Token: t"};
  struct Case {
    const char* name;
    std::string method, path;
    size_t bytes;
    long status;
    std::vector<std::string> headers = {};
  } cases[] = {
      {"login", "POST", "/api/auth/login", 64 << 10, 200},
      {"login past its limit", "POST", "/api/auth/login", (64 << 10) + 1, 413},
      {"console call", "PUT", "/api/admin/block-page", 1 << 20, 401},
      {"console call past its limit", "PUT", "/api/admin/block-page", (1 << 20) + 1, 413},
      {"agent control past its limit", "POST", "/api/client/heartbeat", (1 << 20) + 1, 413, agent},
      {"log batch", "POST", "/api/client/logs", 16 << 20, 200, agent},
      {"log batch past its limit", "POST", "/api/client/logs", (16 << 20) + 1, 413, agent},
  };
  for (const auto& c : cases) {
    auto res = server_->Send(c.method, c.path, std::string(c.bytes, ' '), c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
  }
}

TEST_F(ServerTest, CorsHeadersAndPreflight) {
  auto pre = server_->Send("OPTIONS", "/api/admin/rules");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Content-Type,Authorization,X-Client-ID,X-Client-Token");

  auto fallback = server_->Get("/nothing");
  EXPECT_EQ(fallback.Header("access-control-allow-origin"), "*");
  auto guarded = server_->Get("/api/admin/profile");
  EXPECT_EQ(guarded.Header("access-control-allow-origin"), "*");
}

TEST_F(ServerTest, RequestLogLines) {
  EXPECT_TRUE(Probe(*server_, "/admin/request-log-probe")) << server_->Stdout();
}

TEST(ServerStart, StartLinesCarryConfiguredAddress) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::string err = server.Stderr();
  EXPECT_NE(err.find("配置文件: " + server.ConfigPath()), std::string::npos) << err;
  EXPECT_NE(err.find("QOR 服务端启动: http://127.0.0.1:" + std::to_string(server.port()) + "/admin/"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("默认账号: admin"), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(err, kDatePrefix)) << err;
  // The default database path is taken from the working directory.
  if (!testutil::OnPostgres()) {
    EXPECT_TRUE(fs::exists(server.dir() / "data" / "qor.db"));
  }
  // A first start, on an empty database, reports no failed statement.
  ASSERT_TRUE(Probe(server, "/admin/first-start-probe")) << server.Stdout();
  EXPECT_EQ(server.Stdout().find("error"), std::string::npos) << server.Stdout();
}

TEST(ServerStart, Modes) {
  ServerProcess::Options debug_opts;
  debug_opts.mode = "";
  ServerProcess debug(debug_opts);
  ASSERT_TRUE(debug.Start()) << debug.Stderr();
  // The listen address is written after the routes.
  ASSERT_TRUE(StdoutShows(debug, "Listening and serving HTTP on 127.0.0.1:" + std::to_string(debug.port())))
      << debug.Stdout();
  EXPECT_NE(debug.Stdout().find("/api/auth/login"), std::string::npos) << "debug mode lists the routes";

  ServerProcess::Options release_opts;
  release_opts.mode = "release";
  ServerProcess release(release_opts);
  ASSERT_TRUE(release.Start()) << release.Stderr();
  // A listing would be out before the first request is served.
  ASSERT_TRUE(Probe(release, "/admin/release-probe")) << release.Stdout();
  EXPECT_EQ(release.Stdout().find("/api/auth/login"), std::string::npos);
  EXPECT_EQ(release.Stdout().find("Listening"), std::string::npos);

  ServerProcess::Options bad_opts;
  bad_opts.mode = "Release";
  ServerProcess bad(bad_opts);
  EXPECT_NE(bad.RunToExit(), 0);
  EXPECT_NE(bad.Stderr().find("Release"), std::string::npos) << bad.Stderr();
  EXPECT_FALSE(fs::exists(bad.dir() / "data")) << "a rejected mode stops before the database";
}

TEST(ServerStart, FatalFailures) {
  enum Database { kNone, kMade, kFolderOnly };  // what lies in data/ before the start
  struct Case {
    const char* name;
    std::string config;  // empty: a working test configuration
    std::vector<const char*> expected;
    Database before = kNone;
    std::vector<std::string> read_only = {};
  } cases[] = {
      {"no secret", "server:\n  port: 1\n", {"加载配置失败: "}},
      {"bad yaml", "jwt: [\n", {"加载配置失败: "}},
      {"token lifetime past a year", "jwt:\n  secret: x\n  expire_hour: 10000000000000\n",
       {"加载配置失败: ", "jwt.expire_hour"}},
      {"no admin password", "server:\n  host: 127.0.0.1\njwt:\n  secret: x\n", {"数据库初始化失败: "}},
      {"database folder unusable", "jwt:\n  secret: x\nadmin:\n  password: pw\ndatabase:\n  path: /proc/qor/x.db\n",
       {"数据库初始化失败: ", "/proc/qor/x.db"}},
      // SQLite would open these read-only without a word and lose every write.
      {"database file read-only", "", {"数据库初始化失败: ", "./data/qor.db", "Read-only file system"}, kMade,
       {"data/qor.db"}},
      {"database folder read-only", "", {"数据库初始化失败: ", "./data/qor.db", "Read-only file system"}, kMade,
       {"data"}},
      {"new database in a read-only folder", "", {"数据库初始化失败: ", "./data/qor.db"}, kFolderOnly, {"data"}},
      {"unknown database driver", "jwt:\n  secret: x\nadmin:\n  password: pw\ndatabase:\n  driver: oracle\n",
       {"加载配置失败: ", "database.driver"}},
      {"postgres without dsn", "jwt:\n  secret: x\nadmin:\n  password: pw\ndatabase:\n  driver: postgres\n",
       {"加载配置失败: ", "database.dsn"}},
      // The second section would otherwise be ignored without a word.
      {"database given twice",
       "jwt:\n  secret: x\nadmin:\n  password: pw\ndatabase:\n  path: a.db\ndatabase:\n  path: b.db\n",
       {"加载配置失败: ", "line 7, column 1: duplicate key database (first given on line 5)"}},
      // The connection string is named, its password never shown.
      {"postgres unreachable",
       "jwt:\n  secret: x\nadmin:\n  password: pw\ndatabase:\n  driver: postgres\n"
       "  dsn: \"host=127.0.0.1 port=1 user=qor password=s3cret-pw dbname=qor connect_timeout=5\"\n",
       {"数据库初始化失败: ", "host=127.0.0.1 port=1 user=qor password=**** dbname=qor"}},
  };
  for (const auto& c : cases) {
    // The read-only cases are about the SQLite file.
    if (!c.read_only.empty() && testutil::OnPostgres()) continue;
    ServerProcess::Options opts;
    opts.config_text = c.config;
    ServerProcess earlier(opts);
    if (c.before == kMade) {
      ASSERT_TRUE(earlier.Start()) << earlier.Stderr();
      earlier.Stop();
    }
    if (c.before == kFolderOnly) fs::create_directories(earlier.dir() / "data");
    opts.dir = earlier.dir();
    opts.read_only = c.read_only;
    ServerProcess server(opts);
    EXPECT_EQ(server.RunToExit(), 1) << c.name;
    std::string err = server.Stderr();
    for (const char* part : c.expected) EXPECT_NE(err.find(part), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << c.name << ": " << err;
    std::string last_line = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_TRUE(std::regex_search(last_line, kDatePrefix)) << last_line;
  }
}

// A socket listening on a free port of 127.0.0.1, standing for another
// program (so not inherited by the servers started here); closed at
// destruction.
struct OtherListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  OtherListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~OtherListener() { ::close(fd); }
};

TEST(ServerStart, AddressInUse) {
  OtherListener other;
  ServerProcess::Options opts;
  opts.config_text = "server:\n  host: 127.0.0.1\n  port: " + std::to_string(other.port) +
                     "\njwt:\n  secret: x\nadmin:\n  password: pw\n";
  ServerProcess server(opts);
  EXPECT_EQ(server.RunToExit(), 1);
  EXPECT_NE(server.Stderr().find("启动失败: "), std::string::npos) << server.Stderr();
}

// Test programs run side by side may be handed the same free port. Another
// program listening there must never pass for the server under test (whose
// requests would then go elsewhere, or nowhere once that program ends); the
// server starts on another port.
TEST(ServerStart, AnotherProgramOnThePortIsNotTakenForTheServer) {
  OtherListener other;
  ServerProcess::Options opts;
  opts.port = other.port;
  ServerProcess server(opts);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_NE(server.port(), other.port);
  EXPECT_EQ(server.Get("/api/admin/profile").status, 401) << "answered by the server under test";
}

TEST(ServerStart, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* stderr_has;
  } cases[] = {
      {{"-h"}, 0, "-config"},
      {{"-help"}, 0, "配置文件路径"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-config"}, 2, "flag needs an argument"},
      {{"-migrate-from"}, 2, "flag needs an argument: -migrate-from"},
      {{"-migrate-resume"}, 2, "-migrate-resume needs -migrate-from"},
      {{"-migrate-from", "old.db", "-migrate-resume=maybe"}, 2, "invalid boolean value \"maybe\" for -migrate-resume"},
  };
  for (const auto& c : cases) {
    ServerProcess::Options opts;
    opts.args = c.args;
    ServerProcess server(opts);
    EXPECT_EQ(server.RunToExit(), c.exit);
    EXPECT_NE(server.Stderr().find(c.stderr_has), std::string::npos) << server.Stderr();
  }

  // "-config=path" and "--config path" both name the file; positional words are ignored.
  for (auto form : {0, 1}) {
    ServerProcess::Options opts;
    ServerProcess probe;  // only to get a scratch folder with a valid config
    opts.dir = probe.dir();
    opts.args = form == 0 ? std::vector<std::string>{"-config=" + probe.ConfigPath(), "extra"}
                          : std::vector<std::string>{"--config", probe.ConfigPath()};
    ServerProcess server(opts);
    ASSERT_TRUE(server.Start()) << server.Stderr();
  }
}

}  // namespace
}  // namespace qor
