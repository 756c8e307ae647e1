#pragma once

// The HTTP engine as handlers see it: plain request, response and context
// records, a router with groups and middleware, and the server that runs it.
// Nothing here exposes Asio or Beast; they stay inside this module.

#include <utility>  // must precede Asio with g++ 12 in C++20 mode

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor::http {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive ASCII comparison of header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // raw request target: path and query
  std::string path;         // target before '?', percent-decoding NOT applied
  std::string query;        // raw text after '?', empty if none
  std::vector<Header> headers;
  std::string body;
  std::string remote_addr;  // peer address "ip:port" or "[ip]:port"

  // The address part of remote_addr: the peer's IP.
  std::string RemoteIP() const;

  // Value of the first header with this name, or empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter, percent- and '+'-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
};

using SharedPieces = std::vector<std::shared_ptr<const std::string>>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string_view GetHeader(std::string_view name) const;

  // A body shared with other responses (e.g. a cached document). When set it
  // is sent in place of `body`; the owner keeps the bytes alive until written.
  std::shared_ptr<const std::string> shared_body;
  // A body in static storage (embedded files). Sent in place of `body` when non-null.
  std::optional<std::string_view> static_body;
  // A body of shared pieces sent one after another, in place of every other
  // body when not empty: a document put together from parts that other
  // answers hold too, without copying them into one.
  SharedPieces shared_pieces;

  // Convenience: status, content type (not set when empty) and body in one
  // call; drops any shared, static or pieced body set before.
  void Send(int status, std::string_view content_type, std::string body);
  // The bytes that will go on the wire as the body, when it is not in
  // pieces.
  std::string_view BodyView() const;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;

// An answer a chain left open (Context::Hold), finished later from any
// thread. Holding costs no thread: the connection waits idle meanwhile.
class HeldAnswer {
 public:
  using Fill = std::function<void(Response&)>;

  // Completes the request: `fill` writes its answer into the response (the
  // headers set before Hold stay) on the connection's thread, then it is
  // sent. Only the first call counts.
  void Finish(Fill fill);
  // True once the client has gone away; the holder should finish soon.
  bool Cancelled() const;
  // Runs `after` with the response once it has been filled, before it is
  // sent (middleware that acts after the chain, such as the request log).
  void AfterFinish(std::function<void(const Response&)> after);

