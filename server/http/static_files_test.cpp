/*
 * Runs the embedded-file handler over a small fixed tree and checks status, headers, body and
 * whether the request was passed on to the fallback. The fixture tests call the handler directly:
 * Serve builds a request and context, runs the handler once and returns copies of what it left
 * behind. The wire test puts the same kind of handler behind a router and a loopback server, where
 * Content-Length and the missing body of a HEAD answer can be observed. The last test checks the
 * extension lookup on its own.
 */
#include "server/http/static_files.h"

#include <gtest/gtest.h>

#include "server/http/test_client.h"

namespace qor::http {
namespace {

// Denotes the same instant as kLastModified, so change the two together. The earlier and later
// dates in ConditionalRequests are picked around it.
constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::string_view kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

// Each entry gives a path, its content, a quoted ETag and a modification time. Several exist for
// one edge case: an upper-case extension, a name with HTML special characters, a nested folder, a
// zero time with no extension, and empty content. The two paths outside "assets" must stay
// unreachable through the prefix.
const EmbeddedFile kFiles[] = {
    {"index.html", "<html>index</html>", "\"idx\"", kMtime},
    {"assets/app.js", "console.log('app');", "\"js1\"", kMtime},
    {"assets/style.CSS", "body{}", "\"css1\"", kMtime},
    {"assets/digits.txt", "0123456789", "\"dig\"", kMtime},
    {"assets/a&b<c>.png", "PNG", "\"png\"", kMtime},
    {"assets/fonts/x.woff2", "W2", "\"w2\"", kMtime},
    {"assets/blob", "??", "\"bl\"", 0},
    {"assets/empty.json", "", "\"e\"", kMtime},
    {"other/secret.txt", "secret", "\"s\"", kMtime},
};

struct Result {
  int status;
  std::string body;
  Response res;
  bool fell_through;
};

// The fallback marks the context as well as answering 404, which lets Serve tell a request that
// was passed on from a 404 produced in some other way.
class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest()
      : handler_(ServeEmbedded(kFiles, "/admin/assets/", "assets", [](Context& c) {
          c.res.Send(404, "application/json; charset=utf-8", "{\"error\":\"not found\"}");
          c.Set("fell_through", true);
        })) {}

  // The path goes in exactly as written, with no router or decoding in front, so the percent
  // escapes in the cases below are the handler's own work.
  Result Serve(std::string method, std::string path, std::vector<Header> headers = {}) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    Response res;
    Context ctx(req, res);
    handler_(ctx);
    bool fell = ctx.Get("fell_through") != nullptr;
    // Copied into a string of its own, because the response and context end with this call.
    std::string body(res.BodyView());
    return {res.status, body, res, fell};
  }

