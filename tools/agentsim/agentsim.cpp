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
// fetches only).
//
// Prints one summary: requests, records stored, rates, failures, commands.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

  void Run(Clock::time_point end) {
    if (!Connect()) {
      t_.failures++;
      return;
    }
    std::string reg = nlohmann::json{{"name", id_}, {"hostname", id_ + ".sim"}, {"ip", "127.0.0.1"},
                                     {"os", "linux"}, {"version", "sim"}}.dump();
    if (Call(http::verb::post, "/api/client/register", reg) != 0) t_.failures++;
    if (o_.register_only) return;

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
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

void Usage() {
  std::fprintf(stderr,
               "usage: qor-agentsim [--host H] [--port P[,P...]] [--agents N] [--prefix NAME] [--duration SEC]\n"
               "                    [--batches M] [--batch RECORDS] [--ips K] [--hot K] [--mixed] [--every N]\n"
               "                    [--gzip] [--register-only] [--commands FILE]\n");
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
    else {
      Usage();
      return 2;
    }
  }

  Totals t;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < o.agents; ++i) agents.push_back(std::make_unique<Agent>(o, i, t));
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
