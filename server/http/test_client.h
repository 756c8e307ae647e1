#pragma once

// Loopback helpers for the engine's tests: a server running on its own thread
// and a raw-socket client that writes exact bytes and parses answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "server/http/http.h"

namespace qor::http::testing {

struct RawResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  std::string_view Get(std::string_view name) const {
    for (const Header& h : headers) {
      if (HeaderNameEquals(h.name, name)) return h.value;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const Header& h : headers) {
      if (HeaderNameEquals(h.name, name)) return true;
    }
    return false;
  }
};

class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer. `head`: the answer to a HEAD request, which carries
  // Content-Length but no body. nullopt on close, time-out or garbage.
  std::optional<RawResponse> Read(bool head = false, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    std::string_view head_text(buf_.data(), end);
    size_t line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    bool bodiless = head || r.status < 200 || r.status == 204 || r.status == 304;
    if (!bodiless && r.Has("Content-Length")) length = std::stoull(std::string(r.Get("Content-Length")));
    while (buf_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Exactly `n` bytes as they arrived, unparsed; what arrived when the time
  // ran out or the peer closed first.
  std::string ReadBytes(size_t n, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.size() < n && Fill(deadline)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server closes the connection within the time (answers
  // still pending are read and dropped).
  bool WaitClosed(int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes with a reset rather than an orderly end of stream.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A server on 127.0.0.1 and a free port, serving on a thread of its own until
// destroyed.
class TestServer {
 public:
  explicit TestServer(Router& router, ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    if (opts.io_threads == 0) opts.io_threads = 2;
    server_ = std::make_unique<Server>(router, opts);
    auto listened = server_->Listen();
    if (!listened) throw std::runtime_error(listened.error());
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
  ~TestServer() {
    server_->Stop();
    thread_.join();
  }
  uint16_t port() const { return server_->Port(); }

  // One request on a fresh connection.
  std::optional<RawResponse> Roundtrip(std::string_view raw, bool head = false) {
    RawConn c(port());
    if (!c.ok() || !c.Send(raw)) return std::nullopt;
    return c.Read(head);
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

inline std::string Get(std::string_view path, std::string_view extra_headers = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace qor::http::testing
