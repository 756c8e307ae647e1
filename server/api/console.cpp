/*
 * Checks the embedded web files, then builds the handlers that serve them and binds these to the
 * router. The index page is one view of embedded bytes, shared by the direct routes and the
 * fallback. That fallback serves both as the router's answer for unmatched paths and as the
 * handler given to the asset server.
 */
#include "server/api/console.h"

#include <algorithm>

#include <fmt/core.h>

#include "server/http/static_files.h"

namespace qor::api {

namespace {

constexpr std::string_view kAssetsPrefix = "/admin/assets/";

// Every console file: no other site may show it in a frame (clickjacking),
// and browsers take its type as sent.
void ConsoleHeaders(http::Response& res) {
  res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::expected<void, std::string> RegisterConsole(http::Router& router, std::span<const http::EmbeddedFile> files) {
  // Both checks come before the first route, so a failed call leaves the router as it was.
  bool has_assets = std::any_of(files.begin(), files.end(), [](const auto& f) { return f.path.starts_with("assets/"); });
  if (!has_assets) return std::unexpected(std::string("web assets 目录缺失: open web/assets: file does not exist"));
  auto index_it = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.path == "index.html"; });
  if (index_it == files.end())
    return std::unexpected(std::string("web index.html 缺失: open web/index.html: file does not exist"));
  // Only a view is captured by the handlers, so the embedded bytes must outlive the routes.
  const std::string_view index = index_it->data;

  auto serve_index = [index](http::Context& ctx) {
    ConsoleHeaders(ctx.res);
    ctx.res.status = 200;
    // Browsers may store the page but must revalidate it before each reuse.
    ctx.res.SetHeader("Cache-Control", "no-cache");
    ctx.res.SetHeader("Content-Type", "text/html; charset=utf-8");
    ctx.res.static_body = index;
  };

  auto fallback = [serve_index](http::Context& ctx) {
    std::string_view path = ctx.req.path;
    // "/admin/logs" gets the index page with status 200, while "/admin/assets/x.js" and
    // "/administrator" get the 404, so a missing script is not answered with HTML.
    if (path == "/admin" || path == "/admin/" || (path.starts_with("/admin/") && !path.starts_with(kAssetsPrefix))) {
      serve_index(ctx);
      return;
    }
    ctx.res.Send(404, "application/json; charset=utf-8", R"({"error":"not found"})");
  };

  // Inside the lambda, files is the handler made by ServeEmbedded, not the span it was made from.
  auto assets = [files = http::ServeEmbedded(files, kAssetsPrefix, "assets", fallback)](http::Context& ctx) {
    ConsoleHeaders(ctx.res);
    files(ctx);
  };
  auto root = router.Group("");
  root.GET("/admin/assets/*filepath", assets, "ServeAssets");
  root.HEAD("/admin/assets/*filepath", assets, "ServeAssets");
  root.GET("/admin", serve_index, "ConsoleIndex");
  root.GET("/admin/", serve_index, "ConsoleIndex");
  root.GET("/", [](http::Context& ctx) {
    ctx.res.status = 302;
    ctx.res.SetHeader("Location", "/admin/");
  }, "RedirectToConsole");
  router.NoRoute(fallback);
  return {};
}

}  // namespace qor::api
