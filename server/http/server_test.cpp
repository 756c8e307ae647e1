#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>

#include "server/http/http.h"
#include "server/http/test_client.h"

namespace qor::http {
namespace {

using testing::Get;
using testing::RawConn;
using testing::RawResponse;
using testing::TestServer;
using namespace std::chrono_literals;

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 10s, [this] { return open; });
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Outcome of a handler that watches for the client going away.
struct CancelProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // a watching handler runs
  std::optional<bool> seen;

  void Start() {
    std::lock_guard lock(mu);
    started = true;
    cv.notify_all();
  }
  bool AwaitStart() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 8s, [this] { return started; });
  }
  void Report(bool cancelled) {
    std::lock_guard lock(mu);
    seen = cancelled;
    cv.notify_all();
  }
  std::optional<bool> Await() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 8s, [this] { return seen.has_value(); });
    return seen;
  }
  void Reset() {
    std::lock_guard lock(mu);
    started = false;
    seen.reset();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.GET("/hello", [](Context& c) { c.res.Send(200, "text/plain; charset=utf-8", "hello"); });
    router_.HEAD("/hello", [](Context& c) { c.res.Send(200, "text/plain; charset=utf-8", "hello"); });
    router_.GET("/empty", [](Context& c) { c.res.status = 200; });
    router_.GET("/nocontent", [](Context& c) { c.res.Send(204, "", "ignored"); });
    router_.POST("/echo", [](Context& c) {
      c.res.SetHeader("X-Method", c.req.method);
      c.res.body = c.req.body;
    });
    router_.POST("/big", [](Context& c) { c.res.body = c.req.body; });
    router_.BodyLimit("POST", "/big", 4096);
    router_.GET("/info", [](Context& c) {
      c.res.SetHeader("X-Remote", c.req.remote_addr);
      c.res.SetHeader("X-Path", c.req.path);
      c.res.body = c.req.Query("q").value_or("<none>");
    });
    // Earlier numbers take longer, so answers in request order prove the
    // engine serialises them rather than the handlers finishing in order.
    router_.GET("/seq/:n", [](Context& c) {
      int n = std::stoi(std::string(c.Param("n")));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 50 - 10 * n)));
      c.res.body = "seq" + std::to_string(n);
    });
    router_.GET("/shared", [this](Context& c) {
      c.res.SetHeader("Content-Type", "application/json");
      c.res.shared_body = big_;
    });
    router_.GET("/throw", [](Context& c) {
      c.res.SetHeader("X-Before", "1");
      c.res.body = "partial";
      throw std::runtime_error("handler failure");
    });
    router_.GET("/hold", [this](Context& c) {
      gate_.Wait();
      c.res.body = "held";
    });
    router_.GET("/head-bytes/:status", [](Context& c) {
      c.res.status = std::stoi(std::string(c.Param("status")));
      c.res.SetHeader("X-Pad", " \tpadded value\t ");
      c.res.SetHeader("Content-Length", "999");
      c.res.SetHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
      c.res.body = "ok";
    });
    router_.GET("/slowpool", [](Context& c) { c.res.body = "slow"; }, "slowpool", Pool::Slow);
    router_.GET("/inline", [](Context& c) { c.res.body = "inline"; }, "inline", Pool::Inline);
    // Answers on the I/O thread only with X-Fast; otherwise it leaves a trace
    // in the response and defers, and the worker run must not see it.
    router_.GET(
        "/inline-or-defer",
        [](Context& c) {
          if (c.Inline() && !c.req.HasHeader("X-Fast")) {
            c.res.SetHeader("X-Inline-Trace", "1");
            c.res.body = "trace";
            return c.Defer();
          }
          c.res.body = c.Inline() ? "inline" : "worker";
        },
        "inline-or-defer", Pool::Inline);
    router_.GET("/watch", [this](Context& c) {
      probe_.Start();
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!c.Cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      probe_.Report(c.Cancelled());
      c.res.body = "watched";
    });
    router_.GET("/watch-short", [this](Context& c) {
      std::this_thread::sleep_for(300ms);
      probe_.Report(c.Cancelled());
      c.res.body = "short";
    });
    router_.GET("/throw-when-gone", [this](Context& c) {
      probe_.Start();
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!c.Cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      probe_.Report(c.Cancelled());
      throw std::runtime_error("gone");
    });
  }

  TestServer& Start(ServerOptions opts = {}) {
    server_ = std::make_unique<TestServer>(router_, opts);
    return *server_;
  }

  Router router_;
  Gate gate_;
  CancelProbe probe_;
  std::shared_ptr<const std::string> big_ = std::make_shared<const std::string>(std::string(1 << 20, 'x') + "end");
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServerTest, KeepAliveAndConnectionClose) {
  TestServer& s = Start();
  RawConn c(s.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/hello")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Get("Content-Length"), "5");
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->Has("Date"));
    EXPECT_FALSE(r->Has("Connection"));
  }
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // HTTP/1.0 closes unless keep-alive is asked for.
  RawConn old(s.port());
  ASSERT_TRUE(old.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r10 = old.Read();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, "hello");
  EXPECT_TRUE(old.WaitClosed());

  RawConn kept(s.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = kept.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get("Connection"), "keep-alive");
  }
}

