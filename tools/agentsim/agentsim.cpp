// qor-agentsim: simulated firewall agents driving a qor-server over HTTP.
//
// Each agent registers with its own X-Client-ID / X-Client-Token pair on its
// own keep-alive connection, then loops until the duration is over or its
// batches are sent: it posts a batch of access records, and with --mixed
// also sends a heartbeat and fetches its policy every --every batches.
// Source addresses come from a pool in 198.18.0.0/15; the first --hot of them
// are drawn more often, mostly as "block" records, so that automatic blocking
// has something to find.
//
//   qor-agentsim --port 8080 --agents 8 --duration 10 --batch 100
//   qor-agentsim --port 8080 --agents 1 --register-only --prefix bench
//
// --port takes a comma-separated list: agent n talks to the n-th port
// (round robin), so that several servers on one database share the agents.
// The command ids that heartbeat answers carry are counted, and any handed
// out twice reported; --commands FILE also writes every id received, one a
// line, so that the ids received by several simulators can be compared.
// --batch 0 sends no log batches (with --mixed: heartbeats and policy
// fetches only). --heartbeats sends heartbeats alone, back to back; with
// --report each carries a policy report, as agents that report what they
// enforce send them.
//
// Policy modes (no log batches):
//   --longpoll W: each agent fetches its policy, then waits for changes
//     with If-None-Match and ?wait=W, fetch after fetch. With --admin-token
//     T, once every agent waits, one block-list entry is added through the
//     admin API and the time until each agent holds the new document is
//     reported (p50, p99, max; how many within 1 s and 2 s).
//   --conditional S: each agent makes a conditional fetch every S seconds
//     (304 while nothing changes); --threads N drives the agents from N
//     threads, each agent on its own connection; --unconditional leaves
//     If-None-Match out (the whole document every time, as agents did).
//
// Prints one summary: requests, records stored, rates, failures, commands.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8080";
  std::string prefix = "sim";
  int agents = 4;
  double duration = 10;   // seconds; 0: --batches decides
  long batches = 0;       // per agent; 0: --duration decides
  int batch = 100;        // records per post
  int ips = 5000;         // distinct source addresses
  int hot = 20;           // of them drawn often
  int every = 10;         // --mixed: heartbeat + policy fetch every this many batches
  bool mixed = false;
  bool register_only = false;
  bool gzip = false;
  std::string commands_file;  // where to write every command id received
  int longpoll = 0;           // seconds of ?wait=; 0: not in this mode
  std::string admin_token;
  double conditional = 0;     // seconds between conditional fetches; 0: not in this mode
  int threads = 0;            // --conditional: threads driving the agents
  bool unconditional = false; // --conditional without If-None-Match (the whole document each time)
  bool heartbeats = false;    // heartbeats alone
  bool report = false;        // heartbeats carry a policy report
};

struct Totals {
  std::atomic<long> requests{0}, records{0}, failures{0}, rule_fetches{0}, rule_bytes{0};
  std::mutex mu;
  std::unordered_set<std::string> commands;  // guarded by mu
  std::vector<std::string> received;         // every id, in order; guarded by mu
  long twice = 0;                            // guarded by mu

  void Command(const std::string& id) {
    std::lock_guard lock(mu);
    received.push_back(id);
    if (!commands.insert(id).second) ++twice;
  }
};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
  return out;
}

// What a policy fetch answered.
struct Fetched {
  int status = 0;  // 0: the exchange failed
  std::string etag;
};

std::string Address(int i) { return "198.18." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff); }

class Agent {
 public:
  Agent(const Options& o, int n, Totals& t)
      : o_(o), t_(t), id_(o.prefix + "-" + std::to_string(n)), token_("tok-" + id_), rng_(n * 7919 + 1) {
    auto ports = Split(o.port);
    port_ = ports.empty() ? o.port : ports[n % ports.size()];
  }

