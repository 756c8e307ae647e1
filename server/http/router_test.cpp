/*
 * Checks route matching, the order in which handlers run, and the request and response helpers,
 * without opening a socket. The router tests either inspect the result of Find directly or send a
 * request through Dispatch, which performs the lookup, fills a Context and runs the chain.
 * Handlers record their progress in a shared trace vector, so one comparison shows both which
 * handlers ran and in what order. The last two tests use Request and Response on their own.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/http/http.h"

namespace qor::http {
namespace {

// Runs the chain that Find picked and returns the response body.
std::string Dispatch(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = method;
  // Find gets the path as an argument, but handlers read it from the request, as the guard in the
  // abort test does, so both must be set.
  req.path = path;
  Response res;
  Context ctx(req, res);
  Router::Match m = r.Find(method, path);
  // The chain, parameters and pattern have to be in the context before Run, since the handlers
  // read them while it runs.
  ctx.SetChain(m.chain);
  ctx.SetParams(m.params);
  ctx.SetFullPath(m.full_path);
  ctx.Run();
  return res.body;
}

// The patterns overlap on purpose, so that the table covers precedence and backtracking as well as
// plain hits and misses.
TEST(RouterTest, FindMatchesSegmentsExactly) {
  Router r;
  HandlerFunc h = [](Context&) {};
  r.Add("GET", "/ping", {h}, "ping", Pool::Worker);
  r.Add("GET", "/", {h}, "root", Pool::Worker);
  r.Add("GET", "/admin/", {h}, "admin", Pool::Worker);
  r.Add("GET", "/api/admin/clients", {h}, "list", Pool::Worker);
  r.Add("POST", "/api/admin/clients", {h}, "create", Pool::Worker);
  // The only route on the Slow pool; the checks after the table use it to show that the pool
  // travels with the match.
  r.Add("GET", "/api/admin/clients/:id", {h}, "get", Pool::Slow);
  // Registered after ":id" on the same level, yet "stats" must win: literal segments come before
  // parameters whatever the order of registration.
  r.Add("GET", "/api/admin/clients/stats", {h}, "stats", Pool::Worker);
  r.Add("GET", "/api/admin/clients/:id/events/:eid", {h}, "event", Pool::Worker);
  r.Add("GET", "/files/*path", {h}, "files", Pool::Worker);
  // This and the next pattern force a step back: "/a/b/c" first enters the literal "b", which
  // leads only to "d", and has to return to ":x".
  r.Add("GET", "/a/:x/c", {h}, "axc", Pool::Worker);
  r.Add("GET", "/a/b/d", {h}, "abd", Pool::Worker);

  struct Case {
    std::string method, path, full_path;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // An empty full_path means that no route matched. The misses cover a different letter case, an
  // added or missing trailing slash, an empty parameter, and HEAD, which isn't served by a GET
  // route.
  const std::vector<Case> cases = {
      {"GET", "/ping", "/ping", {}},
      {"GET", "/ping/", "", {}},
      {"GET", "/PING", "", {}},
      {"HEAD", "/ping", "", {}},
      {"GET", "/", "/", {}},
      {"GET", "/admin/", "/admin/", {}},
      {"GET", "/admin", "", {}},
      {"GET", "/api/admin/clients", "/api/admin/clients", {}},
      {"POST", "/api/admin/clients", "/api/admin/clients", {}},
      {"DELETE", "/api/admin/clients", "", {}},
      {"GET", "/api/admin/clients/", "", {}},
      {"GET", "/api/admin/clients/17", "/api/admin/clients/:id", {{"id", "17"}}},
      {"GET", "/api/admin/clients/stats", "/api/admin/clients/stats", {}},
      {"GET", "/api/admin/clients/3/events/9", "/api/admin/clients/:id/events/:eid", {{"id", "3"}, {"eid", "9"}}},
      {"GET", "/api/admin/clients/3/events/", "", {}},
      {"GET", "/api/admin/clients/a%2Fb", "/api/admin/clients/:id", {{"id", "a%2Fb"}}},
      {"GET", "/files/a/b.js", "/files/*path", {{"path", "/a/b.js"}}},
      {"GET", "/files/", "/files/*path", {{"path", "/"}}},
      {"GET", "/files", "", {}},
      {"GET", "/a/b/c", "/a/:x/c", {{"x", "b"}}},
      {"GET", "/a/b/d", "/a/b/d", {}},
      {"GET", "", "", {}},
      {"GET", "*", "", {}},
  };
  for (const Case& c : cases) {
    Router::Match m = r.Find(c.method, c.path);
    EXPECT_EQ(m.full_path, c.full_path) << c.method << " " << c.path;
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
    // Holds for the misses too, since Find then returns the fallback chain; callers can run the
    // chain without a null check.
    ASSERT_NE(m.chain, nullptr);
  }
  EXPECT_EQ(r.Find("GET", "/api/admin/clients/1").pool, Pool::Slow);
  EXPECT_EQ(r.Find("GET", "/api/admin/clients").pool, Pool::Worker);

  // Routes() keeps the order of registration, so index 4 is the POST route, the fifth one added,
  // and index 10 the last.
  ASSERT_EQ(r.Routes().size(), 11u);
  EXPECT_EQ(r.Routes()[0].method, "GET");
  EXPECT_EQ(r.Routes()[0].path, "/ping");
  EXPECT_EQ(r.Routes()[0].name, "ping");
  EXPECT_EQ(r.Routes()[4].method, "POST");
  EXPECT_EQ(r.Routes()[10].path, "/a/b/d");
}

// Each middleware records "name>" before Next() and "<name" after it, so a correct trace is nested
// like brackets around the handler's own entry.
TEST(RouterTest, MiddlewareRunsGlobalThenGroupThenHandler) {
  Router r;
  std::vector<std::string> trace;
  auto mw = [&trace](std::string name) -> HandlerFunc {
    // The name is captured by value because the handler runs long after the call that made it has
    // returned; the trace is captured by reference so that the test sees the entries.
    return [&trace, name](Context& c) {
      trace.push_back(name + ">");
      c.Next();
      trace.push_back("<" + name);
    };
  };
  r.Use(mw("g1"));
  RouteGroup api = r.Group("/api", {mw("api")});
  RouteGroup admin = api.Group("/admin", {mw("admin")});
  admin.GET("/items/:id", [&trace](Context& c) { trace.push_back("h:" + std::string(c.Param("id"))); });
  // Written without a leading slash: joining it to the prefix has to supply one, giving
  // "/api/health".
  api.GET("health", [&trace](Context&) { trace.push_back("health"); });
  // Added after the routes, still runs for them.
  r.Use(mw("g2"));
  r.NoRoute([&trace](Context& c) {
    trace.push_back("fallback");
    c.res.status = 404;
  });

  Dispatch(r, "GET", "/api/admin/items/5");
  // The second group inherits "api" from its parent, so "api" runs before "admin", and both come
  // after g1 and g2, although g2 was added last.
  EXPECT_EQ(trace, (std::vector<std::string>{"g1>", "g2>", "api>", "admin>", "h:5", "<admin", "<api", "<g2", "<g1"}));

  trace.clear();
  Dispatch(r, "GET", "/api/health");
  EXPECT_EQ(trace, (std::vector<std::string>{"g1>", "g2>", "api>", "health", "<api", "<g2", "<g1"}));

  // The fallback runs behind the global middleware only, also for a path
  // that exists with another method.
  trace.clear();
  Dispatch(r, "DELETE", "/api/admin/items/5");
  EXPECT_EQ(trace, (std::vector<std::string>{"g1>", "g2>", "fallback", "<g2", "<g1"}));
}

// Covers two rules of the chain: a handler that returns without calling Next() doesn't stop it,
// while Abort() keeps the later handlers from running.
TEST(RouterTest, AbortStopsLaterHandlersAndNextIsOptional) {
  Router r;
  std::vector<std::string> trace;
  r.Use([&trace](Context& c) {
    trace.push_back("log>");
    c.Next();
    // Runs after the rest of the chain has returned, so it sees an abort made further in. The bool
    // is printed as a number, 1 or 0.
    trace.push_back("<log aborted=" + std::to_string(c.IsAborted()));
  });
  // Does not call Next(): the chain still goes on after it returns.
  r.Use([&trace](Context&) { trace.push_back("plain"); });
  RouteGroup guarded = r.Group("/g", {[&trace](Context& c) {
                                 trace.push_back("guard");
                                 // Only the denied path aborts. For "/g/allow" the guard simply
                                 // returns, and the handler runs without any Next() from it.
                                 if (c.req.path == "/g/deny") {
                                   c.res.status = 401;
                                   c.Abort();
                                 }
                               }});
  guarded.GET("/deny", [&trace](Context&) { trace.push_back("handler"); });
  guarded.GET("/allow", [&trace](Context&) { trace.push_back("handler"); });

  Dispatch(r, "GET", "/g/deny");
  // The handler is missing, but the code after Next() in the first middleware still runs: an abort
  // skips later links and doesn't unwind the ones already entered.
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "plain", "guard", "<log aborted=1"}));
  trace.clear();
  Dispatch(r, "GET", "/g/allow");
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "plain", "guard", "handler", "<log aborted=0"}));
}

TEST(RouterTest, DefaultFallbackAndContextValues) {
  Router r;
  r.Use([](Context& c) { c.Set("user", std::string("admin")); });
  // An empty prefix leaves the path as it is, so the pattern stays "/who/:id".
  r.Group("").GET("/who/:id", [](Context& c) {
    const std::string* user = c.GetAs<std::string>("user");
    // The body strings together several lookups: a value set by the middleware, a captured
    // parameter, an unknown parameter, the pattern, and the same value asked for as the wrong
    // type.
    c.res.body = (user ? *user : "?") + "/" + std::string(c.Param("id")) + "/" + std::string(c.Param("nope")) +
                 "/" + c.FullPath() + "/" + (c.GetAs<int>("user") ? "int" : "-");
  });
  // The three slashes in a row are the separators on both sides of the empty "nope" followed by
  // the pattern's own leading slash. The final "-" shows that asking for a string as an int gives
  // null.
  EXPECT_EQ(Dispatch(r, "GET", "/who/3"), "admin/3///who/:id/-");
  EXPECT_EQ(Dispatch(r, "GET", "/nothing"), "404 page not found");
}

// A duplicate is one of method and pattern together, so the same path under POST is accepted. The
// other two failures are a wildcard that isn't the last segment and a path without a leading
// slash.
TEST(RouterTest, RegistrationErrorsThrow) {
  Router r;
  HandlerFunc h = [](Context&) {};
  r.Add("GET", "/x/:id", {h}, "", Pool::Worker);
  EXPECT_THROW(r.Add("GET", "/x/:id", {h}, "", Pool::Worker), std::logic_error);
  EXPECT_NO_THROW(r.Add("POST", "/x/:id", {h}, "", Pool::Worker));
  EXPECT_THROW(r.Add("GET", "/f/*rest/more", {h}, "", Pool::Worker), std::logic_error);
  EXPECT_THROW(r.Add("GET", "nolead", {h}, "", Pool::Worker), std::logic_error);
}

TEST(RequestTest, QueryDecodesAndFirstValueWins) {
  Request req;
  // Each pair tests one rule: "%26" becomes "&" only after the pairs are split, "flag" without "="
  // has an empty value, and the malformed "%zz" is passed over, so the later "bad=ok" supplies the
  // value.
  req.query = "a=1&b=hello+world&c=%E4%B8%AD%26x&a=2&empty=&flag&bad=%zz&bad=ok&k%20ey=v";
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"a", "1"},          {"b", "hello world"}, {"c", "\xE4\xB8\xAD&x"}, {"empty", ""},
      {"flag", ""},        {"bad", "ok"},        {"k ey", "v"},           {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(req.Query(c.key), c.value) << c.key;

  // Two headers differ only in letter case: lookup ignores case and returns the first, "a". A
  // missing header reads as an empty string, so only HasHeader tells it from an empty one.
  req.headers = {{"Content-Type", "application/json"}, {"X-Client-ID", "a"}, {"x-client-id", "b"}};
  EXPECT_EQ(req.GetHeader("content-type"), "application/json");
  EXPECT_EQ(req.GetHeader("X-CLIENT-ID"), "a");
  EXPECT_TRUE(req.HasHeader("x-client-id"));
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.GetHeader("Authorization"), "");
}

TEST(ResponseTest, HeadersAndBodySources) {
  Response res;
  res.AddHeader("Set-Cookie", "a=1");
  res.AddHeader("set-cookie", "b=2");
  // SetHeader replaces both earlier cookies, although the names differ in case, and leaves a
  // single entry.
  res.SetHeader("SET-COOKIE", "c=3");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.GetHeader("Set-Cookie"), "c=3");

  // The sources are set one after another without clearing the earlier ones, which shows their
  // precedence: shared over static, static over the response's own body.
  res.body = "own";
  EXPECT_EQ(res.BodyView(), "own");
  res.static_body = std::string_view("static");
  EXPECT_EQ(res.BodyView(), "static");
  res.shared_body = std::make_shared<const std::string>("shared");
  EXPECT_EQ(res.BodyView(), "shared");
  // The sent text can only show if the shared and static bodies no longer take precedence, so Send
  // has to displace both.
  res.Send(201, "text/plain", "sent");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.BodyView(), "sent");
  EXPECT_EQ(res.GetHeader("content-type"), "text/plain");
}

}  // namespace
}  // namespace qor::http
