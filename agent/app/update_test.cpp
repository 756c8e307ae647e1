#include "agent/app/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace qor::agent {
namespace {

namespace fs = std::filesystem;

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An update server on 127.0.0.1: path -> (status line, extra headers, body).
class FakeUpdates {
 public:
  struct Answer {
    std::string status = "200 OK";
    std::string headers;
    std::string body;
  };
  FakeUpdates() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUpdates() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  void Manifest(const std::string& url, const std::string& digest) {
    Set("/version.json", {"200 OK", "", R"({"version":"2.0.0","build":"1","client":{"url":")" + url +
                                            R"(","sha256":")" + digest + R"("}})"});
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
      }
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::string path = sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      Answer a{"404 Not Found", "", ""};
      {
        std::lock_guard lock(mu_);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      std::string out = "HTTP/1.1 " + a.status + "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n" +
                        a.headers + "Connection: close\r\n\r\n" + a.body;
      (void)!send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-agent-update-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    program_ = (dir_ / "qor-client").string();
    std::ofstream(program_) << "old program";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Result<UpdateOutcome> update(uint64_t max_bytes = 256ull << 20) {
    return ApplyUpdate({updates_.URL(), program_, max_bytes});
  }
  // The program and its backup are as before, and no temporary file is left.
  void expectUnchanged() {
    EXPECT_EQ(readFile(program_), "old program");
    EXPECT_FALSE(fs::exists(program_ + ".bak"));
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename(), "qor-client") << "left behind: " << e.path();
  }

  FakeUpdates updates_;
  fs::path dir_;
  std::string program_;
};

TEST_F(UpdateTest, GoodDigestReplacesTheProgramAndKeepsABackup) {
  updates_.Set("/files/qor-client", {"200 OK", "", "new program"});
  updates_.Manifest("/files/qor-client", sha256Hex("new program"));
  auto r = update();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->replaced);
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(readFile(program_), "new program");
  EXPECT_EQ(readFile(program_ + ".bak"), "old program");
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Published again unchanged: nothing to do.
  auto again = update();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->replaced);
}

TEST_F(UpdateTest, FailuresLeaveTheProgramAlone) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* message;
    uint64_t max_bytes = 256ull << 20;
  };
  const Case cases[] = {
      {"wrong digest",
       [&] {
         updates_.Set("/f", {"200 OK", "", "new program"});
         updates_.Manifest("/f", std::string(64, 'a'));
       },
       "SHA-256"},
      {"missing file",
       [&] { updates_.Manifest("/gone", sha256Hex("x")); }, "HTTP 404"},
      {"no digest",
       [&] { updates_.Manifest("/f", ""); }, "SHA-256"},
      {"no manifest",
       [&] { updates_.Set("/version.json", {"404 Not Found", "", ""}); }, "获取版本信息失败"},
      {"manifest not JSON",
       [&] { updates_.Set("/version.json", {"200 OK", "", "<html>"}); }, "version.json"},
      {"too large",
       [&] {
         updates_.Set("/f", {"200 OK", "", std::string(4096, 'x')});
         updates_.Manifest("/f", sha256Hex(std::string(4096, 'x')));
       },
       "MiB", 1024},
      {"plain HTTP elsewhere",
       [&] { updates_.Manifest("http://198.18.0.1/qor-client", sha256Hex("x")); }, "HTTPS"},
      {"redirect to plain HTTP",
       [&] {
         updates_.Set("/f", {"302 Found", "Location: http://127.0.0.1:1/qor-client\r\n", ""});
         updates_.Manifest("/f", sha256Hex("x"));
       },
       "HTTPS"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto r = update(c.max_bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
    expectUnchanged();
  }
}

TEST(CheckUpdateURL, HttpsOrLoopback) {
  for (const char* ok : {"https://updates.example.com", "http://127.0.0.1:8080", "http://127.1.2.3/x",
                         "http://localhost:1/", "http://[::1]:9/"})
    EXPECT_TRUE(CheckUpdateURL(ok)) << ok;
  for (const char* bad : {"http://updates.example.com", "http://198.18.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd",
                          "http://127.0.0.1.example.com/", "not a url"})
    EXPECT_FALSE(CheckUpdateURL(bad)) << bad;
}

}  // namespace
}  // namespace qor::agent
