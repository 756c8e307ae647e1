#include <utility>  // must precede Asio with g++ 12 in C++20 mode

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/http/http.h"
#include "server/http/internal.h"

namespace qor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Accepts waiting on the listening socket at once. Each completion also takes
// whatever else is queued on the socket without waiting (up to kAcceptBatch):
// a completion has to queue behind all pending connection work, so one
// connection per completion falls far behind a burst of thousands.
constexpr unsigned kAccepts = 4;
constexpr int kAcceptBatch = 1024;
// First read of a new request; the parser asks for more as needed. Small,
// since an idle connection holds it while it waits: most agent requests fit.
constexpr size_t kFirstRead = 512;
// What the read buffer may hold beyond a whole header: room for the reads
// that follow it. A chunk-size line or trailer that doesn't fit is refused
// instead of growing the buffer without end.
constexpr size_t kReadSlack = 64 * 1024;
// Chunked bodies are gathered in blocks of this size and joined once whole.
constexpr size_t kChunkBlock = 64 * 1024;
// Before closing after an error answer, the rest of what the client sends is
// read and dropped for a while, so that its unread bytes don't turn the close
// into a reset that destroys the answer in flight. A body refused before it
// was read (past its limit by its declared length, or by the route's gate)
// is dropped whole when it declared its length and the length is within the
// route's limit plus kLingerBytes, within the read timeout: a client that
// writes its whole body before reading always gets the answer. Anything
// else gets kLingerBytes within kLingerTime.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 1 << 20;

// The Date header, formatted at most once per second per I/O thread.
const std::string& DateNow() {
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = now;
  }
  return cached;
}

std::string SystemError(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m.front() >= 'A' && m.front() <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m.front() = static_cast<char>(m.front() - 'A' + 'a');
  }
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// The head of an answer, written as Beast's serializer would write it:
// "HTTP/1.1 200 OK", then each field as "Name: value" with the value's outer
// blanks trimmed, then the empty line. Built into one buffer (kept by the
// connection) and sent with the body in one gathered write, so the body is
// never copied.
class AnswerHead {
 public:
  void Start(unsigned version, unsigned status) {
    text_.clear();
    text_ += "HTTP/";
    text_ += static_cast<char>('0' + version / 10);
    text_ += '.';
    text_ += static_cast<char>('0' + version % 10);
    text_ += ' ';
    text_ += std::to_string(status);
    text_ += ' ';
    beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    text_.append(reason.data(), reason.size());
    text_ += "\r\n";
  }
  void Field(std::string_view name, std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    text_ += name;
    text_ += ": ";
    text_ += value;
    text_ += "\r\n";
  }
  // Connection, as Beast's keep_alive() leaves it for the version.
  void Finish(unsigned version, bool keep_alive) {
    if (version >= 11 && !keep_alive) Field("Connection", "close");
    if (version < 11 && keep_alive) Field("Connection", "keep-alive");
    text_ += "\r\n";
  }
  asio::const_buffer Buffer() const { return asio::buffer(text_); }
  // Gives memory back after an unusually large head.
  void Trim() {
    if (text_.capacity() > kKeep) std::string().swap(text_);
  }

 private:
  static constexpr size_t kKeep = 4096;
  std::string text_;
};

// The path and query of a request target: an absolute-form target loses its
// scheme and authority (and is empty when it has no path).
std::string_view OriginForm(std::string_view target) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) return target;
  size_t authority = target.find("//") + 2;
  size_t slash = target.find('/', authority);
  size_t q = target.find('?', authority);
  if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) return {};
  return target.substr(slash);
}

bool ValueHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (HeaderNameEquals(t, token)) return true;
  }
  return false;
}

// The memory large request bodies may take, shared by all connections (see
// Server in http.h). Shares are handed out in the order they were asked for:
// a small share does not pass a large one that waits, which could otherwise
// wait for ever.
class BodyBudget {
 public:
  using Waiter = std::function<void()>;

  explicit BodyBudget(size_t total) : total_(total), left_(total) {}

  // The share a body of `bytes` takes: never more than the whole budget, so
  // that any body can be read once the others are done.
  size_t Share(size_t bytes) const { return std::min(bytes, total_); }