  bool Connect() {
    try {
      tcp::resolver resolver(io_);
      asio::connect(socket_, resolver.resolve(o_.host, port_));
      socket_.set_option(tcp::no_delay(true));
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: connect: %s\n", id_.c_str(), e.what());
      return false;
    }
  }

  // The envelope's code, or -1 when the exchange failed.
  int Call(http::verb method, const std::string& target, const std::string& body, size_t* bytes = nullptr,
           nlohmann::json* answer = nullptr) {
    try {
      http::request<http::string_body> req{method, target, 11};
      req.set(http::field::host, o_.host);
      req.set("X-Client-ID", id_);
      req.set("X-Client-Token", token_);
      if (o_.gzip) req.set(http::field::accept_encoding, "gzip");
      if (method != http::verb::get) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
      }
      http::write(socket_, req);
      http::response_parser<http::string_body> parser;
      parser.body_limit(1u << 30);
      http::read(socket_, buffer_, parser);
      const auto& res = parser.get();
      t_.requests++;
      if (bytes) *bytes = res.body().size();
      if (res.result_int() != 200) return -1;
      if (res[http::field::content_encoding] == "gzip") return 0;
      auto doc = nlohmann::json::parse(res.body(), nullptr, false);
      if (answer) *answer = doc;
      return doc.is_object() ? doc.value("code", -1) : -1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s %s: %s\n", id_.c_str(), std::string(http::to_string(method)).c_str(),
                   target.c_str(), e.what());
      return -1;
    }
  }

  bool Register() {
    if (!Connect()) return false;
    std::string reg = nlohmann::json{{"name", id_}, {"hostname", id_ + ".sim"}, {"ip", "127.0.0.1"},
                                     {"os", "linux"}, {"version", "sim"}}.dump();
    return Call(http::verb::post, "/api/client/register", reg) == 0;
  }

  // A policy fetch, conditional on `etag` when given.
  Fetched Fetch(const std::string& target, const std::string& etag) {
    try {
      http::request<http::string_body> req{http::verb::get, target, 11};
      req.set(http::field::host, o_.host);
      req.set("X-Client-ID", id_);
      req.set("X-Client-Token", token_);
      if (o_.gzip) req.set(http::field::accept_encoding, "gzip");
      if (!etag.empty()) req.set(http::field::if_none_match, etag);
      http::write(socket_, req);
      http::response_parser<http::string_body> parser;
      parser.body_limit(1u << 30);
      http::read(socket_, buffer_, parser);
      t_.requests++;
      const auto& res = parser.get();
      return Fetched{static_cast<int>(res.result_int()), std::string(res[http::field::etag])};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: GET %s: %s\n", id_.c_str(), target.c_str(), e.what());
      return {};
    }
  }

  // --longpoll: waits for changes until `end`; `changed` is told the moment
  // each new document arrives.
  void LongPoll(Clock::time_point end, std::atomic<int>& ready, const std::function<void()>& changed) {
    Fetched first = Fetch("/api/client/rules", "");
    if (first.status != 200) {
      t_.failures++;
      ready++;
      return;
    }
    std::string etag = first.etag;
    std::string target = "/api/client/rules?wait=" + std::to_string(o_.longpoll);
    bool counted = false;
    while (Clock::now() < end) {
      if (!counted) {
        counted = true;
        ready++;
      }
      Fetched f = Fetch(target, etag);
      if (f.status == 200) {
        etag = f.etag;
        changed();
      } else if (f.status != 304) {
        t_.failures++;
        return;
      }
    }
  }

  // --conditional: one conditional fetch; false when it failed.
  bool Conditional() {
    Fetched f = Fetch("/api/client/rules", o_.unconditional ? "" : etag_);
    if (f.status == 200) etag_ = f.etag;
    return f.status == 200 || f.status == 304;
  }

  void Run(Clock::time_point end) {
    if (!Connect()) {
      t_.failures++;
      return;
    }
    std::string reg = nlohmann::json{{"name", id_}, {"hostname", id_ + ".sim"}, {"ip", "127.0.0.1"},
                                     {"os", "linux"}, {"version", "sim"}}.dump();
    if (Call(http::verb::post, "/api/client/register", reg) != 0) t_.failures++;
    if (o_.register_only) return;
    if (o_.heartbeats) {
      std::string body = o_.report ? nlohmann::json{{"policy",
                                                     {{"applied_at", "2026-12-18T08:00:00+08:00"},
                                                      {"entries", 100000},
                                                      {"error", ""},
                                                      {"etag", "\"0123456789abcdef\""},
                                                      {"rules", 12}}}}
                                         .dump()
                                   : std::string(R"({"version":"sim"})");
      while (Clock::now() < end)
        if (Call(http::verb::post, "/api/client/heartbeat", body) != 0) t_.failures++;
      return;
    }

    std::vector<std::string> bodies;
    for (int i = 0; i < 8; ++i) bodies.push_back(Batch());
    for (long n = 0;; ++n) {
      if (o_.batches > 0 ? n >= o_.batches : Clock::now() >= end) break;
      if (o_.batch > 0) {
        if (Call(http::verb::post, "/api/client/logs", bodies[n % bodies.size()]) == 0) {
          t_.records += o_.batch;
        } else {
          t_.failures++;
        }
      }
      if (o_.mixed && n % o_.every == 0) {
        nlohmann::json beat;
        if (Call(http::verb::post, "/api/client/heartbeat", R"({"version":"sim"})", nullptr, &beat) != 0) {
          t_.failures++;
        } else if (beat.contains("data") && beat["data"].contains("commands")) {
          for (const auto& c : beat["data"]["commands"]) t_.Command(c.value("id", ""));
        }
        size_t bytes = 0;
        if (Call(http::verb::get, "/api/client/rules", "", &bytes) != 0) t_.failures++;
        t_.rule_fetches++;
        t_.rule_bytes += long(bytes);
      }
    }
  }

 private:
  std::string Batch() {
    static const char* kAgents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0",
                                    "curl/8.5.0", "python-requests/2.31", "Go-http-client/1.1",
                                    "Mozilla/5.0 (compatible; Googlebot/2.1)"};
    static const char* kPaths[] = {"/", "/index.html", "/api/login", "/wp-login.php", "/static/app.js"};
    std::uniform_int_distribution<int> pick(0, o_.ips - 1), hot(0, std::max(o_.hot, 1) - 1), pct(0, 99);
    nlohmann::json logs = nlohmann::json::array();
    for (int i = 0; i < o_.batch; ++i) {
      bool is_hot = o_.hot > 0 && pct(rng_) < 20;
      int ip = is_hot ? hot(rng_) : pick(rng_);
      bool block = is_hot ? pct(rng_) < 90 : pct(rng_) < 10;
      logs.push_back({{"source_ip", Address(ip)},
                      {"dest_port", pct(rng_) < 70 ? 80 : 443},
                      {"protocol", "tcp"},
                      {"user_agent", kAgents[pct(rng_) % 5]},
                      {"path", kPaths[pct(rng_) % 5]},
                      {"country", "中国"},
                      {"province", "广东"},
                      {"city", "深圳"},
                      {"district", "南山"},
                      {"action", block ? "block" : "allow"},
                      {"rule_id", block ? 3 : 0},
                      {"rule_name", block ? "ua-bots" : ""},
                      {"bytes", 200 + pct(rng_) * 37}});
    }
    return nlohmann::json{{"logs", logs}}.dump();
  }

  const Options& o_;
  Totals& t_;
  std::string id_, token_, port_;
  std::mt19937 rng_;
  std::string etag_;
  // Every exchange is synchronous, so all agents share one context: one per
  // agent would take descriptors of its own (10,000 agents run out).
  static inline asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

