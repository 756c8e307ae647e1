/*
 * Serves canned HTTP answers to tests from a thread that the constructor starts and the destructor
 * joins. The test fills answers_ through Set and reads hits_ through Hits while that thread uses
 * both, so mu_ guards the two maps. The listening socket is ready before the constructor returns,
 * so a client may connect at once.
 */
#pragma once

// Test support: an update server on 127.0.0.1 of the calling thread's
// network namespace, answering each path with a canned status, extra header
// lines and body (404 for any other path), one connection at a time, and
// counting the requests for each path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qor::agent::apptest {

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the closing null.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// An update server on 127.0.0.1: path -> (status line, extra headers, body).
class FakeUpdateServer {
 public:
  struct Answer {
    std::string status = "200 OK";
    std::string headers;
    std::string body;
  };
  FakeUpdateServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the kernel picks a free one and servers in parallel tests do not
    // collide; getsockname below reads which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread still polls fd_ until it is joined, so the socket is closed last. An idle thread
  // notices stop_ within about 20 ms.
  ~FakeUpdateServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path never requested gets a fresh entry and so counts 0.
    return hits_[path];
  }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // version.json offering the client program at url with that digest.
  void Manifest(const std::string& url, const std::string& digest, const std::string& version = "2.0.0") {
    Set("/version.json", {"200 OK", "", R"({"version":")" + version + R"(","build":"1","client":{"url":")" + url +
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
      // Reads up to the blank line that ends the headers; a request body is not looked at. A
      // client that closes early ends the loop too.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
      }
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      // "GET /version.json HTTP/1.1" has its spaces at 3 and 17, which gives "/version.json". A
      // line without two spaces gives an empty path.
      std::string path = sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      Answer a{"404 Not Found", "", ""};
      {
        std::lock_guard lock(mu_);
        // Counted before the answer is sent, so a client that has its answer already finds it in
        // Hits.
        ++hits_[path];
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
  std::map<std::string, int> hits_;
};

}  // namespace qor::agent::apptest
