#include "server/store/postgres/postgres.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "server/testutil/testutil.h"

namespace qor::store::postgres {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Two stores on one database stand for two server processes. A write
// announced by one reaches the other's versions within a second, and the
// writer's own versions move once, at the write: its announcement coming
// back to it is passed over (counting it would rebuild the policy again).
TEST(PostgresStore, AnnouncementsReachOtherStoresAndNotTheirOwn) {
  QOR_POSTGRES_ONLY();
  config::Config cfg;
  cfg.Database.Driver = std::string(config::kDriverPostgres);
  cfg.Database.DSN = testutil::PostgresDatabase("store-announcements");
  cfg.Admin.Password = "first-pass";
  auto a = Open(cfg);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = Open(cfg);
  ASSERT_TRUE(b.has_value()) << b.error();
  // Each listener advances its versions once it listens.
  for (auto* s : {&*a, &*b}) {
    ASSERT_TRUE(waitFor([&] { return s->policy->Current() > 0 && s->agents_changed->Current() > 0; }, 5s));
  }
  ASSERT_EQ(a->agents->Register({.client_id = "announced", .token = "t"}), RegisterOutcome::Registered);
  auto agent = a->agents->FindByCredentials("announced", "t");
  ASSERT_TRUE(agent.has_value());

  struct Case {
    const char* what;
    std::function<void()> write;
    std::function<void()> marker;  // the same kind of write by the other store
    std::shared_ptr<PolicyVersion> Store::*version;
    uint64_t ownSteps;  // how far the writer's own version moves at the write
  };
  // Create writes the new id back: each store creates a rule of its own.
  models::Rule rule{.Name = "r", .Type = "ua_block", .Pattern = "*bot*"};
  models::Rule other = rule;
  std::vector<Case> cases = {
      {"policy write", [&] { ASSERT_TRUE(a->rules->Create(rule, {})); }, [&] { ASSERT_TRUE(b->rules->Create(other, {})); },
       &Store::policy, 1},
      {"agent write", [&] { ASSERT_TRUE(a->agents->Update(*agent, {.enabled = false})); },
       [&] { ASSERT_TRUE(b->agents->Update(*agent, {.enabled = true})); }, &Store::agents_changed, 0},
  };
  for (const auto& c : cases) {
    PolicyVersion& own = *((*a).*c.version);
    PolicyVersion& other = *((*b).*c.version);
    uint64_t ownBefore = own.Current(), otherBefore = other.Current();
    auto start = std::chrono::steady_clock::now();
    c.write();
    EXPECT_EQ(own.Current(), ownBefore + c.ownSteps) << c.what;
    ASSERT_TRUE(waitFor([&] { return other.Current() != otherBefore; }, 3s)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
    EXPECT_EQ(own.Current(), ownBefore + c.ownSteps) << c.what;
    // Announcements reach a listener in the order of their commits: once the
    // other store's later one has moved the writer's version, its own has
    // come back too, and moved nothing.
    c.marker();
    ASSERT_TRUE(waitFor([&] { return own.Current() != ownBefore + c.ownSteps; }, 3s)) << c.what;
    EXPECT_EQ(own.Current(), ownBefore + c.ownSteps + 1) << c.what;
  }
}

}  // namespace
}  // namespace qor::store::postgres