void Usage() {
  std::fprintf(stderr,
               "usage: qor-agentsim [--host H] [--port P[,P...]] [--agents N] [--prefix NAME] [--duration SEC]\n"
               "                    [--batches M] [--batch RECORDS] [--ips K] [--hot K] [--mixed] [--every N]\n"
               "                    [--gzip] [--register-only] [--commands FILE] [--heartbeats [--report]]\n"
               "                    [--longpoll WAIT [--admin-token T]] [--conditional SEC [--threads N] [--unconditional]]\n");
}

// Registers every agent from a few threads; false when any failed.
bool RegisterAll(std::vector<std::unique_ptr<Agent>>& agents, Totals& t) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (size_t n; (n = next++) < agents.size();) {
        if (!agents[n]->Register()) t.failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  return t.failures == 0;
}

// Adds one block-list entry through the admin API; false on failure.
bool AddBlock(const Options& o, const std::string& ip) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    tcp::resolver resolver(io);
    asio::connect(s, resolver.resolve(o.host, Split(o.port).front()));
    http::request<http::string_body> req{http::verb::post, "/api/admin/blocked-ips", 11};
    req.set(http::field::host, o.host);
    req.set(http::field::authorization, "Bearer " + o.admin_token);
    req.set(http::field::content_type, "application/json");
    req.body() = nlohmann::json{{"ip", ip}, {"reason", "longpoll bench"}}.dump();
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    auto doc = nlohmann::json::parse(res.body(), nullptr, false);
    return doc.is_object() && doc.value("code", -1) == 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "admin: %s\n", e.what());
    return false;
  }
}

