#pragma once

// The block page server: the port that listed visitors' web traffic is
// redirected to. Every request is answered with the configured page, status
// 403 (HTML mode), or with a 302 to the configured URL (redirect mode), over
// HTTP/1.1 keep-alive. One thread serves all connections with epoll; the
// number of connections, the size of a request head and the time a
// connection may stay idle or take to send a head are bounded. Start, Reconfigure
// and Stop may be called from any one controlling thread; the page changes
// between two requests, never within one. Whether the page is enabled, and
// which traffic reaches the port, is the caller's affair.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/base/error.h"
#include "agent/base/policy.h"

namespace qor::agent {

struct BlockPageLimits {
  std::string bind_address = "0.0.0.0";        // IPv4; the nat redirect reaches any local address
  size_t max_connections = 512;                // accepted beyond this: closed at once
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

  // Serves the new page from the next request on; a new port is bound
  // before the old one is let go, and connections already open stay.
  Result<std::string> Reconfigure(const BlockPage& page);

  // Closes the port and every connection and ends the thread. Idempotent.
  void Stop();

  bool running() const;
  int port() const;  // the bound port; 0 when not running

 private:
  struct Loop;
  BlockPageLimits limits_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qor::agent