// The head as written on the wire: status line with the standard reason,
// the handler's fields in order with their outer blanks trimmed (its own
// Content-Length replaced), then Content-Length and Connection as the
// version and keep-alive state require.
TEST_F(ServerTest, AnswerHeadBytes) {
  TestServer& s = Start();
  const std::string fields = "X-Pad: padded value\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /head-bytes/200 HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\nok"},
      {"GET /head-bytes/404 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + fields + "Content-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"GET /head-bytes/200 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nok"},
      {"GET /head-bytes/204 HTTP/1.0\r\n\r\n", "HTTP/1.0 204 No Content\r\n" + fields + "\r\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadBytes(c.answer.size() + 1, 500), c.answer) << c.request;
  }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  TestServer& s = Start();
  RawConn c(s.port());
  std::string batch;
  for (int i = 0; i < 5; ++i) batch += Get("/seq/" + std::to_string(i));
  batch += "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody";
  batch += Get("/hello");
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 5; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "seq" + std::to_string(i));
  }
  auto echo = c.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "body");
  auto hello = c.Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
}

TEST_F(ServerTest, ContentLengthHeadAndBodilessStatuses) {
  TestServer& s = Start();
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "5");
  EXPECT_EQ(head->body, "");

  // Had the HEAD answer carried body bytes, this answer would not parse.
  ASSERT_TRUE(c.Send(Get("/empty")));
  auto empty = c.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->Get("Content-Length"), "0");
  EXPECT_FALSE(empty->Has("Content-Type"));

  ASSERT_TRUE(c.Send(Get("/nocontent")));
  auto none = c.Read();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->Has("Content-Length"));

  ASSERT_TRUE(c.Send(Get("/shared")));
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), big_->size());
  EXPECT_EQ(big->body, *big_);

  // A GET-only path asked with HEAD goes to the fallback.
  ASSERT_TRUE(c.Send("HEAD /shared HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto fb = c.Read(true);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->status, 404);
}

TEST_F(ServerTest, RequestFieldsAndQuery) {
  TestServer& s = Start();
  auto r = s.Roundtrip(Get("/info?q=a+b%21&q=second"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a b!");
  EXPECT_EQ(r->Get("X-Path"), "/info");
  EXPECT_TRUE(r->Get("X-Remote").starts_with("127.0.0.1:")) << r->Get("X-Remote");
  EXPECT_GT(r->Get("X-Remote").size(), std::string_view("127.0.0.1:").size());

  auto none = s.Roundtrip(Get("/info"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "<none>");
}

std::string Chunked(std::string_view path, size_t chunk, size_t count, char fill) {
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk);
  for (size_t i = 0; i < count; ++i) req += size + std::string(chunk, fill) + "\r\n";
  return req + "0\r\n\r\n";
}

std::string Sized(std::string_view path, size_t n) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'z');
}

// The server's limit (1024 here) holds unless the route sets its own (4096
// for /big); limits are inclusive, chunked bodies count chunk by chunk.
TEST_F(ServerTest, BodyLimitsPerRoute) {
  ServerOptions opts;
  opts.body_limit = 1024;
  TestServer& s = Start(opts);

  struct Case {
    const char* name;
    std::string request;
    int status;
    size_t body;  // bytes echoed when accepted
  } cases[] = {
      {"at the limit", Sized("/echo", 1024), 200, 1024},
      {"past the limit", Sized("/echo", 1025), 413, 0},
      {"past it on a route without a handler", Sized("/nowhere", 2000), 413, 0},
      {"chunked past the limit", Chunked("/echo", 600, 3, 'a'), 413, 0},
      {"chunked at the limit", Chunked("/echo", 512, 2, 'b'), 200, 1024},
      {"route's own larger limit", Sized("/big", 4096), 200, 4096},
      {"past the route's limit", Sized("/big", 4097), 413, 0},
      {"many small chunks within the route's limit", Chunked("/big", 1, 4000, 'c'), 200, 4000},
      {"chunked past the route's limit", Chunked("/big", 1000, 5, 'd'), 413, 0},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body.size(), c.body) << c.name;
    } else {
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
  EXPECT_EQ(s.Roundtrip(Chunked("/echo", 3, 2, 'e'))->body, "eeeeee");

  // Refused at the first chunk past the limit, before the rest is sent.
  RawConn open(s.port());
  ASSERT_TRUE(open.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                        std::string(1024, 'f') + "\r\n1\r\n"));
  auto early = open.Read();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 413);

  auto after = s.Roundtrip(Get("/hello"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, ExpectContinue) {
  ServerOptions opts;
  opts.body_limit = 1024;
  TestServer& s = Start(opts);
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("0123456789"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");

  // Too large: refused before the body is sent.
  RawConn big(s.port());
  ASSERT_TRUE(big.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"));
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

// Bodies past free_body share the budget: while one holds all of it, small
// bodies are still read and answered, a declared length past the limit is
// still refused at once, and larger bodies wait unread until the share comes
// back, whether the holder is answered or its client goes away.
TEST_F(ServerTest, LargeBodiesWaitForTheirShareOfTheBudget) {
  ServerOptions opts;
  opts.free_body = 1024;
  opts.body_budget = 4096;  // the limit of /big: one large body at a time
  TestServer& s = Start(opts);

  // Holds the whole budget: 100 Continue comes only with the share.
  auto hold = [&](RawConn& conn) {
    ASSERT_TRUE(conn.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = conn.Read();
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status, 100);
  };
  RawConn holder(s.port());
  hold(holder);

  struct Case {
    const char* name;
    std::string request;
    bool waits;
    int status;
    size_t body;  // bytes echoed when accepted
  } cases[] = {
      {"small body", Sized("/big", 1000), false, 200, 1000},
      {"small chunked body", Chunked("/big", 500, 2, 'a'), false, 200, 1000},
      {"declared past the limit", Sized("/big", 5000), false, 413, 0},
      {"large body", Sized("/big", 3000), true, 200, 3000},
      {"large chunked body", Chunked("/big", 1000, 3, 'b'), true, 200, 3000},
      {"chunked past the limit", Chunked("/big", 1000, 5, 'c'), true, 413, 0},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& c : cases) {
    conns.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(conns.back()->Send(c.request)) << c.name;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].waits) continue;
    auto r = conns[i]->Read();
    ASSERT_TRUE(r) << cases[i].name;
    EXPECT_EQ(r->status, cases[i].status) << cases[i].name;
    if (cases[i].status == 200) {
      EXPECT_EQ(r->body.size(), cases[i].body) << cases[i].name;
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].waits) {
      EXPECT_FALSE(conns[i]->Read(false, 300)) << cases[i].name << " was not held back";
    }
  }

  ASSERT_TRUE(holder.Send(std::string(4096, 'h')));
  auto held = holder.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body.size(), 4096u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].waits) continue;
    auto r = conns[i]->Read(false, 10000);
    ASSERT_TRUE(r) << cases[i].name;
    EXPECT_EQ(r->status, cases[i].status) << cases[i].name;
    if (cases[i].status == 200) {
      EXPECT_EQ(r->body.size(), cases[i].body) << cases[i].name;
    }
  }

  // A holder whose client goes away mid-body gives its share back.
  RawConn gone(s.port());
  hold(gone);
  ASSERT_TRUE(gone.Send(std::string(100, 'g')));
  RawConn waiting(s.port());
  ASSERT_TRUE(waiting.Send(Sized("/big", 2000)));
  EXPECT_FALSE(waiting.Read(false, 300));
  gone.Close();
  auto r = waiting.Read(false, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 2000u);
}