  // Takes Share(bytes) and returns true when that much is left and nobody
  // waits; otherwise queues `waiter`, which is called once the share is
  // taken for it (on the thread that gave shares back).
  bool Take(size_t bytes, Waiter waiter) {
    std::lock_guard lock(mu_);
    size_t share = Share(bytes);
    if (waiting_.empty() && share <= left_) {
      left_ -= share;
      return true;
    }
    waiting_.push_back({share, std::move(waiter)});
    return false;
  }

  // Gives a share back and serves the waiting requests it makes room for.
  // When no share is held any more, the memory the bodies took goes back to
  // the system: the allocator would otherwise keep most of it.
  void Give(size_t share) {
    if (share == 0) return;
    std::vector<Waiter> served;
    bool whole = false;
    {
      std::lock_guard lock(mu_);
      left_ += share;
      while (!waiting_.empty() && waiting_.front().share <= left_) {
        left_ -= waiting_.front().share;
        served.push_back(std::move(waiting_.front().waiter));
        waiting_.pop_front();
      }
      whole = left_ == total_;
    }
    for (Waiter& w : served) w();
    if (whole) ::malloc_trim(0);
  }

  // Drops the waiting requests (at shutdown: each waiter holds its
  // connection, which holds the budget).
  void Abandon() {
    std::deque<Waiting> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(waiting_);
  }

 private:
  struct Waiting {
    size_t share;
    Waiter waiter;
  };
  std::mutex mu_;
  const size_t total_;
  size_t left_;                  // guarded by mu_
  std::deque<Waiting> waiting_;  // guarded by mu_
};

struct Shared {
  const Router& router;
  ServerOptions opts;
  asio::thread_pool workers;
  asio::thread_pool slow;
  asio::thread_pool ingest;
  asio::thread_pool login;
  // Shared with the connections, which may outlive this (they go with the
  // I/O context) and give their shares back when they end.
  std::shared_ptr<BodyBudget> budget;

  Shared(const Router& r, ServerOptions o)
      : router(r), opts(std::move(o)), workers(std::max(1u, opts.worker_threads)),
        slow(std::max(1u, opts.slow_threads)), ingest(std::max(1u, opts.ingest_threads)),
        login(std::max(1u, opts.login_threads)), budget(std::make_shared<BodyBudget>(opts.body_budget)) {}

  asio::thread_pool& PoolFor(Pool p) {
    switch (p) {
      case Pool::Slow: return slow;
      case Pool::Ingest: return ingest;
      case Pool::Login: return login;
      default: return workers;
    }
  }
};

