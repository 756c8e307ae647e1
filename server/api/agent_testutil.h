#pragma once

// Driving the agent protocol of a test server: registered agents, log posts,
// and reading the server's database file beside it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "server/api/testdb.h"
#include "server/testutil/testutil.h"

namespace qor::agenttest {

struct Agent {
  std::string id;
  std::string token;

  std::vector<std::string> Headers(std::vector<std::string> extra = {}) const {
    extra.push_back("X-Client-ID: " + id);
    extra.push_back("X-Client-Token: " + token);
    return extra;
  }
};

inline Agent Register(const testutil::ServerProcess& s, std::string id) {
  Agent a{id, "token-" + id};
  auto env = s.Send("POST", "/api/client/register", R"({"hostname":"h","version":"1.0"})", a.Headers()).JSON();
  EXPECT_EQ(env["code"], 0) << env.dump();
  return a;
}

inline Json Entry(const std::string& ip, const std::string& action = "block") {
  return Json{{"source_ip", ip}, {"dest_port", 80}, {"protocol", "tcp"}, {"action", action}};
}

inline Json Entries(const std::string& ip, int n, const std::string& action = "block") {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Entry(ip, action));
  return list;
}

inline Json PostLogs(const testutil::ServerProcess& s, const Agent& a, const Json& logs) {
  return s.Send("POST", "/api/client/logs", Dump(Json{{"logs", logs}}), a.Headers()).JSON();
}

inline std::shared_ptr<testdb::DB> OpenDB(const testutil::ServerProcess& s) { return testdb::DB::Open(s); }

// A test suite whose tests share one real server and a handle on its
// database file. A suite that needs its own options calls StartServer from
// its own SetUpTestSuite.
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer({}); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  static void StartServer(testutil::ServerProcess::Options opts) {
    server_ = new testutil::ServerProcess(std::move(opts));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    auto opened = testdb::DB::Open(*server_);
    ASSERT_TRUE(opened);
    db_ = new std::shared_ptr<testdb::DB>(opened);
  }
  static testdb::Conn Conn() { return (*db_)->Acquire(); }

  static inline testutil::ServerProcess* server_ = nullptr;
  static inline std::shared_ptr<testdb::DB>* db_ = nullptr;
};

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qor::agenttest