// A route's gate sees the request before its body is read: what it refuses
// is answered (through the global middleware) without the body ever being
// sent, and the connection closes; what it lets through is read and handled.
TEST(BodyGateTest, RefusesBeforeTheBodyAndLetsThroughOtherwise) {
  Router router;
  router.Use([](Context& c) {
    c.res.SetHeader("X-Global", "1");
    c.Next();
  });
  auto group = router.Group("/g", {[](Context& c) {
                              c.Set("group", std::string(c.req.GetHeader("X-Who")));
                              c.Next();
                            }});
  group.POST("/up", [](Context& c) { c.res.body = "handled:" + c.req.body; });
  std::atomic<int> gate_runs = 0;
  router.BodyGate("POST", "/g/up", [&](Context& c) {
    ++gate_runs;
    const std::string* who = c.GetAs<std::string>("group");
    if (c.req.HasHeader("X-Throw")) throw std::runtime_error("gate failure");
    if (who != nullptr && *who == "known" && c.req.body.empty()) return;
    c.res.Send(401, "text/plain", "refused");
    c.Abort();
  });
  TestServer s(router);

  auto head = [](std::string_view extra, size_t length) {
    return "POST /g/up HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  } refusals[] = {
      {"unknown sender", "X-Who: stranger\r\n", 401, "refused"},
      {"waiting for 100 Continue", "X-Who: stranger\r\nExpect: 100-continue\r\n", 401, "refused"},
      {"gate throws", "X-Who: known\r\nX-Throw: 1\r\n", 500, ""},
  };
  for (const auto& c : refusals) {
    RawConn conn(s.port());
    // Only the header goes out: the answer must not wait for the body.
    ASSERT_TRUE(conn.Send(head(c.headers, 1 << 20)));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status != 500) {
      EXPECT_EQ(r->Get("X-Global"), "1") << c.name;
    }
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }

  RawConn known(s.port());
  ASSERT_TRUE(known.Send(head("X-Who: known\r\n", 4) + "data"));
  auto r = known.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "handled:data");
  // The connection stays usable; a request without a body skips the gate.
  int runs = gate_runs;
  ASSERT_TRUE(known.Send(head("X-Who: stranger\r\n", 0)));
  r = known.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "handled:");
  EXPECT_EQ(gate_runs, runs);
}

