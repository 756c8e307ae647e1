#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tool's tests: it answers GET
// requests from a table of routes (unknown paths get 404) and remembers the
// paths asked for. One connection at a time; each answer closes it.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::qortest {

struct FakeRoute {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra "Name: value" lines
  // Content-Length announced when >= 0, instead of the body's size: a
  // larger figure makes a truncated answer.
  long long announcedLength = -1;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void Route(const std::string& path, FakeRoute route);
  void Route(const std::string& path, int status, std::string body) { Route(path, FakeRoute{status, std::move(body), {}}); }
  // http://127.0.0.1:PORT
  std::string URL() const;
  std::vector<std::string> Paths() const;

 private:
  void serve();
  void answer(int fd);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, FakeRoute> routes_;  // guarded by mu_
  std::vector<std::string> paths_;           // guarded by mu_
  std::thread thread_;
};

}  // namespace qor::qortest
