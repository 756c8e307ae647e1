// Keep-alive load generator: N connections each send one request at a time
// for D seconds. Reports throughput, latency percentiles and how many
// connections were starved (completed no request at all).
//
// Usage: qor_http_loadgen [--host H] [--port P] [--path /x] [--connections N]
//                         [--duration S] [--threads T]
#include <utility>  // must precede Asio with g++ 12 in C++20 mode

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Drives many HTTP connections from one io_context shared by a few threads. Each Conn loops on its
// own through connect, send and receive, with failures passing through a delayed retry, and
// records into one shared Stats. A timer in main raises the stopping flag and stops the context.
// Main joins the threads before it reads any counter, then prints the report. The request text and
// Stats belong to main and are held by reference, so they must outlive every Conn.
struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  std::string path = "/";
  size_t connections = 100;
  double duration = 10;
  // Includes the main thread: 2 starts one extra thread, while 0 and 1 both run everything on
  // main.
  unsigned threads = 2;
};

// Latency buckets 1% wide on a log scale, from 1 µs to beyond two minutes.
class Histogram {
 public:
  // The last bucket starts near 1.01^2047 µs, about 700 s, and also takes everything slower.
  static constexpr size_t kBuckets = 2048;
  void Add(double micros) {
    // Bucket i covers 1.01^i to 1.01^(i+1) µs: 1000 µs gives 694.2, so bucket 694, reported as
    // about 1008 µs. Values up to 1 skip the logarithm, whose negative result could not be
    // converted to size_t.
    size_t i = micros <= 1 ? 0 : static_cast<size_t>(std::log(micros) / std::log(1.01));
    buckets_[std::min(i, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  // Upper bound of the bucket holding the q-th fraction of samples.
  double Quantile(double q) const {
    // Counts the samples first, then walks up to the wanted rank. The two passes agree only when
    // nobody is adding, so call it after the threads have joined. No samples gives 0.
    uint64_t total = 0;
    for (const auto& b : buckets_) total += b.load();
    if (total == 0) return 0;
    // Rounds the rank up: the 0.99 quantile of 250 samples is the 248th. With q = 1 it is the last
    // sample, so the printed maximum is a bucket edge, up to 1% above the real one.
    uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i].load();
      if (seen >= want) return std::pow(1.01, static_cast<double>(i + 1));
    }
    return std::pow(1.01, static_cast<double>(kBuckets));
  }

 private:
  std::atomic<uint64_t> buckets_[kBuckets] = {};
};

// Atomic because handlers of different connections run on different threads. A non-200 answer
// still counts as completed and enters the latency histogram.
struct Stats {
  Histogram latency;
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> connect_failures{0};
  std::atomic<uint64_t> bad_status{0};
  std::atomic<bool> stopping{false};
};

// One client with at most one request in flight. Its handlers run on the stream's strand, never
// two at once, so the plain members need no lock. Each pending operation holds a shared_ptr to the
// object, which must therefore be created by make_shared.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& ioc, const tcp::endpoint& ep, const std::string& request, Stats& stats,
       Clock::time_point start)
      : stream_(asio::make_strand(ioc)), ep_(ep), request_(request), stats_(stats), start_(start) {}

  void Start() { Connect(); }
  uint64_t completed() const { return completed_.load(); }
  double first_ms() const { return first_ms_.load(); }

 private:
  void Connect() {
    if (stats_.stopping) return;
    stream_.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->stats_.connect_failures++;
        return self->Retry();
      }
      beast::error_code ignored;
      self->stream_.socket().set_option(tcp::no_delay(true), ignored);
      self->Send();
    });
  }

  // Drops the socket and waits 100 ms, so that a refusing server is not hit in a tight loop. The
  // timer uses the stream's executor, which keeps the reconnect on the same strand.
  void Retry() {
    if (stats_.stopping) return;
    beast::error_code ignored;
    stream_.socket().close(ignored);
    timer_ = std::make_unique<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(100));
    timer_->async_wait([self = shared_from_this()](beast::error_code) { self->Connect(); });
  }

  void Send() {
    if (stats_.stopping) return;
    // Taken before the write, so latency spans sending, waiting and reading the whole body, but
    // not connecting.
    sent_at_ = Clock::now();
    asio::async_write(stream_, asio::buffer(request_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->stats_.errors++;
        return self->Retry();
      }
      self->Receive();
    });
  }

  void Receive() {
    // A parser serves a single message, so each response gets a fresh one. The limit is raised to
    // 4 GiB because Beast's default would fail large bodies.
    res_.emplace();
    res_->body_limit(1ull << 32);
    bhttp::async_read(stream_, buffer_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Checked before the error, so that answers and failures arriving after the stop are not
      // counted.
      if (self->stats_.stopping) return;
      if (ec) {
        self->stats_.errors++;
        // Leftover bytes of a broken response would otherwise be parsed as the start of the next
        // one.
        self->buffer_.clear();
        return self->Retry();
      }
      auto now = Clock::now();
      self->stats_.latency.Add(std::chrono::duration<double, std::micro>(now - self->sent_at_).count());
      if (self->res_->get().result_int() != 200) self->stats_.bad_status++;
      // fetch_add returns the old value, so 0 marks the first answer. Its time runs from the start
      // shared by all connections and includes connecting and retries.
      if (self->completed_.fetch_add(1) == 0) {
        self->first_ms_ = std::chrono::duration<double, std::milli>(now - self->start_).count();
      }
      bool keep = self->res_->get().keep_alive();
      // A server that closes after answering is no error: reconnect at once, without the retry
      // pause.
      if (!keep) {
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
        return self->Connect();
      }
      self->Send();
    });
  }

  beast::tcp_stream stream_;
  tcp::endpoint ep_;
  const std::string& request_;
  Stats& stats_;
  Clock::time_point start_;
  Clock::time_point sent_at_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> res_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::atomic<uint64_t> completed_{0};
  std::atomic<double> first_ms_{-1};
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = static_cast<uint16_t>(std::stoi(v));
    else if (k == "--path") o.path = v;
    else if (k == "--connections") o.connections = std::stoul(v);
    else if (k == "--duration") o.duration = std::stod(v);
    else if (k == "--threads") o.threads = static_cast<unsigned>(std::stoul(v));
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  asio::io_context ioc(static_cast<int>(o.threads));
  // make_address accepts only a numeric IP address and throws on a host name.
  tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nUser-Agent: qor-loadgen\r\n\r\n";
  Stats stats;

  auto start = Clock::now();
  std::vector<std::shared_ptr<Conn>> conns;
  conns.reserve(o.connections);
  for (size_t i = 0; i < o.connections; ++i) {
    conns.push_back(std::make_shared<Conn>(ioc, ep, request, stats, start));
    conns.back()->Start();
  }

  asio::steady_timer stop_timer(ioc, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration)));
  stop_timer.async_wait([&](beast::error_code) {
    stats.stopping = true;
    // Makes run() return on every thread; requests still in flight are abandoned uncounted.
    ioc.stop();
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < o.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<uint64_t> per_conn;
  uint64_t total = 0;
  size_t starved = 0;
  double slowest_first = 0;
  for (const auto& c : conns) {
    per_conn.push_back(c->completed());
    total += c->completed();
    if (c->completed() == 0) ++starved;
    // A starved connection still holds -1 and cannot raise the maximum, so this covers only
    // connections that got an answer.
    slowest_first = std::max(slowest_first, c->first_ms());
  }
  std::sort(per_conn.begin(), per_conn.end());
  double rps = static_cast<double>(total) / elapsed;
  double p50 = stats.latency.Quantile(0.50) / 1000, p90 = stats.latency.Quantile(0.90) / 1000,
         p99 = stats.latency.Quantile(0.99) / 1000, pmax = stats.latency.Quantile(1.0) / 1000;

  std::printf("target            http://%s:%u%s\n", o.host.c_str(), o.port, o.path.c_str());
  std::printf("connections       %zu for %.1f s (%u client threads)\n", o.connections, elapsed, o.threads);
  std::printf("requests          %llu  (%.0f req/s)\n", static_cast<unsigned long long>(total), rps);
  std::printf("latency ms        p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", p50, p90, p99, pmax);
  std::printf("per connection    min %llu  median %llu  max %llu requests\n",
              static_cast<unsigned long long>(per_conn.empty() ? 0 : per_conn.front()),
              static_cast<unsigned long long>(per_conn.empty() ? 0 : per_conn[per_conn.size() / 2]),
              static_cast<unsigned long long>(per_conn.empty() ? 0 : per_conn.back()));
  std::printf("starved           %zu connections completed 0 requests\n", starved);
  std::printf("first answer      slowest connection got its first answer after %.0f ms\n", slowest_first);
  std::printf("errors            %llu i/o, %llu connect, %llu non-200\n",
              static_cast<unsigned long long>(stats.errors.load()),
              static_cast<unsigned long long>(stats.connect_failures.load()),
              static_cast<unsigned long long>(stats.bad_status.load()));
  std::printf("RESULT rps=%.0f p50_ms=%.2f p99_ms=%.2f starved=%zu\n", rps, p50, p99, starved);
  // Connections are torn down by the process exit.
  std::fflush(stdout);
  // _Exit runs no destructors and flushes no streams, hence the explicit flush before it.
  std::_Exit(0);
}
