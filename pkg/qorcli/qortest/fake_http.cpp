/*
 * Serves prepared HTTP answers from one background thread. The constructor binds a loopback
 * socket, learns its port and starts serve last, which hands each accepted connection to answer.
 * The test's thread fills routes_ and reads paths_ under mu_, which answer takes as well. The
 * destructor wakes the loop through stopPipe_ and joins the thread before it closes the
 * descriptors the loop polls.
 */
#include "pkg/qorcli/qortest/fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qor::qortest {

FakeHttpServer::FakeHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake HTTP server: cannot listen");
  // The port was left at 0 for bind, so the kernel chose a free one; getsockname has put the real
  // number into addr.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void FakeHttpServer::Route(const std::string& path, FakeRoute route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeHttpServer::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void FakeHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is looked at first, so a connection still waiting at shutdown gets no answer.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void FakeHttpServer::answer(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = request.find(' ');
  size_t sp2 = request.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so two characters from 4 give "/a"; a query
  // string stays part of the path.
  std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
  FakeRoute route{404, "not found", {}};
  {
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    // The route is copied under the lock, so a slow client does not hold up Route or Paths.
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::string response = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Length: " +
                         std::to_string(route.announcedLength >= 0 ? static_cast<size_t>(route.announcedLength) : route.body.size()) + "\r\nConnection: close\r\n";
  for (const std::string& h : route.headers) response += h + "\r\n";
  response += "\r\n" + route.body;
  size_t done = 0;
  while (done < response.size()) {
    ssize_t n = ::write(fd, response.data() + done, response.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace qor::qortest