// One request between being read and being answered. The worker thread owns
// req/res while the chain runs; the connection's I/O thread owns them otherwise.
struct Exchange {
  Request req;
  Response res;
  // What the chain (or the body gate before it) asked to keep until the
  // answer is written.
  std::vector<std::shared_ptr<const void>> kept;
  bool head = false;
  bool keep_alive = true;
  unsigned version = 11;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Shared& shared, tcp::socket socket)
      : shared_(shared), budget_(shared.budget), stream_(std::move(socket)),
        buffer_(shared.opts.header_limit + kReadSlack) {
    beast::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  // The body's memory goes before its share does.
  ~Session() {
    parser_.reset();
    chunks_.clear();
    ex_.reset();
    GiveShare();
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
  }

 private:
  const ServerOptions& opts() const { return shared_.opts; }

  // Between requests only the idle timeout applies; once the first bytes of a
  // request are in, the whole request must arrive within the read timeout.
  void ReadNext() {
    if (buffer_.size() > 0) return ReadHeader();
    buffer_.shrink_to_fit();  // empty: gives the whole buffer back
    stream_.expires_after(opts().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts().header_limit, UINT32_MAX)));
    // The body's limit depends on the route, known once the header is in.
    // (No limit yet: boost::none would compare below every length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->on_chunk_body(on_chunk_);
    stream_.expires_after(opts().read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->OnHeader();
    });
  }

  void OnHeader() {
    const auto& msg = parser_->get();
    // Without chunked as the last coding the body's end is unknown; read as
    // empty, its bytes would pass for another request.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return SendErrorAndClose(400, "Bad Request");
    }
    std::string_view target = OriginForm(SV(msg.target()));
    match_ = shared_.router.Find(SV(msg.method_string()), target.substr(0, target.find('?')));
    size_t limit = match_->body_limit.value_or(opts().body_limit);
    if (auto length = parser_->content_length(); length && *length > limit) {
      ExpectUnreadBody(limit);
      return SendErrorAndClose(413, "Request Entity Too Large");
    }
    // Counted against each chunk's declared size before its data is read.
    parser_->body_limit(limit);
    body_limit_ = limit;
    chunked_bytes_ = 0;
    if (match_->gate != nullptr && !parser_->is_done()) return RunGate();
    StartBody();
  }

  // Runs the route's gate on the worker pool over the request without its
  // body. Let through, the body is read next; refused, the gate's answer is
  // sent through the global middleware and the connection closes unread.
  void RunGate() {
    auto ex = std::make_unique<Exchange>();
    FillHead(ex->req, parser_->get());
    ex->version = parser_->get().version();
    ex->keep_alive = false;
    asio::post(shared_.workers, [self = shared_from_this(), ex = std::move(ex), gate = match_->gate,
                                 global = match_->global, params = match_->params,
                                 full_path = match_->full_path]() mutable {
      bool passed = false;
      std::vector<std::shared_ptr<const void>> kept;
      bool failed = !self->Guarded(*ex, [&] {
        Context ctx(ex->req, ex->res);
        ctx.SetChain(gate);
        ctx.SetParams(std::move(params));
        ctx.SetFullPath(full_path);
        ctx.Run();
        passed = Router::GatePassed(ctx);
        kept = ctx.TakeKept();
      });
      if (!passed) kept.clear();
      if (!failed && !passed) {
        failed = !self->Guarded(*ex, [&] {
          Context ctx(ex->req, ex->res);
          ctx.SetChain(global);
          ctx.SetFullPath(std::move(full_path));
          ctx.Run();
        });
      }
      asio::post(self->stream_.get_executor(),
                 [self, ex = std::move(ex), passed, failed, kept = std::move(kept)]() mutable {
        if (passed) {
          self->gate_kept_ = std::move(kept);
          return self->StartBody();
        }
        self->ExpectUnreadBody(self->body_limit_);
        self->parser_.reset();
        self->match_.reset();
        self->ex_ = std::move(ex);
        self->OnHandled(failed);
      });
    });
  }

  // Takes the body's share of the budget when its length is known to need
  // one, answers 100 Continue when the client waits for it, then reads the
  // body.
  void StartBody() {
    if (auto length = parser_->content_length(); length && *length > opts().free_body && !share_) {
      return AwaitShare(*length, &Session::SendContinue);
    }
    SendContinue();
  }

  // Runs `next` once this request holds a share of the budget for a body of
  // `bytes`: at once when there is room, else when shares come back, with
  // the read timeout started anew.
  void AwaitShare(size_t bytes, void (Session::*next)()) {
    size_t share = budget_->Share(bytes);
    auto served = [self = shared_from_this(), share, next] {
      asio::post(self->stream_.get_executor(), [self, share, next] {
        self->share_ = share;
        self->stream_.expires_after(self->opts().read_timeout);
        ((*self).*next)();
      });
    };
    if (!budget_->Take(bytes, std::move(served))) return;
    share_ = share;
    ((*this).*next)();
  }

  void GiveShare() {
    if (share_) budget_->Give(*share_);
    share_.reset();
  }

  void SendContinue() {
    const auto& msg = parser_->get();
    if (!parser_->is_done() && msg.version() >= 11 &&
        ValueHasToken(SV(msg[bhttp::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(opts().write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->stream_.expires_after(self->opts().read_timeout);
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // A chunked body that may grow past free_body is read piece by piece until
  // it does, then waits for its share; any other body is read whole.
  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    bool may_need_share = !share_ && parser_->chunked() && body_limit_ > opts().free_body;
    if (may_need_share && chunked_bytes_ > opts().free_body) return AwaitShare(body_limit_, &Session::ReadBody);
    if (may_need_share) {
      bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->OnReadError(ec);
        self->ReadBody();
      });
      return;
    }
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->OnRequest();
    });
  }

  // Malformed requests are answered 400 before closing; a client that went
  // away or stalled past a time-out is just closed.
  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) return SendErrorAndClose(413, "Request Entity Too Large");
    if (ec == bhttp::error::header_limit) return SendErrorAndClose(431, "Request Header Fields Too Large");
    bool protocol = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
    if (protocol && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::need_more) {
      return SendErrorAndClose(400, "Bad Request");
    }
    Close();
  }

  void OnRequest() {
    auto msg = parser_->release();
    parser_.reset();
    // A request held or worked on long keeps no read buffer meanwhile.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    ex_ = std::make_unique<Exchange>();
    ex_->kept = std::move(gate_kept_);
    Request& req = ex_->req;
    FillHead(req, msg);
    req.body = chunks_.empty() ? std::move(msg.body()) : JoinChunks();
    ex_->head = msg.method() == bhttp::verb::head;
    ex_->keep_alive = msg.keep_alive();
    ex_->version = msg.version();

    Router::Match match = std::move(*match_);
    match_.reset();
    if (match.pool == Pool::Inline) {
      Ran ran = RunChain(match, true);
      if (ran == Ran::Held) return Watch();
      if (ran != Ran::Deferred) return OnHandled(ran == Ran::Failed);
      ex_->res = Response{};
    }
    asio::post(shared_.PoolFor(match.pool), [self = shared_from_this(), match = std::move(match)]() mutable {
      Ran ran = self->RunChain(std::move(match), false);
      if (ran == Ran::Held) return;
      asio::post(self->stream_.get_executor(), [self, failed = ran == Ran::Failed] { self->OnHandled(failed); });
    });
    Watch();
  }

  // A chain that held its answer: once it is finished, the answer is filled
  // and sent on the connection's I/O thread, which leaves ex_ alone until then.
  void ArmHeld(const std::shared_ptr<HeldAnswer>& held) {
    held->Arm([self = shared_from_this(), held] {
      asio::post(self->stream_.get_executor(), [self, held] {
        bool failed = !self->Guarded(*self->ex_, [&] { held->Apply(self->ex_->res); });
        self->OnHandled(failed);
      });
    });
  }

  // Everything of the request but its body.
  void FillHead(Request& req, const bhttp::request<bhttp::string_body>& msg) const {
    req.method = std::string(SV(msg.method_string()));
    req.target = std::string(SV(msg.target()));
    std::string_view target = OriginForm(req.target);
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) req.headers.push_back({std::string(SV(f.name_string())), std::string(SV(f.value()))});
    req.remote_addr = remote_;
  }

  // Appends chunk data to the last block, starting a new block when it is
  // full: memory grows by the bytes received, never by copying into a
  // buffer twice as large.
  size_t OnChunk(uint64_t, beast::string_view data, beast::error_code&) {
    size_t taken = data.size();
    chunked_bytes_ += taken;
    while (!data.empty()) {
      if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
        chunks_.emplace_back().reserve(kChunkBlock);
      }
      std::string& block = chunks_.back();
      size_t n = std::min(data.size(), block.capacity() - block.size());
      block.append(data.data(), n);
      data.remove_prefix(n);
    }
    return taken;
  }

  std::string JoinChunks() {
    size_t total = 0;
    for (const std::string& b : chunks_) total += b.size();
    std::string body;
    body.reserve(total);
    for (std::string& b : chunks_) {
      body += b;
      std::string().swap(b);
    }
    DropChunks();
    return body;
  }

  void DropChunks() {
    chunks_.clear();
    chunks_.shrink_to_fit();
  }

  enum class Ran { Answered, Failed, Deferred, Held };

  // Runs the chain, on the I/O thread when `inline_run`. On a pool thread the
  // connection does not touch ex_ until OnHandled.
  Ran RunChain(Router::Match match, bool inline_run) {
    Context ctx(ex_->req, ex_->res);
    ctx.SetChain(match.chain);
    ctx.SetParams(std::move(match.params));
    ctx.SetFullPath(std::move(match.full_path));
    ctx.SetCancelFlag(ex_->cancelled);
    if (inline_run) ctx.SetInline();
    bool ran = Guarded(*ex_, [&] { ctx.Run(); });
    for (auto& held : ctx.TakeKept()) ex_->kept.push_back(std::move(held));
    if (!ran) return Ran::Failed;
    if (inline_run && ctx.Deferred()) return Ran::Deferred;
    if (ctx.Held()) {
      ArmHeld(ctx.Held());
      return Ran::Held;
    }
    return Ran::Answered;
  }

  // Runs `run`; false when an exception escaped it, which is written to
  // standard error.
  template <class F>
  bool Guarded(const Exchange& ex, F&& run) const {
    try {
      run();
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: exception serving %s %s for %s: %s\n", ex.req.method.c_str(),
                   ex.req.path.c_str(), remote_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "http: exception serving %s %s for %s: unknown exception\n", ex.req.method.c_str(),
                   ex.req.path.c_str(), remote_.c_str());
    }
    return false;
  }

  // While the chain runs, the socket is watched for the peer going away: a
  // readable socket with nothing to read (end of stream) or an error means it
  // is gone; bytes waiting mean a pipelined request, which is left unread and
  // ends the watch. The socket is checked before each wait because readiness
  // that arrived with the request itself raises no new event.
  void Watch() {
    watching_ = true;
    ++watch_gen_;
    CheckPeer();
  }

  void CheckPeer() {
    char c;
    ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      watching_ = false;
      return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      watching_ = false;
      peer_gone_ = true;
      ex_->cancelled->store(true, std::memory_order_release);
      return;
    }
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), gen = watch_gen_](beast::error_code ec) {
                                  if (ec || !self->watching_ || gen != self->watch_gen_) return;
                                  self->CheckPeer();
                                });
  }

  void OnHandled(bool failed) {
    if (watching_) {
      watching_ = false;
      beast::error_code ec;
      stream_.socket().cancel(ec);
    }
    Response& res = ex_->res;
    if (failed) {
      if (ex_->cancelled->load(std::memory_order_acquire)) return Close();
      res = Response{};
      res.status = 500;
    }
    bool keep_alive = ex_->keep_alive && !peer_gone_;
    unsigned status = res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u;
    head_.Start(ex_->version, status);
    bool has_date = false;
    for (const Header& h : res.headers) {
      if (HeaderNameEquals(h.name, "Content-Length") || HeaderNameEquals(h.name, "Transfer-Encoding")) continue;
      if (HeaderNameEquals(h.name, "Connection")) {
        if (ValueHasToken(h.value, "close")) keep_alive = false;
        continue;
      }
      if (HeaderNameEquals(h.name, "Date")) has_date = true;
      head_.Field(h.name, h.value);
    }
    if (!has_date) head_.Field("Date", DateNow());
    bool bodiless = status < 200 || status == 204 || status == 304;
    out_.clear();
    if (!res.shared_pieces.empty()) {
      for (const auto& piece : res.shared_pieces) out_.push_back(asio::buffer(*piece));
    } else {
      std::string_view body = res.BodyView();
      out_.push_back(asio::buffer(body.data(), body.size()));
    }
    if (!bodiless) head_.Field("Content-Length", std::to_string(asio::buffer_size(out_)));
    head_.Finish(ex_->version, keep_alive);
    if (bodiless || ex_->head) out_.clear();
    Write(keep_alive);
  }

  // Sends the head and the buffers of out_, whose bytes stay alive in ex_
  // (or error_body_) until the write has finished.
  void Write(bool keep_alive) {
    stream_.expires_after(opts().write_timeout);
    out_.insert(out_.begin(), head_.Buffer());
    // Each system call offers all that is left: Asio's default would cut the
    // writes to 64 KiB, twenty-odd calls for one policy document.
    auto all_left = [](const beast::error_code& ec, size_t) -> size_t {
      return ec ? 0 : std::numeric_limits<size_t>::max();
    };
    auto done = [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
      self->ex_.reset();
      self->GiveShare();
      self->head_.Trim();
      if (ec) return self->Close();
      if (!keep_alive) return self->LingerClose();
      self->ReadNext();
    };
    asio::async_write(stream_, out_, all_left, std::move(done));
  }

  void SendErrorAndClose(unsigned status, std::string_view reason) {
    parser_.reset();
    match_.reset();
    gate_kept_.clear();
    DropChunks();
    GiveShare();
    error_body_ = std::to_string(status) + " " + std::string(reason);
    head_.Start(11, status);
    head_.Field("Date", DateNow());
    head_.Field("Content-Type", "text/plain; charset=utf-8");
    head_.Field("Content-Length", std::to_string(error_body_.size()));
    head_.Finish(11, false);
    out_.assign(1, asio::buffer(error_body_));
    Write(false);
  }

  // Notes the body of the request being refused, which stays unread: the
  // bytes of it the client has still to send when it declared its length
  // and that fits `limit` (the route's) with room to spare.
  void ExpectUnreadBody(size_t limit) {
    auto length = parser_->content_length();
    if (!length || parser_->is_done() || *length > limit + kLingerBytes) return;
    // Whatever the buffer holds beyond the header is the body's start.
    unread_body_ = *length;
  }

  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    drained_ = buffer_.size();
    buffer_.consume(buffer_.size());
    if (unread_body_ > 0) {
      stream_.expires_after(opts().read_timeout);
      drain_limit_ = unread_body_;
    } else {
      stream_.expires_after(kLingerTime);
      drain_limit_ = kLingerBytes;
    }
    if (drained_ >= drain_limit_) return Close();
    Drain();
  }

  void Drain() {
    size_t want = std::min(kChunkBlock, drain_limit_ - drained_);
    stream_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= self->drain_limit_) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    gate_kept_.clear();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Shared& shared_;
  std::shared_ptr<BodyBudget> budget_;
  // The share of the budget held for the request being read or answered.
  std::optional<size_t> share_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The route of the request being read, found once its header is in.
  std::optional<Router::Match> match_;
  std::vector<std::string> chunks_;
  size_t body_limit_ = 0;     // of the request being read
  size_t chunked_bytes_ = 0;  // of its chunked body, received so far
  std::function<size_t(uint64_t, beast::string_view, beast::error_code&)> on_chunk_ =
      [this](uint64_t remain, beast::string_view data, beast::error_code& ec) { return OnChunk(remain, data, ec); };
  std::string remote_;
  std::unique_ptr<Exchange> ex_;
  // What the body gate of the request being read asked to keep.
  std::vector<std::shared_ptr<const void>> gate_kept_;
  AnswerHead head_;
  // The head's and the body's buffers of the answer being written.
  std::vector<asio::const_buffer> out_;
  std::string error_body_;
  bool watching_ = false;
  bool peer_gone_ = false;
  uint64_t watch_gen_ = 0;
  size_t unread_body_ = 0;  // see ExpectUnreadBody
  size_t drained_ = 0;      // bytes read and dropped before closing
  size_t drain_limit_ = 0;
};

}  // namespace