  // Engine internals. Arm gives the function that carries a finished
  // answer to its connection; a Finish before it waits for it.
  explicit HeldAnswer(std::shared_ptr<const std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void Arm(std::function<void()> deliver);
  // On the connection's thread: fills `res` and runs the AfterFinish work.
  void Apply(Response& res);

 private:
  std::mutex mu_;
  bool finished_ = false;                  // guarded by mu_
  Fill fill_;                              // guarded by mu_
  std::function<void()> deliver_;          // guarded by mu_
  std::vector<std::function<void(const Response&)>> after_;  // guarded by mu_
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// Per-request state passed along the middleware chain. Handlers run on a
// worker thread (or the I/O thread, see Pool); one context is touched by one
// thread at a time.
class Context {
 public:
  Context(Request& req, Response& res);

  Request& req;
  Response& res;

  // Path parameter of the matched route (":id" -> Param("id")); empty if absent.
  std::string_view Param(std::string_view name) const;
  // The route pattern that matched ("/api/admin/clients/:id"), empty for the fallback.
  const std::string& FullPath() const { return full_path_; }

  // Request-scoped values set by middleware for later handlers.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs the rest of the chain; returns when it has finished. A middleware
  // that never calls Next() still lets the chain continue after it returns,
  // unless it called Abort().
  void Next();
  // Stops the chain: handlers after the current one do not run.
  void Abort();
  bool IsAborted() const;

  // True once the client has closed its connection (or the server gave up on
  // it). Long-running handlers poll this to stop early.
  bool Cancelled() const;

  // Whether the chain runs on the I/O thread (a route of Pool::Inline).
  bool Inline() const { return inline_; }
  // Only while Inline(): gives up on answering here. The chain stops, and
  // the engine runs it again from its start on the worker pool with a fresh
  // response and context; nothing this run put in the response is kept.
  // Middleware that acts after Next() returns checks Deferred() and leaves
  // its work to the second run.
  void Defer();
  bool Deferred() const { return deferred_; }

  // Keeps `held` alive until this request's answer has been written or its
  // connection has ended. In a body gate (Router::BodyGate) that is the
  // request the gate lets in, so a hold taken there lasts while its body is
  // read and its chain runs.
  void Keep(std::shared_ptr<const void> held) { kept_.push_back(std::move(held)); }

  // Leaves the answer open when the chain returns: the engine sends it once
  // the returned handle's Finish has run, from whatever thread. For long
  // polls: the request then holds no thread while it waits. Middleware that
  // acts after Next() returns checks Held() and hands its work to
  // AfterFinish.
  std::shared_ptr<HeldAnswer> Hold();
  const std::shared_ptr<HeldAnswer>& Held() const { return held_; }

  // Engine internals; not for handlers. The chain is owned by the router and
  // outlives the request.
  void SetChain(const std::vector<const HandlerFunc*>* chain) { chain_ = chain; }
  // Runs the chain from its first handler.
  void Run();
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  void SetFullPath(std::string p) { full_path_ = std::move(p); }
  void SetCancelFlag(std::shared_ptr<const std::atomic<bool>> flag) { cancelled_ = std::move(flag); }
  void SetInline() { inline_ = true; }
  std::vector<std::shared_ptr<const void>> TakeKept() { return std::move(kept_); }

 private:
  const std::vector<const HandlerFunc*>* chain_ = nullptr;
  size_t index_ = 0;
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::string full_path_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
  std::vector<std::shared_ptr<const void>> kept_;
  bool inline_ = false;
  bool deferred_ = false;
  std::shared_ptr<HeldAnswer> held_;
};

// Which thread runs a route's chain. Worker: the pool sized for blocking
// SQLite work. Slow: a separate bounded pool for long outbound calls, so they
// never hold up the worker pool. Ingest: a small pool of its own for large
// uploads that are parsed and stored (log batches), so that a flood of them
// waits its turn there and leaves the workers to everything else. Login: a
// smaller one for password checks, CPU work made slow on purpose, so that
// logins at once take at most that many cores. Inline: first the I/O thread that read the
// request, saving two thread hand-offs, for chains that can answer from
// memory in microseconds; everything else on that I/O thread waits
// meanwhile, so such a chain never waits for anything (no database, no lock
// held for long) and calls Context::Defer() instead when it would have to.
enum class Pool { Worker, Slow, Ingest, Login, Inline };

struct RouteInfo {
  std::string method;
  std::string path;
  std::string name;  // handler name for the debug listing
};

class Router;

// A path prefix with its own middleware, registered on a Router.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::vector<HandlerFunc> middleware);
  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> middleware = {}) const;
  void Handle(std::string_view method, std::string_view path, HandlerFunc h,
              std::string_view name = {}, Pool pool = Pool::Worker) const;
  void GET(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker) const;
  void POST(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker) const;
  void PUT(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker) const;
  void DELETE(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker) const;
  void HEAD(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker) const;

 private:
  Router& router_;
  std::string prefix_;
  std::vector<HandlerFunc> middleware_;
};