  HandlerFunc handler_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndValidators) {
  // The type follows the extension without regard to case, and a name with no extension gets the
  // generic type. The escaped path decodes to "a&b<c>.png" before the lookup.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/admin/assets/app.js", "text/javascript; charset=utf-8"},
      {"/admin/assets/style.CSS", "text/css; charset=utf-8"},
      {"/admin/assets/digits.txt", "text/plain; charset=utf-8"},
      {"/admin/assets/a%26b%3Cc%3E.png", "image/png"},
      {"/admin/assets/fonts/x.woff2", "font/woff2"},
      {"/admin/assets/blob", "application/octet-stream"},
      {"/admin/assets/empty.json", "application/json"},
  };
  for (const auto& [path, type] : cases) {
    Result r = Serve("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.fell_through) << path;
    EXPECT_EQ(r.res.GetHeader("Content-Type"), type) << path;
    EXPECT_EQ(r.res.GetHeader("Accept-Ranges"), "bytes") << path;
  }
  Result js = Serve("GET", "/admin/assets/app.js");
  EXPECT_EQ(js.body, "console.log('app');");
  EXPECT_EQ(js.res.GetHeader("ETag"), "\"js1\"");
  EXPECT_EQ(js.res.GetHeader("Last-Modified"), kLastModified);
  EXPECT_TRUE(js.res.static_body.has_value());
  // This entry has a modification time of 0, which counts as unknown, so no date is sent.
  EXPECT_FALSE(Serve("GET", "/admin/assets/blob").res.GetHeader("Last-Modified").size());

  Result head = Serve("HEAD", "/admin/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "console.log('app');");  // the engine drops it on the wire
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  struct Case {
    std::vector<Header> headers;
    int status;
  };
  // If-None-Match may be a list, and a weak tag such as W/"js1" matches the strong "js1". A date
  // at or after the file's time gives 304, a day before it gives 200, and a date that can't be
  // parsed is ignored.
  const std::vector<Case> cases = {
      {{{"If-None-Match", "\"js1\""}}, 304},
      {{{"If-None-Match", "\"zzz\", W/\"js1\""}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", std::string(kLastModified)}}, 304},
      {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      // An entity-tag check decides alone, whatever the date says.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", std::string(kLastModified)}}, 200},
  };
  for (const Case& c : cases) {
    Result r = Serve("GET", "/admin/assets/app.js", c.headers);
    // The message prints the first header only, so each case needs at least one, and the two cases
    // starting with "other" look alike in a failure.
    EXPECT_EQ(r.status, c.status) << c.headers[0].value;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.res.GetHeader("ETag"), "\"js1\"");
    }
  }
}

TEST_F(StaticFilesTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has 10 bytes, so the last valid position is 9. "-3" starts at 10 - 3 = 7, "8-100" is
  // cut to 8-9, and "-100" covers the whole file but is still a 206. A start at 10 or a suffix of
  // zero bytes selects nothing and gives 416. Several ranges, a reversed range or another unit are
  // ignored, giving a plain 200.
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=2-", 206, "23456789", "bytes 2-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    Result r = Serve("GET", "/admin/assets/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.res.GetHeader("Content-Range"), c.content_range) << c.range;
  }
  // If-Range keeps the range only while its tag still matches; otherwise the client gets the whole
  // file with 200.
  EXPECT_EQ(Serve("GET", "/admin/assets/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"dig\""}}).status, 206);
  EXPECT_EQ(Serve("GET", "/admin/assets/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}).status, 200);
  // With no bytes at all, even position 0 is past the end.
  EXPECT_EQ(Serve("GET", "/admin/assets/empty.json", {{"Range", "bytes=0-"}}).status, 416);
}

TEST_F(StaticFilesTest, ListingOfFolders) {
  Result root = Serve("GET", "/admin/assets/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.res.GetHeader("Content-Type"), "text/html; charset=utf-8");
  // A listing shows direct children only: files below "fonts" collapse into one "fonts/" entry,
  // and names are HTML-escaped.
  EXPECT_NE(root.body.find(">app.js</a>"), std::string::npos);
  EXPECT_NE(root.body.find(">fonts/</a>"), std::string::npos);
  EXPECT_NE(root.body.find(">a&amp;b&lt;c&gt;.png</a>"), std::string::npos);
  EXPECT_EQ(root.body.find("x.woff2"), std::string::npos);
  EXPECT_EQ(root.body.find("secret"), std::string::npos);
  EXPECT_EQ(root.body.find("index.html"), std::string::npos);

  Result fonts = Serve("GET", "/admin/assets/fonts/");
  EXPECT_EQ(fonts.status, 200);
  EXPECT_NE(fonts.body.find(">x.woff2</a>"), std::string::npos);
}

TEST_F(StaticFilesTest, EscapesAndMissingFilesFallThrough) {
  // Dot segments are refused plain or escaped, even where the result would stay inside the tree,
  // as in "fonts/../app.js". Empty segments, backslashes, an escaped NUL and a malformed escape
  // are refused too. A folder needs its trailing slash, and "assetsx" shows that the prefix must
  // match up to its slash.
  const std::vector<std::string> paths = {
      "/admin/assets/missing.js",
      "/admin/assets/../index.html",
      "/admin/assets/..%2findex.html",
      "/admin/assets/%2e%2e/other/secret.txt",
      "/admin/assets/%2E%2E/other/secret.txt",
      "/admin/assets/fonts/../app.js",
      "/admin/assets/./app.js",
      "/admin/assets//app.js",
      "/admin/assets/fonts//x.woff2",
      "/admin/assets/..\\other\\secret.txt",
      "/admin/assets/app.js%00",
      "/admin/assets/app%zz.js",
      "/admin/assets/nofolder/",
      "/admin/assets/fonts",
      "/admin/assetsx/app.js",
      "/admin/other/secret.txt",
  };
  for (const std::string& p : paths) {
    Result r = Serve("GET", p);
    // Checked besides the status, since a 404 alone would not prove that the fallback ran.
    EXPECT_TRUE(r.fell_through) << p;
    EXPECT_EQ(r.status, 404) << p;
  }
  EXPECT_TRUE(Serve("POST", "/admin/assets/app.js").fell_through);
}

TEST(StaticFilesWireTest, HeadAndRangesOverHttp) {
  Router router;
  HandlerFunc h = ServeEmbedded(kFiles, "/admin/assets/", "assets", nullptr);
  router.GET("/admin/assets/*filepath", h);
  router.HEAD("/admin/assets/*filepath", h);
  testing::TestServer s(router);
  // One connection carries all three requests, so stray body bytes after the HEAD answer would
  // spoil the parsing of the next one.
  testing::RawConn c(s.port());
  ASSERT_TRUE(c.Send("HEAD /admin/assets/digits.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The flag tells Read to expect no body; otherwise it would wait for the 10 bytes that
  // Content-Length announces.
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "10");
  ASSERT_TRUE(c.Send("GET /admin/assets/digits.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=3-4\r\n\r\n"));
  auto part = c.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "34");
  EXPECT_EQ(part->Get("Content-Length"), "2");
  ASSERT_TRUE(c.Send("GET /admin/assets/digits.txt HTTP/1.1\r\nHost: t\r\nIf-None-Match: \"dig\"\r\n\r\n"));
  auto cached = c.Read();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->Get("ETag"), "\"dig\"");
}

// Only the last extension of the final path component counts: "x.js.map" is a map, and the dot in
// "dir.d" belongs to the folder.
TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(ContentTypeFor("a/b/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("x.jpeg"), "image/jpeg");
  EXPECT_EQ(ContentTypeFor("x.wasm"), "application/wasm");
  EXPECT_EQ(ContentTypeFor("x.js.map"), "application/json");
  EXPECT_EQ(ContentTypeFor("dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qor::http