int LongPollRun(const Options& o, std::vector<std::unique_ptr<Agent>>& agents, Totals& t) {
  if (!RegisterAll(agents, t)) return 1;
  std::atomic<int> ready{0};
  std::mutex mu;
  std::vector<double> arrivals;  // seconds after the change; guarded by mu
  std::atomic<int64_t> changed_at{0};  // steady-clock ticks of the change; 0: none yet
  auto changed = [&] {
    int64_t at = changed_at.load();
    if (at == 0) return;
    double s = std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(at)).count();
    std::lock_guard lock(mu);
    arrivals.push_back(s);
  };
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  std::vector<std::thread> threads;
  for (auto& a : agents) threads.emplace_back([&a, end, &ready, &changed] { a->LongPoll(end, ready, changed); });

  int result = 0;
  if (!o.admin_token.empty()) {
    while (ready.load() < int(agents.size()) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last fetches sent need a moment to reach the server and wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    changed_at = Clock::now().time_since_epoch().count();
    if (!AddBlock(o, "198.19.255.254")) {
      std::fprintf(stderr, "admin: the block-list entry was not added\n");
      result = 1;
    }
    auto limit = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (arrivals.size() >= agents.size()) break;
      }
      if (Clock::now() > limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> got;
    {
      std::lock_guard lock(mu);
      got = arrivals;
    }
    std::sort(got.begin(), got.end());
    auto pct = [&](double p) { return got.empty() ? 0.0 : got[std::min(got.size() - 1, size_t(p * got.size()))]; };
    size_t in1 = std::count_if(got.begin(), got.end(), [](double s) { return s <= 1.0; });
    size_t in2 = std::count_if(got.begin(), got.end(), [](double s) { return s <= 2.0; });
    std::printf("longpoll: %zu agents waiting; new entry reached %zu: p50 %.3f s, p99 %.3f s, max %.3f s; "
                "within 1 s %.1f%% (goal >= 99%%), within 2 s %.1f%% (goal 100%%)\n",
                agents.size(), got.size(), pct(0.5), pct(0.99), got.empty() ? 0.0 : got.back(),
                100.0 * in1 / agents.size(), 100.0 * in2 / agents.size());
    std::fflush(stdout);
    if (got.size() < agents.size()) result = 1;
  }
  for (auto& th : threads) th.join();
  return t.failures > 0 ? 1 : result;
}