// Routes match the request path exactly, segment by segment; ":name" matches
// any one non-empty segment, "*name" as the last segment matches the rest of
// the path (possibly empty) and its value keeps the leading slash:
// "/files/*p" gives p = "/a/b.js" for "/files/a/b.js" and "/" for "/files/",
// while "/files" does not match. A static segment wins over a parameter at the
// same position, a parameter over a wildcard. No trailing-slash or case
// redirects are made. A path registered only for other methods goes to the
// fallback (no 405); HEAD is its own method and does not fall back to GET.
// Registration happens before the server starts; matching is read-only.
// Registering the same method and path twice, or a wildcard that is not the
// last segment, is a programming error and throws std::logic_error.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: runs for every request, fallback included, in order,
  // before any group middleware (also for routes registered earlier).
  void Use(HandlerFunc middleware);
  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> middleware = {});
  // Routes outside any group (global middleware only).
  void Handle(std::string_view method, std::string_view path, HandlerFunc h,
              std::string_view name = {}, Pool pool = Pool::Worker);
  void GET(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker);
  void POST(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker);
  void PUT(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker);
  void DELETE(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker);
  void HEAD(std::string_view path, HandlerFunc h, std::string_view name = {}, Pool pool = Pool::Worker);
  // Registers method + full path -> middleware chain + handler.
  void Add(std::string_view method, std::string path, std::vector<HandlerFunc> chain,
           std::string_view name, Pool pool);
  // Handler for requests that match no route. Without one the fallback
  // answers 404 "404 page not found".
  void NoRoute(HandlerFunc h);
  // The largest request body the route takes, in place of the server's
  // body_limit (for the one route whose bodies are large, or a route that
  // needs less).
  void BodyLimit(std::string_view method, std::string_view path, size_t bytes);
  // A check that runs before the route's body is read (on the worker pool,
  // behind the route's group middleware but not the global middleware),
  // seeing the request line and headers with an empty body. A check (or
  // guard) that refuses the request sets the answer and aborts the chain:
  // that answer passes through the global middleware, the body is never
  // read and the connection closes. A chain that runs to its end lets the
  // request through. The route's chain runs as usual once the body is in, so
  // it must not rely on the check having run. For a request without a body
  // the check is skipped.
  void BodyGate(std::string_view method, std::string_view path, HandlerFunc check);

  const std::vector<RouteInfo>& Routes() const;

  struct Match {
    const std::vector<const HandlerFunc*>* chain = nullptr;  // global + route, or global + fallback
    std::vector<std::pair<std::string, std::string>> params;
    std::string full_path;
    Pool pool = Pool::Worker;
    std::optional<size_t> body_limit;  // see BodyLimit; absent: the server's
    // See BodyGate: group middleware, the check and a last link that marks
    // the request as let through (GatePassed); null without a check.
    const std::vector<const HandlerFunc*>* gate = nullptr;
    // The global middleware alone, which a refused request's answer passes through.
    const std::vector<const HandlerFunc*>* global = nullptr;
  };
  // Whether a gate chain ran to its end, letting the request through.
  static bool GatePassed(const Context& ctx);
  // Finds the route for method and path (path without query).
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  std::string host = "0.0.0.0";
  uint16_t port = 0;
  size_t body_limit = 1u << 20;        // bytes of request body unless the route sets its own
  size_t header_limit = 64u << 10;     // bytes of request line and headers
  // Memory for large bodies, shared by all connections: a body past
  // free_body bytes is read on only with a share of body_budget (see Server).
  size_t free_body = 1u << 20;
  size_t body_budget = 32u << 20;
  std::chrono::seconds read_timeout{30};   // to receive one whole request once it started
  std::chrono::seconds idle_timeout{120};  // keep-alive wait between requests
  std::chrono::seconds write_timeout{60};  // to send one whole response
  unsigned io_threads = 0;      // 0: one per core
  unsigned worker_threads = 32; // blocking handler work (SQLite)
  unsigned slow_threads = 8;    // long outbound calls
  unsigned ingest_threads = 4;  // large uploads parsed and stored
  unsigned login_threads = 1;   // password checks
  bool debug = false;           // print routes and the listen address at start
};

// Plain HTTP/1.1 server. I/O threads accept, read and write, each for the
// connections dealt to it when they were accepted; each request's
// chain runs on the pool its route names (see Pool; first the I/O thread
// itself for Pool::Inline) and its answer
// goes back to the connection in request order. The engine sets Content-Length (none for 1xx, 204 and 304),
// sends headers only for HEAD, and adds Date. A body over its route's limit
// is answered 413 as soon as its declared length or its chunks' sizes pass
// it, before the bytes beyond are read; an oversized header 431; a malformed
// request 400, a Transfer-Encoding whose last coding is not chunked among
// them (its body could otherwise pass for a second request). Each closes the
// connection, after reading and dropping what the client still sends (a
// body refused by its declared length or by its route's gate, whole when
// that length is within the route's limit and 1 MiB): its unread bytes would
// turn the close into a reset that destroys the answer. An exception escaping a chain is written to standard error
// and answered 500 with an empty body, or not at all when the client has gone.
//
// Bodies up to free_body bytes are read at once. A larger one first takes a
// share of body_budget: its declared length, or for a chunked body, once
// free_body bytes of it are in, its route's whole limit (a share grown piece
// by piece could leave half-read bodies waiting on each other); at most the
// whole budget. It keeps the share until its answer is sent or its
// connection ends. When too little is left the request waits, unread, its
// sender held back by TCP, until shares come back; waiting requests are
// served in arrival order and their read timeout starts anew once served.
// So small bodies never wait behind large ones, and the bodies in memory
// (and the work a handler does with them) stay within the budget, plus
// free_body for each connection.
class Server {
 public:
  Server(Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; error text in the system's words, e.g.
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  std::expected<void, std::string> Listen();
  // The bound port (useful with port 0).
  uint16_t Port() const;
  // Serves until Stop(); returns an error text when serving fails.
  std::expected<void, std::string> Run();
  // Stops serving (tests and benchmarks; the production server never stops).
  // Safe from any thread; Run() then returns. The destructor waits for
  // handlers still running.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::http