struct Server::Impl {
  Router& router;
  ServerOptions opts;
  // One I/O context per I/O thread, each run by its thread alone: a
  // connection lives on one of them (dealt round the contexts as accepted),
  // so its handlers run in order without a strand, and a thread woken for a
  // connection's event never has to hand it over to another one.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t next_ioc = 0;  // the context of the next connection; the acceptor's thread only
  tcp::acceptor acceptor;
  std::vector<std::unique_ptr<asio::steady_timer>> retry_timers;
  // Declared after the contexts: pool tasks post to connections, so the
  // pools go first.
  Shared shared;
  bool listening = false;
  std::mutex run_mu;

  Impl(Router& r, ServerOptions o) : router(r), opts(o), iocs(MakeContexts(o)), acceptor(*iocs[0]), shared(r, std::move(o)) {}

  ~Impl() {
    StopAll();
    shared.workers.join();
    shared.slow.join();
    shared.ingest.join();
    shared.login.join();
    shared.budget->Abandon();
  }

  static unsigned IoThreads(const ServerOptions& o) {
    if (o.io_threads > 0) return o.io_threads;
    return std::max(1u, std::thread::hardware_concurrency());
  }

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(const ServerOptions& o) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < IoThreads(o); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  void StopAll() {
    for (auto& ioc : iocs) ioc->stop();
  }