// A body refused before it is read (by its declared length, or by the
// route's gate) is read and dropped before the connection closes: a client
// that writes its whole body before it reads, as most do, gets the answer
// instead of a reset that destroys it. Bodies of the route's size: well
// past what the socket buffers on both sides hold.
TEST(BodyGateTest, SenderOfARefusedBodyGetsTheAnswer) {
  constexpr size_t kLimit = 16 << 20;
  Router router;
  router.POST("/up", [](Context& c) { c.res.body = "handled"; });
  router.BodyLimit("POST", "/up", kLimit);
  router.BodyGate("POST", "/up", [](Context& c) {
    if (c.req.GetHeader("X-Who") == "known") return;
    c.res.Send(200, "text/plain", "refused");
    c.Abort();
  });
  ServerOptions opts;
  opts.body_budget = 2 * kLimit;
  TestServer s(router, opts);
  struct Case {
    const char* name;
    std::string who;
    size_t bytes;
    int status;
  } cases[] = {
      {"refused by the gate", "stranger", kLimit, 200},
      {"past the limit by its length", "known", kLimit + 1, 413},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    std::string request = "POST /up HTTP/1.1\r\nHost: t\r\nX-Who: " + c.who +
                          "\r\nContent-Length: " + std::to_string(c.bytes) + "\r\n\r\n" +
                          std::string(c.bytes, 'b');
    EXPECT_TRUE(conn.Send(request)) << c.name << ": the server closed before the body was in";
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
}

TEST_F(ServerTest, ProtocolAbuseClosesConnectionOnly) {
  ServerOptions opts;
  opts.header_limit = 8 * 1024;
  TestServer& s = Start(opts);

  const std::vector<std::pair<std::string, int>> cases = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string h;
         for (int i = 0; i < 400; ++i) h += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
         return h;
       }() + "\r\n",
       431},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
      // Codings that don't end in chunked leave the body's end unknown; the
      // bytes after the header must never be read as a request of their own.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, identity\r\n\r\n" + Get("/hello"), 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + Get("/hello"), 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 18\r\n\r\n" + Get("/hello"),
       400},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: identity\r\n\r\n" + Get("/hello"), 400},
      // A chunk-size line that never ends can't grow the read buffer forever.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(200 << 10, 'x'), 400},
  };
  for (const auto& [raw, status] : cases) {
    RawConn c(s.port());
    c.Send(raw);
    auto r = c.Read();
    if (r) {
      EXPECT_EQ(r->status, status) << raw.substr(0, 40);
      EXPECT_FALSE(c.Read()) << "nothing more is answered: " << raw.substr(0, 40);
    }
    EXPECT_TRUE(c.WaitClosed()) << raw.substr(0, 40);
    auto ok = s.Roundtrip(Get("/hello"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "hello");
  }
}