int ConditionalRun(const Options& o, std::vector<std::unique_ptr<Agent>>& agents, Totals& t) {
  if (!RegisterAll(agents, t)) return 1;
  t.requests = 0;
  // Tells a watching script that the fetches begin.
  std::printf("registered %zu agents\n", agents.size());
  std::fflush(stdout);
  int nthreads = o.threads > 0 ? o.threads : 16;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.conditional));
  std::vector<std::thread> threads;
  for (int k = 0; k < nthreads; ++k) {
    threads.emplace_back([&, k] {
      // This thread's agents, each due once per period, spread evenly.
      std::vector<Agent*> mine;
      for (size_t n = k; n < agents.size(); n += nthreads) mine.push_back(agents[n].get());
      if (mine.empty()) return;
      auto step = every / mine.size();
      auto due = start + step * k / nthreads;
      for (size_t i = 0; Clock::now() < end; ++i) {
        std::this_thread::sleep_until(due);
        if (!mine[i % mine.size()]->Conditional()) t.failures++;
        due += step;
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("conditional: %zu agents every %.1f s, %.2f s: requests %ld (%.0f/s), failures %ld\n", agents.size(),
              o.conditional, secs, t.requests.load(), t.requests / secs, t.failures.load());
  return t.failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--host") o.host = val();
    else if (k == "--port") o.port = val();
    else if (k == "--prefix") o.prefix = val();
    else if (k == "--agents") o.agents = std::stoi(val());
    else if (k == "--duration") o.duration = std::stod(val());
    else if (k == "--batches") o.batches = std::stol(val());
    else if (k == "--batch") o.batch = std::stoi(val());
    else if (k == "--ips") o.ips = std::max(1, std::stoi(val()));
    else if (k == "--hot") o.hot = std::stoi(val());
    else if (k == "--every") o.every = std::max(1, std::stoi(val()));
    else if (k == "--mixed") o.mixed = true;
    else if (k == "--gzip") o.gzip = true;
    else if (k == "--register-only") o.register_only = true;
    else if (k == "--commands") o.commands_file = val();
    else if (k == "--longpoll") o.longpoll = std::max(1, std::stoi(val()));
    else if (k == "--admin-token") o.admin_token = val();
    else if (k == "--conditional") o.conditional = std::stod(val());
    else if (k == "--threads") o.threads = std::max(1, std::stoi(val()));
    else if (k == "--unconditional") o.unconditional = true;
    else if (k == "--heartbeats") o.heartbeats = true;
    else if (k == "--report") o.report = true;
    else {
      Usage();
      return 2;
    }
  }

  Totals t;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < o.agents; ++i) agents.push_back(std::make_unique<Agent>(o, i, t));
  if (o.longpoll > 0) return LongPollRun(o, agents, t);
  if (o.conditional > 0) return ConditionalRun(o, agents, t);
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  std::vector<std::thread> threads;
  for (auto& a : agents) threads.emplace_back([&a, end] { a->Run(end); });
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("agents %d, %.2f s: requests %ld (%.0f/s), records %ld (%.0f/s), failures %ld",
              o.agents, secs, t.requests.load(), t.requests / secs, t.records.load(), t.records / secs,
              t.failures.load());
  if (t.rule_fetches > 0) std::printf(", policy fetches %ld (avg %ld bytes)", t.rule_fetches.load(), t.rule_bytes / t.rule_fetches);
  std::printf(", commands received %zu (handed out twice: %ld)\n", t.commands.size(), t.twice);
  if (!o.commands_file.empty()) {
    std::FILE* f = std::fopen(o.commands_file.c_str(), "w");
    if (!f) {
      std::perror(o.commands_file.c_str());
      return 1;
    }
    for (const auto& id : t.received) std::fprintf(f, "%s\n", id.c_str());
    std::fclose(f);
  }
  return t.failures > 0 ? 1 : 0;
}
