#pragma once

// A chat-completions provider on 127.0.0.1 for the AI endpoint tests. It
// serves one connection at a time: reads one request (honouring
// Content-Length), records it, and answers the canned status and body, after
// the canned delay. While it delays it watches the connection, so a test can
// see the server give up on the exchange (the peer closing it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/common/json.h"

namespace qor::testutil {

class FakeChatProvider {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
      return "";
    }
    // The parsed body (null when it isn't JSON).
    Json JSON() const { return ParseJson(body).value_or(Json()); }
    // messages[i].content of the chat request ("" when absent).
    std::string Message(size_t i) const {
      Json j = JSON();
      if (!j.is_object() || !j.contains("messages") || j["messages"].size() <= i) return "";
      return j["messages"][i].value("content", "");
    }
  };

  FakeChatProvider() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeChatProvider() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sets the answer for the following requests and forgets what was recorded.
  void Reset(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
    requests_.clear();
    closedAt_.reset();
    connections_ = 0;
    ++generation_;
  }

  // A status-200 answer whose first choice carries `content`.
  void ReplyWith(const std::string& content) {
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = content;
    Json choice = Json::object();
    choice["message"] = std::move(message);
    Json doc = Json::object();
    doc["choices"] = Json::array({std::move(choice)});
    Reset(200, Dump(doc));
  }

  int Connections() const { return connections_; }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests have been recorded; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  // When the peer closed a connection while its answer was being delayed.
  std::optional<Clock::time_point> WaitForPeerClose(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closedAt_.has_value(); });
    return closedAt_;
  }

 private:
  void serve() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      handle(conn);
      close(conn);
    }
  }

  void handle(int conn) {
    timeval tv{5, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[8192];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, n);
    }
    Request req;
    std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
      req.headers.emplace_back(name, value);
      pos = end;
    }
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < contentLength) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, n);
    }

    int status;
    std::string body;
    Clock::time_point until;
    uint64_t generation;
    {
      std::lock_guard lock(mu_);
      generation = generation_;
      requests_.push_back(req);
      status = status_;
      body = body_;
      until = Clock::now() + delay_;
    }
    cv_.notify_all();

    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        // A new canned answer ends the wait of a request made for the old one.
        if (stop_ || generation_ != generation) return;
      }
      pollfd p{conn, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 20) > 0) {
        char probe;
        if (recv(conn, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
          {
            std::lock_guard lock(mu_);
            closedAt_ = Clock::now();
          }
          cv_.notify_all();
          return;
        }
      }
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int status_ = 200;
  std::string body_ = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
  std::chrono::milliseconds delay_{0};
  uint64_t generation_ = 0;
  std::vector<Request> requests_;
  std::optional<Clock::time_point> closedAt_;
  std::thread thread_;
};

}  // namespace qor::testutil
