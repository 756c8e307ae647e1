#pragma once

// The block page server: the port that listed visitors' web traffic is
// redirected to. Every request is answered with the configured page, status
// 403 (HTML mode), or with a 302 to the configured URL (redirect mode), over
// HTTP/1.1 keep-alive. One thread per core serves it, each with epoll and its
// own listening socket on the port (SO_REUSEPORT), so that the kernel spreads
// new connections among them; a thread with no connection sleeps until one
// comes. The number of connections (of all threads together), the size of a
// request head and the time a connection may stay idle or take to send a head
// are bounded. Start, Reconfigure and Stop may be called from any one
// controlling thread; the page changes between two requests, never within
// one. Whether the page is enabled, and which traffic reaches the port, is
// the caller's affair.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/policy.h"

namespace qor::agent {

struct BlockPageLimits {
  std::string bind_address = "0.0.0.0";        // IPv4; the nat redirect reaches any local address
  size_t threads = 0;                          // serving threads; 0: one per core available, at most 8
  size_t max_connections = 512;                // of all threads; accepted beyond this: closed at once
  size_t max_head_bytes = 8192;                // request line and headers; larger: 431 and closed
  std::chrono::milliseconds timeout{15000};    // to send a head, or to read an answer; also the keep-alive idle time
};

class BlockPageServer {
 public:
  explicit BlockPageServer(BlockPageLimits limits = {});
  ~BlockPageServer();  // Stop()
  BlockPageServer(const BlockPageServer&) = delete;
  BlockPageServer& operator=(const BlockPageServer&) = delete;

  // Serves the page on page.listen_port (0: any free port at start, the
  // current one later; see port()), or, once running, does what Reconfigure
  // does. The value is a notice for the
  // administrator, empty when the page is served as configured: a redirect
  // URL that is empty or holds control characters (it could split the
  // answer's head) is refused, and the HTML page served in its place. Fails
  // when the port cannot be bound; the server then keeps its previous state.
  Result<std::string> Start(const BlockPage& page);

  // Serves the new page from the next request on; a new port is bound (by
  // every thread) before the old one is let go, and connections already
  // open stay.
  Result<std::string> Reconfigure(const BlockPage& page);

  // Closes the port and every connection and ends the threads. Idempotent.
  void Stop();

  bool running() const;
  int port() const;  // the bound port; 0 when not running

 private:
  struct Loop;  // one serving thread
  BlockPageLimits limits_;
  std::vector<std::unique_ptr<Loop>> loops_;
  int port_ = 0;
  // Connections open in all threads, against limits_.max_connections.
  std::atomic<size_t> open_{0};
};

}  // namespace qor::agent
