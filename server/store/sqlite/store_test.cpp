/*
 * Runs a sequence of reads and writes through a store opened on a new database file, and checks
 * after each step whether the shared policy version moved. The fixture gives the test a temporary
 * directory of its own, and the steps build on each other's rows.
 */
#include "server/store/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qor::store::sqlite {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-store-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config::Config cfg;
    // Nothing here creates "data", so Open has to succeed with the parent directory still missing.
    cfg.Database.Path = dir_ + "/data/qor.db";
    cfg.Admin.Username = "admin";
    cfg.Admin.Password = "first-pass";
    auto opened = Open(cfg);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // Drops the store's references to its parts before the directory holding the database file is
    // removed.
    store_ = Store{};
    fs::remove_all(dir_);
  }

  std::string dir_;
  Store store_;
};

// Every write that changes what agents receive advances the policy version,
// and nothing else does: the policy cache relies on it alone.
TEST_F(StoreTest, PolicyVersionMovesAtEveryPolicyWrite) {
  auto& version = *store_.policy;
  struct Step {
    const char* what;
    std::function<void()> run;
    bool advances;
  };
  models::Rule rule{.Name = "r", .Type = "ua_block", .Pattern = "*bot*"};
  models::BlockedIP entry{.IP = "198.51.100.7", .Reason = "manual"};
  // Order matters: the lambdas share `rule` and `entry` by reference, so the deletes use the ID
  // that the earlier create left in `rule`, and the missing-rule step needs an ID 100 above it.
  std::vector<Step> steps = {
      {"create rule", [&] { ASSERT_TRUE(store_.rules->Create(rule, {})); }, true},
      {"list rules", [&] { ASSERT_TRUE(store_.rules->List({})); }, false},
      {"save rule", [&] { rule.Pattern = "*crawler*"; ASSERT_TRUE(store_.rules->Save(rule)); }, true},
      {"delete missing rule", [&] { ASSERT_EQ(store_.rules->Delete(rule.ID + 100), 0); }, false},
      {"delete rule", [&] { ASSERT_EQ(store_.rules->Delete(rule.ID), 1); }, true},
      {"add entry", [&] { ASSERT_TRUE(store_.blocklist->Add(entry)); }, true},
      {"save auto-block settings",
       [&] {
         auto cfg = store_.blocklist->AutoBlockSettings();
         ASSERT_TRUE(store_.blocklist->SaveAutoBlockSettings(cfg));
       },
       false},
      {"delete entry with its grace period",
       [&] { ASSERT_TRUE(store_.blocklist->Delete(entry.ID, models::IPUnblockGrace{entry.IP, Now()})); }, true},
      {"save block page",
       [&] {
         auto page = store_.blockpage->Get();
         ASSERT_TRUE(store_.blockpage->Save(page));
       },
       true},
  };
  for (const auto& step : steps) {
    uint64_t before = version.Current();
    step.run();
    // Only a difference counts, not its size. A failed ASSERT inside a lambda leaves just that
    // lambda, so this check and the later steps still run.
    EXPECT_EQ(version.Current() != before, step.advances) << step.what;
  }
}

}  // namespace
}  // namespace qor::store::sqlite
