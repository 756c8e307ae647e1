#include "agent/blockpage/blockpage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qor::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A blocking loopback client; every read gives up after 5 s so that a
// missing answer fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { Disconnect(); }

  void Disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool connected() const { return connected_; }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Answer {
    std::string head;
    std::string body;
    int status = 0;
  };

  // One answer: its head, then Content-Length bytes of body (none when
  // head_only). Empty when the server closed first.
  std::optional<Answer> ReadAnswer(bool head_only = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Answer a;
    a.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    size_t length = 0;
    if (const size_t p = a.head.find("Content-Length: "); p != std::string::npos) {
      length = std::stoul(a.head.substr(p + 16));
    }
    if (head_only) length = 0;
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }

  // Waits until at least n bytes have arrived (kept for ReadAnswer).
  bool Receive(size_t n) {
    while (buffer_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  // True when the server closes the connection (end of stream or reset)
  // with nothing more to read.
  bool Closed() {
    char c;
    const ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";

BlockPage HtmlPage(std::string html) {
  BlockPage page;
  page.mode = "html";
  page.html = std::move(html);
  page.listen_port = 0;
  return page;
}

BlockPageLimits Loopback() {
  BlockPageLimits limits;
  limits.bind_address = "127.0.0.1";
  return limits;
}

// A port nothing listens on: bound and let go again.
int FreePort() {
  BlockPageServer probe(Loopback());
  EXPECT_TRUE(probe.Start(HtmlPage("x")));
  const int port = probe.port();
  probe.Stop();
  return port;
}

TEST(BlockPageServerTest, HtmlModeAnswersEveryRequestWithThePageOverKeepAlive) {
  BlockPageServer server(Loopback());
  auto started = server.Start(HtmlPage("<p>拦截</p>"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, "");
  ASSERT_GT(server.port(), 0);

  Client client(server.port());
  ASSERT_TRUE(client.connected());
  // Several requests on one connection, a body passed over, one pipelined
  // pair in a single write, a HEAD without body.
  ASSERT_TRUE(client.Write(kGet));
  ASSERT_TRUE(client.Write("POST /login?x=1 HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello=world"));
  ASSERT_TRUE(client.Write("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\nHost: x\n\n"));
  for (int i = 0; i < 4; ++i) {
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 403);
    EXPECT_THAT(a->head, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(a->head, HasSubstr("Connection: keep-alive\r\n"));
    EXPECT_EQ(a->body, "<p>拦截</p>");
  }
  ASSERT_TRUE(client.Write("HEAD / HTTP/1.1\r\n\r\n"));
  auto head = client.ReadAnswer(true);
  ASSERT_TRUE(head);
  EXPECT_THAT(head->head, HasSubstr(fmt::format("Content-Length: {}\r\n", std::string("<p>拦截</p>").size())));
  ASSERT_TRUE(client.Write(kGet));  // nothing of the HEAD answer's body was sent
  auto after = client.ReadAnswer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<p>拦截</p>");

  // Asked to close: answered, then closed.
  ASSERT_TRUE(client.Write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto last = client.ReadAnswer();
  ASSERT_TRUE(last);
  EXPECT_THAT(last->head, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(client.Closed());

  Client old(server.port());
  ASSERT_TRUE(old.Write("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.ReadAnswer());
  EXPECT_TRUE(old.Closed());

  // An empty page in the policy: a page of our own, not an empty answer.
  ASSERT_TRUE(server.Reconfigure(HtmlPage("")));
  Client empty(server.port());
  ASSERT_TRUE(empty.Write(kGet));
  auto fallback = empty.ReadAnswer();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 403);
  EXPECT_THAT(fallback->body, HasSubstr("403"));
}

TEST(BlockPageServerTest, RedirectModeAndUrlsThatCouldSplitTheHead) {
  BlockPageServer server(Loopback());
  BlockPage page = HtmlPage("<p>page</p>");
  page.mode = "redirect";
  page.url = "https://example.test/blocked?from=qor";
  ASSERT_TRUE(server.Start(page));
  Client client(server.port());
  ASSERT_TRUE(client.Write(kGet));
  auto a = client.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 302);
  EXPECT_THAT(a->head, HasSubstr("\r\nLocation: https://example.test/blocked?from=qor\r\n"));

  for (std::string url : {std::string("https://example.test/\r\nSet-Cookie: a=b"), std::string("https://x/\n\n<b>"),
                          std::string("https://x/\x01"), std::string("https://x/\x7f"), std::string("")}) {
    SCOPED_TRACE(url);
    page.url = url;
    auto notice = server.Reconfigure(page);
    ASSERT_TRUE(notice);
    EXPECT_NE(*notice, "");
    ASSERT_TRUE(client.Write(kGet));
    auto refused = client.ReadAnswer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_THAT(refused->head, Not(HasSubstr("Location")));
    EXPECT_THAT(refused->head, Not(HasSubstr("Set-Cookie")));
    EXPECT_EQ(refused->body, "<p>page</p>");
  }
}

TEST(BlockPageServerTest, ReconfigureChangesThePageAndRebindsThePort) {
  BlockPageServer server(Loopback());
  ASSERT_TRUE(server.Start(HtmlPage("one")));
  const int first = server.port();
  Client kept(first);
  ASSERT_TRUE(kept.Write(kGet));
  ASSERT_EQ(kept.ReadAnswer()->body, "one");

  ASSERT_TRUE(server.Reconfigure(HtmlPage("two")));
  ASSERT_TRUE(kept.Write(kGet));
  EXPECT_EQ(kept.ReadAnswer()->body, "two");

  BlockPage moved = HtmlPage("three");
  moved.listen_port = FreePort();
  ASSERT_TRUE(server.Reconfigure(moved));
  EXPECT_EQ(server.port(), moved.listen_port);
  Client fresh(moved.listen_port);
  ASSERT_TRUE(fresh.Write(kGet));
  EXPECT_EQ(fresh.ReadAnswer()->body, "three");
  EXPECT_FALSE(Client(first).connected());
  ASSERT_TRUE(kept.Write(kGet));  // a connection to the old port stays
  EXPECT_EQ(kept.ReadAnswer()->body, "three");

  // A port that cannot be bound: refused, and everything stays as it was.
  BlockPageServer other(Loopback());
  ASSERT_TRUE(other.Start(HtmlPage("other")));
  BlockPage taken = HtmlPage("four");
  taken.listen_port = other.port();
  auto refused = server.Reconfigure(taken);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr(std::to_string(other.port())));
  EXPECT_EQ(server.port(), moved.listen_port);
  ASSERT_TRUE(fresh.Write(kGet));
  EXPECT_EQ(fresh.ReadAnswer()->body, "three");

  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(Client(moved.listen_port).connected());
  ASSERT_TRUE(server.Start(moved));  // and it starts again
  EXPECT_EQ(server.port(), moved.listen_port);
}

TEST(BlockPageServerTest, BadAndOversizedHeadsAreClosed) {
  BlockPageLimits limits = Loopback();
  limits.max_head_bytes = 1024;
  BlockPageServer server(limits);
  ASSERT_TRUE(server.Start(HtmlPage("page")));

  {
    Client c(server.port());
    ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nX-Long: " + std::string(2000, 'a')));
    auto a = c.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(server.port());  // a whole head, just over the limit
    ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nX-Long: " + std::string(1000, 'a') + "\r\n\r\n"));
    auto a = c.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
    EXPECT_TRUE(c.Closed());
  }
  for (std::string bad :
       {"\x16\x03\x01\x02\x01\r\n\r\n", "GET /\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    Client c(server.port());
    ASSERT_TRUE(c.Write(bad));
    auto a = c.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(server.port());  // a head near the limit, sent a few bytes at a time
    const std::string head = "GET / HTTP/1.1\r\nX-Fill: " + std::string(900, 'b') + "\r\n\r\n";
    for (size_t i = 0; i < head.size(); i += 7) ASSERT_TRUE(c.Write(head.substr(i, 7)));
    auto a = c.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "page");
  }
  {
    Client c(server.port());  // a chunked body: answered, then closed
    ASSERT_TRUE(c.Write("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    auto a = c.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_TRUE(c.Closed());
  }
}

TEST(BlockPageServerTest, SlowAndStuckClientsDoNotHoldUpOthers) {
  BlockPageLimits limits = Loopback();
  limits.timeout = std::chrono::milliseconds(500);
  BlockPageServer server(limits);
  // A page larger than the socket buffers, so that a client that never reads
  // leaves its answer half sent.
  ASSERT_TRUE(server.Start(HtmlPage(std::string(8 << 20, 'x'))));

  Client slow(server.port());
  ASSERT_TRUE(slow.Write("GET / HTTP/1.1\r\nHost: "));
  Client stuck(server.port());
  ASSERT_TRUE(stuck.Write(kGet));

  Client quick(server.port());
  ASSERT_TRUE(quick.Write(kGet));
  auto a = quick.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.size(), size_t{8} << 20);

  // The head that never ends is closed after the timeout (the sweep runs
  // once a second; the client gives up after 5).
  EXPECT_TRUE(slow.Closed());
}

TEST(BlockPageServerTest, AnAnswerHalfSentSurvivesAReconfigure) {
  BlockPageServer server(Loopback());
  ASSERT_TRUE(server.Start(HtmlPage(std::string(8 << 20, 'x'))));
  Client reader(server.port());
  ASSERT_TRUE(reader.Write(kGet));
  ASSERT_TRUE(reader.Receive(1000));  // the answer has begun
  ASSERT_TRUE(server.Reconfigure(HtmlPage("new")));
  auto old = reader.ReadAnswer();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body.size(), size_t{8} << 20);
  EXPECT_EQ(old->body.find_first_not_of('x'), std::string::npos);
  ASSERT_TRUE(reader.Write(kGet));
  auto next = reader.ReadAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "new");
}

TEST(BlockPageServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  BlockPageLimits limits = Loopback();
  limits.max_connections = 2;
  limits.threads = 4;  // the bound holds for all threads together
  BlockPageServer server(limits);
  ASSERT_TRUE(server.Start(HtmlPage("page")));
  Client first(server.port()), second(server.port());
  ASSERT_TRUE(first.Write(kGet));
  ASSERT_TRUE(first.ReadAnswer());
  ASSERT_TRUE(second.Write(kGet));
  ASSERT_TRUE(second.ReadAnswer());
  Client third(server.port());
  EXPECT_TRUE(third.Closed());
  ASSERT_TRUE(first.Write(kGet));
  EXPECT_TRUE(first.ReadAnswer());
  // A connection the client closes frees its place (the server sees the
  // close a moment later).
  ASSERT_TRUE(second.Write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(second.ReadAnswer());
  second.Disconnect();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    Client next(server.port());
    if (next.Write(kGet) && next.ReadAnswer()) return;
  }
  ADD_FAILURE() << "no place freed";
}

// Every thread listens on the one port and takes every change: connections
// spread over the threads all see a new page, and once the port moves no
// thread is left listening on the old one. No other server can share the
// port.
TEST(BlockPageServerTest, EveryThreadServesThePortAndTakesEveryChange) {
  BlockPageLimits limits = Loopback();
  limits.threads = 4;
  BlockPageServer server(limits);
  ASSERT_TRUE(server.Start(HtmlPage("one")));
  const int first = server.port();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Client>(first));
    ASSERT_TRUE(clients.back()->Write(kGet));
    auto a = clients.back()->ReadAnswer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "one");
  }

  ASSERT_TRUE(server.Reconfigure(HtmlPage("two")));
  for (auto& c : clients) {
    ASSERT_TRUE(c->Write(kGet));
    auto a = c->ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "two");
  }

  BlockPageServer intruder(Loopback());
  BlockPage same = HtmlPage("intruder");
  same.listen_port = first;
  EXPECT_FALSE(intruder.Start(same));

  BlockPage moved = HtmlPage("three");
  moved.listen_port = FreePort();
  ASSERT_TRUE(server.Reconfigure(moved));
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(Client(first).connected()) << i;
  for (int i = 0; i < 16; ++i) {
    Client fresh(moved.listen_port);
    ASSERT_TRUE(fresh.Write(kGet)) << i;
    auto a = fresh.ReadAnswer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "three");
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->Write(kGet));
    auto a = c->ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "three");
  }
}

}  // namespace
}  // namespace qor::agent