  asio::any_io_executor NextContext() {
    asio::any_io_executor ex = iocs[next_ioc]->get_executor();
    next_ioc = (next_ioc + 1) % iocs.size();
    return ex;
  }

  void Accept(size_t slot) {
    acceptor.async_accept(NextContext(), [this, slot](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec == asio::error::connection_aborted) return Accept(slot);
      if (ec) return RetryAccept(slot);
      StartSession(std::move(socket));
      for (int i = 0; i < kAcceptBatch; ++i) {
        beast::error_code more_ec;
        tcp::socket more(acceptor.accept(NextContext(), more_ec));
        if (more_ec == asio::error::would_block || more_ec == asio::error::try_again) break;
        if (more_ec == asio::error::connection_aborted) continue;
        if (more_ec) return RetryAccept(slot);
        StartSession(std::move(more));
      }
      Accept(slot);
    });
  }

  // Out of descriptors or a similar passing failure: retry shortly instead of
  // spinning on the same error.
  void RetryAccept(size_t slot) {
    retry_timers[slot]->expires_after(std::chrono::milliseconds(50));
    retry_timers[slot]->async_wait([this, slot](beast::error_code ec) {
      if (!ec) Accept(slot);
    });
  }

  void StartSession(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(shared, std::move(socket))->Start();
  }
};

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

