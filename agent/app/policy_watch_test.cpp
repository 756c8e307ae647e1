/*
 * Checks, against a local canned server, that the watch hands over a new document once and pauses
 * after answers that were not held. The tests count requests per path, because a watch that fails
 * to pause shows only in the number it makes.
 */
#include "agent/app/policy_watch.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/app/testing/fake_update_server.h"

namespace qor::agent {
namespace {

using namespace std::chrono_literals;

// The wait of 2 matches the 2s each watch is built with; the server counts by full path, query
// included.
constexpr const char* kHeld = "/api/client/rules?wait=2";
const std::string kEnvelope = R"({"code":0,"message":"ok","data":{"rules":[]}})";

// Polls every 10 ms and gives up after the limit, so a condition that never holds fails the test
// instead of hanging it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Requests to `path` over the next moment; a watch that spins makes hundreds.
int hitsAfterAMoment(apptest::FakeUpdateServer& server, const std::string& path) {
  std::this_thread::sleep_for(300ms);
  return server.Hits(path);
}

TEST(PolicyWatch, NewDocumentIsHandedOverThenTheSameOneIsNotAskedForAgain) {
  apptest::FakeUpdateServer server;
  server.Set(kHeld, {"200 OK", "ETag: \"new\"\r\n", kEnvelope});
  // The 60 s pause outlasts the test, so no request seen here can come from a pause that ran out.
  PolicyWatch watch({server.URL(), "id", "token", ""}, 2s, 60s);
  EXPECT_FALSE(readable(watch.Fd(), 100ms)) << "nothing is asked before a document is named";
  EXPECT_EQ(server.Hits(kHeld), 0);

  watch.Hold("\"old\"");
  ASSERT_TRUE(readable(watch.Fd(), 5s));
  auto got = watch.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->etag, "\"new\"");
  EXPECT_EQ(got->body, kEnvelope);
  EXPECT_FALSE(watch.Take()) << "taken once";

  // The watch now names "new"; a server answering it again at once is not
  // holding fetches: the watch pauses instead of asking again and again.
  ASSERT_TRUE(waitFor([&] { return server.Hits(kHeld) >= 2; }));
  // One request named "old" and one named "new"; a third would mean the pause was not kept.
  EXPECT_LE(hitsAfterAMoment(server, kHeld), 2);
  EXPECT_FALSE(watch.Take());
}

TEST(PolicyWatch, AnswersWithoutATagOrFailedFetchesPause) {
  struct Case {
    const char* name;
    apptest::FakeUpdateServer::Answer answer;
  };
  // The refusal comes with HTTP status 200 and its code in the body; what makes the watch pause is
  // the lack of an ETag. The 304 has one but arrives at once, well under half of the 2 s wait.
  const Case cases[] = {
      {"a server that does not hold fetches", {"200 OK", "", kEnvelope}},
      {"a refusal", {"200 OK", "", R"({"code":403,"message":"客户端已禁用"})"}},
      {"a 304 long before the wait is over", {"304 Not Modified", "ETag: \"old\"\r\n", ""}},
      {"a failed fetch", {"500 Internal Server Error", "", "oops"}},
  };
  for (const auto& c : cases) {
    apptest::FakeUpdateServer server;
    server.Set(kHeld, c.answer);
    PolicyWatch watch({server.URL(), "id", "token", ""}, 2s, 60s);
    watch.Hold("\"old\"");
    ASSERT_TRUE(waitFor([&] { return server.Hits(kHeld) >= 1; })) << c.name;
    EXPECT_EQ(hitsAfterAMoment(server, kHeld), 1) << c.name;
    EXPECT_FALSE(watch.Take()) << c.name;
    // The loop's own fetch succeeded: the pause ends and the watch asks again.
    watch.Hold("\"old\"");
    EXPECT_TRUE(waitFor([&] { return server.Hits(kHeld) >= 2; })) << c.name;
  }
}

}  // namespace
}  // namespace qor::agent
