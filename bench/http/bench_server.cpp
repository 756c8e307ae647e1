// Demo server for load tests of the HTTP engine.
//
//   GET /work         small JSON after ~0.2 ms of blocking work (worker pool)
//   GET /work-slow    the same on the slow pool
//   GET /<file>       files of --files DIR held in memory and sent without
//                     copying, as a cached document is (e.g. small.json,
//                     policy.json), for comparison with a static file server
//
// Usage: qor_http_bench_server [--host H] [--port P] [--files DIR]
//                              [--io-threads N] [--workers N] [--slow N]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/http/http.h"

namespace {

void Work(qor::http::Context& c) {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  c.res.Send(200, "application/json; charset=utf-8", R"({"code":0,"message":"ok","data":{"n":42}})");
}

}  // namespace

int main(int argc, char** argv) {
  qor::http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 18080;
  std::string files;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") opts.host = v;
    else if (k == "--port") opts.port = static_cast<uint16_t>(std::stoi(v));
    else if (k == "--files") files = v;
    else if (k == "--io-threads") opts.io_threads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--workers") opts.worker_threads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--slow") opts.slow_threads = static_cast<unsigned>(std::stoul(v));
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }

  qor::http::Router router;
  router.GET("/work", Work, "work");
  router.GET("/work-slow", Work, "work-slow", qor::http::Pool::Slow);
  if (!files.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(files)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      auto body = std::make_shared<const std::string>(ss.str());
      std::string type = entry.path().extension() == ".json" ? "application/json" : "application/octet-stream";
      std::string route = "/";
      route += entry.path().filename().string();
      router.GET(route, [body, type](qor::http::Context& c) {
        c.res.SetHeader("Content-Type", type);
        c.res.shared_body = body;
      });
    }
  }

  qor::http::Server server(router, opts);
  if (auto r = server.Listen(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("listening on %s:%u\n", opts.host.c_str(), server.Port());
  std::fflush(stdout);
  if (auto r = server.Run(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