std::expected<void, std::string> Server::Listen() {
  Impl& s = *impl_;
  std::string host = s.opts.host.empty() ? "0.0.0.0" : s.opts.host;
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string addr = shown_host + ":" + std::to_string(s.opts.port);
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return std::unexpected("listen tcp " + addr + ": " + std::string(step) + ": " + SystemError(ec));
  };

  beast::error_code ec;
  tcp::endpoint ep;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, s.opts.port);
  } else {
    tcp::resolver resolver(*s.iocs[0]);
    auto results = resolver.resolve(host, std::to_string(s.opts.port), ec);
    if (ec || results.empty()) return std::unexpected("listen tcp " + addr + ": lookup " + host + ": " + SystemError(ec));
    ep = results.begin()->endpoint();
  }

  s.acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s.acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.acceptor.non_blocking(true, ec);
  if (ec) return fail("listen", ec);
  s.listening = true;

  if (s.opts.debug) {
    for (const RouteInfo& r : s.router.Routes()) {
      std::printf("[HTTP-debug] %-7s %-40s --> %s\n", r.method.c_str(), r.path.c_str(),
                  r.name.empty() ? "(handler)" : r.name.c_str());
    }
    std::printf("[HTTP-debug] Listening and serving HTTP on %s\n", addr.c_str());
    std::fflush(stdout);
  }

  size_t accepts = kAccepts;
  for (size_t i = 0; i < accepts; ++i) {
    s.retry_timers.push_back(std::make_unique<asio::steady_timer>(s.acceptor.get_executor()));
  }
  asio::dispatch(s.acceptor.get_executor(), [&s, accepts] {
    for (size_t i = 0; i < accepts; ++i) s.Accept(i);
  });
  return {};
}

uint16_t Server::Port() const {
  beast::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::expected<void, std::string> Server::Run() {
  Impl& s = *impl_;
  std::unique_lock lock(s.run_mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected("server already running");
  if (!s.listening) return std::unexpected("server is not listening");
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ioc : s.iocs) guards.push_back(asio::make_work_guard(*ioc));
  auto loop = [](asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: unexpected failure in the I/O loop: %s\n", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(s.iocs.size() - 1);
  for (size_t i = 1; i < s.iocs.size(); ++i) threads.emplace_back(loop, std::ref(*s.iocs[i]));
  loop(*s.iocs[0]);
  for (std::thread& t : threads) t.join();
  return {};
}

void Server::Stop() { impl_->StopAll(); }

}  // namespace qor::http
