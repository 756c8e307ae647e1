#pragma once

// Raw HTTP/1.1 over loopback for the benchmarks that need exact control of
// what is sent and when: connect, send, read one answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace qor::bench {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port with Nagle's delay off; -1 on failure.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one answer with a Content-Length body; returns its status, 0 on
// failure. The body goes to `body` when given.
inline int ReadAnswer(int fd, std::string& buf, int timeout_ms = 10000, std::string* body = nullptr) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      int status = buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
      size_t length = 0;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + length) {
        if (body != nullptr) *body = buf.substr(end + 4, length);
        buf.erase(0, end + 4 + length);
        return status;
      }
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return 0;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace qor::bench
