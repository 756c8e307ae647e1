/*
 * Wraps the rest of the handler chain through ctx.Next(). With Recovery inside RequestLogger, an
 * exception has already become a 500 when the log line reads the status.
 */
#include "server/middleware/global.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include <fmt/compile.h>
#include <fmt/core.h>

#include "pkg/common/logging.h"

namespace qor::middleware {

http::HandlerFunc RequestLogger() {
  return [](http::Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    ctx.Next();
    if (ctx.Deferred()) return;
    // The start time is copied because the lambda may run after this handler has returned; the
    // request is only referenced.
    auto line = [start, &req = ctx.req](const http::Response& res) {
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::string_view addr = req.remote_addr;
      if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
      // Parsed at compile time: this runs for every request.
      log::Stdout(fmt::format(FMT_COMPILE("[QOR] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} {}"), log::Timestamp(),
                              res.status, ms, addr, req.method, req.path));
    };
    // A held answer is logged when it is finished (the request outlives it).
    if (ctx.Held()) return ctx.Held()->AfterFinish(line);
    line(ctx.res);
  };
}

http::HandlerFunc Recovery() {
  return [](http::Context& ctx) {
    auto fail = [&ctx](std::string_view what) {
      log::Printf("[Recovery] panic recovered: {}", what);
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
      // A cancelled request keeps its response as it is.
      if (ctx.Cancelled()) return;
      ctx.res.status = 500;
      // A body can sit in any of these four members, so all are emptied to keep half-built content
      // out of the 500. Headers set earlier stay.
      ctx.res.body.clear();
      ctx.res.shared_body.reset();
      ctx.res.static_body.reset();
      ctx.res.shared_pieces.clear();
      ctx.Abort();
    };
    try {
      ctx.Next();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  };
}

http::HandlerFunc CORS() {
  return [](http::Context& ctx) {
    // Set before Next so that error answers from later handlers carry them too.
    ctx.res.SetHeader("Access-Control-Allow-Origin", "*");
    ctx.res.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    ctx.res.SetHeader("Access-Control-Allow-Headers", "Content-Type,Authorization,X-Client-ID,X-Client-Token");
    if (ctx.req.method == "OPTIONS") {
      ctx.res.status = 204;
      ctx.res.body.clear();
      ctx.Abort();
      return;
    }
    ctx.Next();
  };
}

}  // namespace qor::middleware