TEST_F(ServerTest, TimeoutsCloseStalledConnections) {
  ServerOptions opts;
  opts.idle_timeout = 1s;
  opts.read_timeout = 1s;
  TestServer& s = Start(opts);

  RawConn idle(s.port());
  ASSERT_TRUE(idle.Send(Get("/hello")));
  ASSERT_TRUE(idle.Read());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(4000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);

  RawConn partial(s.port());
  ASSERT_TRUE(partial.Send("GET /hello HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(partial.WaitClosed(4000));
}

TEST_F(ServerTest, SlowPoolRunsWhileWorkersAreBusy) {
  ServerOptions opts;
  opts.worker_threads = 2;
  opts.slow_threads = 1;
  TestServer& s = Start(opts);

  RawConn h1(s.port()), h2(s.port());
  ASSERT_TRUE(h1.Send(Get("/hold")));
  ASSERT_TRUE(h2.Send(Get("/hold")));
  ASSERT_TRUE(gate_.AwaitWaiting(2));

  auto slow = s.Roundtrip(Get("/slowpool"));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow");

  // A worker route has to wait for a free worker.
  RawConn queued(s.port());
  ASSERT_TRUE(queued.Send(Get("/hello")));
  EXPECT_FALSE(queued.Read(false, 300));

  gate_.Open();
  for (RawConn* c : {&h1, &h2}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
  auto late = queued.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "hello");
}

TEST_F(ServerTest, InlineRoutesAnswerWhileWorkersAreBusy) {
  ServerOptions opts;
  opts.worker_threads = 1;
  TestServer& s = Start(opts);
  RawConn held(s.port());
  ASSERT_TRUE(held.Send(Get("/hold")));
  ASSERT_TRUE(gate_.AwaitWaiting(1));

  auto inl = s.Roundtrip(Get("/inline"));
  ASSERT_TRUE(inl);
  EXPECT_EQ(inl->body, "inline");
  auto fast = s.Roundtrip(Get("/inline-or-defer", "X-Fast: 1\r\n"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "inline");

  // A deferred chain waits for a worker like any other and starts afresh there.
  RawConn queued(s.port());
  ASSERT_TRUE(queued.Send(Get("/inline-or-defer")));
  EXPECT_FALSE(queued.Read(false, 300));
  gate_.Open();
  ASSERT_TRUE(held.Read());
  auto late = queued.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "worker");
  EXPECT_FALSE(late->Has("X-Inline-Trace"));
}

TEST_F(ServerTest, CancelledWhenClientGoesAway) {
  TestServer& s = Start();
  {
    RawConn c(s.port());
    ASSERT_TRUE(c.Send(Get("/watch")));
    ASSERT_TRUE(probe_.AwaitStart());
    c.Close();
  }
  auto seen = probe_.Await();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  probe_.Reset();

  {
    RawConn c(s.port());
    ASSERT_TRUE(c.Send(Get("/watch")));
    ASSERT_TRUE(probe_.AwaitStart());
    c.Reset();
  }
  seen = probe_.Await();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  probe_.Reset();

  // Gone before the handler even started: the end of stream may have
  // arrived together with the request.
  {
    RawConn c(s.port());
    ASSERT_TRUE(c.Send(Get("/watch")));
    c.Close();
  }
  seen = probe_.Await();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  probe_.Reset();

  // A pipelined request waiting behind the running one is not a departure.
  RawConn c(s.port());
  ASSERT_TRUE(c.Send(Get("/watch-short") + Get("/hello")));
  seen = probe_.Await();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "short");
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");
}

TEST_F(ServerTest, ExceptionsAnswer500AndServerKeepsServing) {
  TestServer& s = Start();
  RawConn c(s.port());
  ASSERT_TRUE(c.Send(Get("/throw")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Get("Content-Length"), "0");
  EXPECT_FALSE(r->Has("X-Before"));
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");

  // Failing after the client left: nothing to answer, the server goes on.
  {
    RawConn gone(s.port());
    ASSERT_TRUE(gone.Send(Get("/throw-when-gone")));
    ASSERT_TRUE(probe_.AwaitStart());
  }
  auto seen = probe_.Await();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  auto after = s.Roundtrip(Get("/hello"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, ManyConcurrentKeepAliveConnections) {
  TestServer& s = Start();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : conns) ASSERT_TRUE(c->Send(Get("/hello")));
    for (auto& c : conns) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello");
    }
  }
}

TEST(ServerListenTest, ReportsAddressInUse) {
  Router router;
  TestServer first(router);
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = first.port();
  Server second(router, opts);
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

  Server stopped(router, opts);
  auto run = stopped.Run();
  EXPECT_FALSE(run);
}

}  // namespace
}  // namespace qor::http
