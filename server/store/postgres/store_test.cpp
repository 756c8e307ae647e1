#include "server/store/postgres/postgres.h"

#include <gtest/gtest.h>

#include <chrono>
#include <barrier>
#include <functional>
#include <thread>

#include "server/store/postgres/pq.h"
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

config::Config configFor(const std::string& key) {
  config::Config cfg;
  cfg.Database.Driver = std::string(config::kDriverPostgres);
  cfg.Database.DSN = testutil::PostgresDatabase(key);
  cfg.Admin.Password = "first-pass";
  return cfg;
}

// `n` records from `source` stored at `at`.
std::vector<models::AccessLog> records(const std::string& source, Time at, int n) {
  std::vector<models::AccessLog> out(n, models::AccessLog{.ClientID = "c1", .SourceIP = source, .Action = "allow"});
  for (auto& r : out) r.CreatedAt = at;
  return out;
}

Result<void> append(Store& s, std::vector<models::AccessLog> rows) {
  std::vector<models::AccessLog>* batch[] = {&rows};
  return s.accesslogs->Append(batch);
}

int64_t queryInt(const std::string& dsn, const std::string& sql, const Params& params = {}) {
  auto pool = Pool::Open(dsn, 1);
  EXPECT_TRUE(pool.has_value()) << pool.error();
  if (!pool) return -1;
  auto conn = (*pool)->Acquire();
  auto n = QueryInt(conn, sql, params);
  EXPECT_TRUE(n.has_value()) << n.error().message;
  return n.value_or(-1);
}

void exec(const std::string& dsn, const std::string& sql) {
  auto pool = Pool::Open(dsn, 1);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  auto conn = (*pool)->Acquire();
  auto r = Exec(conn, sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

const std::string kKeyed =
    "SELECT count(*) FROM pg_constraint WHERE conrelid = 'access_logs'::regclass AND contype = 'p' "
    "AND pg_get_constraintdef(oid) = 'PRIMARY KEY (id, created_at)'";
// Records of the day `at` held by that day's own partition.
int64_t inDayPartition(const std::string& dsn, Time at) {
  std::string day = FormatStored(at).substr(0, 10);
  std::string name = "access_logs_p" + day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
  if (queryInt(dsn, "SELECT count(*) FROM pg_class WHERE oid = to_regclass(?)", {name}) == 0) return 0;
  return queryInt(dsn, "SELECT count(*) FROM " + name);
}

// Records of any day go in through the store, each into its day's partition
// made in the same write: today, weeks back and a year back. Records that
// reached the table by other means sit in the default partition until the
// store writes their day, which moves them into the day's new partition.
TEST(PostgresStore, StoresRecordsOfAnyDay) {
  QOR_POSTGRES_ONLY();
  auto cfg = configFor("store-any-day");
  auto s = Open(cfg);
  ASSERT_TRUE(s.has_value()) << s.error();
  const std::string& dsn = cfg.Database.DSN;
  EXPECT_EQ(queryInt(dsn, kKeyed), 1);

  Time now = Now();
  std::vector<Time> days = {now, now - std::chrono::days(15), now - std::chrono::days(22), now - std::chrono::days(366)};
  for (size_t i = 0; i < days.size(); ++i) {
    auto r = append(*s, records("198.18.0." + std::to_string(i + 1), days[i], 3));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(inDayPartition(dsn, days[i]), 3) << FormatStored(days[i]);
  }
  EXPECT_EQ(s->accesslogs->Count({}).value_or(-1), 12);
  auto oldest = s->accesslogs->List({.ip = "198.18.0.4"}, 10, 0);
  ASSERT_TRUE(oldest.has_value());
  ASSERT_EQ(oldest->size(), 3u);
  EXPECT_EQ(FormatStored(oldest->front().CreatedAt), FormatStored(days[3]));

  // Written by hand into a day without a partition: the default takes it.
  Time restored = now - std::chrono::days(40);
  exec(dsn, "INSERT INTO access_logs (client_id, source_ip, action, created_at) VALUES ('c1', '198.18.1.1', 'block', '" +
                FormatStored(restored) + "')");
  EXPECT_EQ(queryInt(dsn, "SELECT count(*) FROM access_logs_default"), 1);
  auto r = append(*s, records("198.18.1.2", restored, 2));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(inDayPartition(dsn, restored), 3);
  EXPECT_EQ(queryInt(dsn, "SELECT count(*) FROM access_logs_default"), 0);
  EXPECT_EQ(s->accesslogs->Count({}).value_or(-1), 15);
}

// Two servers storing the first records of the same days at once: both
// writes go in, each day gets one partition, nothing is lost.
TEST(PostgresStore, TwoStoresMakeTheSameMissingDayAtOnce) {
  QOR_POSTGRES_ONLY();
  auto cfg = configFor("store-same-day");
  auto a = Open(cfg);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = Open(cfg);
  ASSERT_TRUE(b.has_value()) << b.error();
  constexpr int kDays = 6, kRows = 50;
  std::barrier start(2);
  auto writer = [&](Store& s, const std::string& source, std::vector<std::string>& errors) {
    for (int d = 1; d <= kDays; ++d) {
      start.arrive_and_wait();
      auto r = append(s, records(source, Now() - std::chrono::days(7 * d), kRows));
      if (!r) errors.push_back(r.error().message);
    }
  };
  std::vector<std::string> errorsA, errorsB;
  std::thread ta(writer, std::ref(*a), "198.18.2.1", std::ref(errorsA));
  std::thread tb(writer, std::ref(*b), "198.18.2.2", std::ref(errorsB));
  ta.join();
  tb.join();
  EXPECT_TRUE(errorsA.empty()) << errorsA.front();
  EXPECT_TRUE(errorsB.empty()) << errorsB.front();
  const std::string& dsn = cfg.Database.DSN;
  EXPECT_EQ(a->accesslogs->Count({}).value_or(-1), 2 * kDays * kRows);
  for (int d = 1; d <= kDays; ++d) {
    EXPECT_EQ(inDayPartition(dsn, Now() - std::chrono::days(7 * d)), 2 * kRows) << d;
  }
  EXPECT_EQ(queryInt(dsn, "SELECT count(*) FROM access_logs_default"), 0);
}

// A database whose access_logs was made without a key and without a
// default partition: the next start adds both and keeps every record, and
// the records of a new earlier day go in after it.
TEST(PostgresStore, StartAddsTheKeyToAnExistingTable) {
  QOR_POSTGRES_ONLY();
  auto cfg = configFor("store-upgrade");
  const std::string& dsn = cfg.Database.DSN;
  Time now = Now();
  {
    auto s = Open(cfg);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(append(*s, records("198.18.3.1", now, 4)).has_value());
    ASSERT_TRUE(append(*s, records("198.18.3.2", now - std::chrono::days(30), 4)).has_value());
  }
  // The layout the table had before it was keyed.
  exec(dsn, "DROP TABLE access_logs_default");
  exec(dsn, "ALTER TABLE access_logs DROP CONSTRAINT access_logs_pkey");
  exec(dsn, "ALTER TABLE access_logs ALTER COLUMN created_at DROP NOT NULL");
  exec(dsn, "CREATE INDEX IF NOT EXISTS idx_access_logs_id ON access_logs (id)");
  ASSERT_EQ(queryInt(dsn, kKeyed), 0);

  auto s = Open(cfg);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(queryInt(dsn, kKeyed), 1);
  // Every partition carries the key's index.
  EXPECT_EQ(queryInt(dsn,
                     "SELECT count(*) FROM pg_inherits i JOIN pg_index x ON x.indrelid = i.inhrelid "
                     "WHERE i.inhparent = 'access_logs'::regclass AND x.indisprimary"),
            queryInt(dsn, "SELECT count(*) FROM pg_inherits WHERE inhparent = 'access_logs'::regclass"));
  EXPECT_EQ(s->accesslogs->Count({}).value_or(-1), 8);
  auto r = append(*s, records("198.18.3.3", now - std::chrono::days(365), 2));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(s->accesslogs->Count({}).value_or(-1), 10);
}

}  // namespace
}  // namespace qor::store::postgres
