/*
 * Exercises start-up and the record functions against real SQLite files. Each test gets a
 * temporary folder and a configuration from the fixture, and calls Open to run Init on it; some
 * prepare the file beforehand or run Init several times to check restarts and refusals. Results
 * are checked both through the typed functions and through SQL text, so that a mistake shared by
 * writing and reading still shows. The last tests cover rollback, logging and writers in parallel.
 */
#include "server/store/sqlite/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <bit>
#include <filesystem>
#include <map>
#include <thread>

#include "pkg/common/logging.h"
#include "pkg/common/password.h"
#include "server/store/sqlite/logsummary.h"
#include "server/store/sqlite/summaries.h"

namespace qor::db {
namespace {

namespace fs = std::filesystem;
using namespace models;

// Owns the folder, the configuration and the open database of one test. Nothing is opened in
// SetUp, so a test can change the configuration or put a file in place before it calls Open.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored times carry the local offset, so the zone is fixed to make the +08:00 checked below
    // hold on any machine; tzset makes the C library take it up.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/qor-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Neither data nor sub exists yet, so Init has to create both levels.
    cfg_.Database.Path = dir_ + "/data/sub/qor.db";
    cfg_.Admin.Username = "root";
    cfg_.Admin.Password = "first-pass";
  }
  void TearDown() override {
    // Lets go of the database before its files are removed.
    db_.reset();
    fs::remove_all(dir_);
    unsetenv("TZ");
    tzset();
  }

  // Runs Init and keeps the result in db_, where the helpers below find it. Calling it again after
  // db_.reset() acts as a restart on the same file.
  Database& Open() {
    auto db = Init(cfg_);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    if (db) db_ = *db;
    return *db_;
  }

  // Raw access for checks that must not go through the code under test.
  std::string Text(const std::string& sql, const Params& params = {}) {
    // Tests call this while they hold a connection of their own, so Acquire has to hand out
    // another one without waiting for the first.
    auto c = db_->Acquire();
    auto r = QueryText(c, sql, params);
    EXPECT_TRUE(r.has_value()) << sql;
    return r.value_or("");
  }
  int64_t Int(const std::string& sql, const Params& params = {}) {
    auto c = db_->Acquire();
    auto r = QueryInt(c, sql, params);
    EXPECT_TRUE(r.has_value()) << sql;
    // No count can be -1, so a failed query can't pass for an expected 0.
    return r.value_or(-1);
  }

  std::string dir_;
  config::Config cfg_;
  std::shared_ptr<Database> db_;
};

// "<column> <declared type>[ pk][ =<default>]" for every column, in order.
// (table_info spells the common type names in capitals; the declaration
// itself is checked through sqlite_master.)
std::string describeTable(Conn& c, const std::string& table) {
  std::string out;
  auto r = Query(c, "SELECT name, lower(type), pk, dflt_value FROM pragma_table_info(?) ORDER BY cid",
                 {table}, [&](const Row& row) {
                   if (!out.empty()) out += "|";
                   out += row.Text(0) + " " + row.Text(1);
                   if (row.Int(2)) out += " pk";
                   // The default is the SQL expression as declared, quotes included: the role
                   // column reads "role text ='admin'". NULL means that none was declared.
                   if (!row.IsNull(3)) out += " =" + row.Text(3);
                 });
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST_F(DatabaseTest, FreshInitCreatesSchemaAndSeeds) {
  Open();
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/data/sub").c_str(), &st), 0);
  // The expected mode is 0755 less the bits of the umask: 0755 under 022, 0700 under 077. The
  // umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~[] { mode_t m = umask(0); umask(m); return m; }());

  // Column order counts, because describeTable joins the columns in table order. The order of the
  // tables doesn't, as both sides are maps.
  const std::map<std::string, std::string> want = {
      {"users", "id integer pk|username text|password text|role text ='admin'|"
                "created_at datetime|updated_at datetime"},
      {"clients", "id integer pk|client_id text|name text|hostname text|ip text|os text|token text|"
                  "status text ='offline'|last_seen datetime|version text|description text|"
                  "enabled numeric =true|created_at datetime|updated_at datetime|"
                  "policy_reported_at datetime|policy_etag text|policy_applied_at datetime|"
                  "policy_entries integer|policy_rules integer|policy_error text"},
      {"rules", "id integer pk|name text|type text|pattern text|action text ='drop'|"
                "priority integer =100|enabled numeric =true|global numeric =true|client_id text|"
                "description text|created_at datetime|updated_at datetime"},
      {"access_logs", "id integer pk|client_id text|source_ip text|dest_port integer|protocol text|"
                      "user_agent text|path text|action text|rule_id integer|rule_name text|"
                      "country text|province text|city text|district text|bytes integer|"
                      "created_at datetime"},
      {"blocked_ips", "id integer pk|ip text|reason text|auto_block numeric =false|"
                      "expire_at datetime|created_at datetime|created_by text"},
      {"allowed_ips", "id integer pk|ip text|reason text|global numeric|client_id text|"
                      "expire_at datetime|created_by text|created_at datetime"},
      {"audit_logs", "id integer pk|username text|ip text|action text|target text|detail text|"
                     "created_at datetime"},
      {"block_page_configs", "id integer pk|enabled numeric =true|mode text ='html'|url text|"
                             "html text|listen_port integer =19999|web_ports text ='80'|"
                             "updated_at datetime"},
      {"auto_block_configs", "id integer pk|enabled numeric =false|threshold integer =50|"
                             "window_sec integer =60|block_min integer =60|"
                             "only_block numeric =true|updated_at datetime"},
      {"ip_unblock_graces", "ip text pk|until datetime"},
      {"client_events", "id integer pk|client_id integer|type text|message text|detail text|"
                        "created_at datetime"},
      {"client_commands", "id integer pk|client_id integer|command_id text|action text|"
                          "status text|created_at datetime|updated_at datetime"},
  };
  auto c = db_->Acquire();
  std::map<std::string, std::string> got;
  // Leaves out SQLite's own tables and the summary, counter and search tables kept beside the log,
  // so want lists just the tables that MigrateAll makes from the models.
  ASSERT_TRUE(Query(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                    "AND name NOT LIKE 'access_log_%_stats' AND name != 'access_log_counters' "
                    "AND name NOT LIKE 'access_log_search%'",
                    {}, [&](const Row& r) { got[r.Text(0)] = describeTable(c, r.Text(0)); }));
  EXPECT_EQ(got, want);
  // Compares the declaration letter by letter, which also pins the quoting, the capitals and
  // AUTOINCREMENT that the description above can't show.
  EXPECT_EQ(Text("SELECT sql FROM sqlite_master WHERE name = 'users'"),
            R"(CREATE TABLE "users" ("id" integer PRIMARY KEY AUTOINCREMENT, "username" text, )"
            R"("password" text, "role" text DEFAULT 'admin', "created_at" datetime, "updated_at" datetime))");

  // index name -> unique
  std::map<std::string, int64_t> indexes;
  // Origin 'c' means made by CREATE INDEX. It leaves out the indexes SQLite makes by itself for
  // keys, such as the one for the text key of ip_unblock_graces. Summary and search tables aren't
  // filtered here, which is why two of their indexes are expected.
  ASSERT_TRUE(Query(c,
                    "SELECT il.name, il.\"unique\" FROM sqlite_master m, pragma_index_list(m.name) il "
                    "WHERE m.type = 'table' AND il.origin = 'c'",
                    {}, [&](const Row& r) { indexes[r.Text(0)] = r.Int(1); }));
  const std::map<std::string, int64_t> wantIndexes = {
      {"idx_users_username", 1},          {"idx_clients_client_id", 1},
      {"idx_rules_type", 0},              {"idx_rules_client_id", 0},
      {"idx_access_logs_client_id", 0},   {"idx_access_logs_source_ip", 0},
      {"idx_access_logs_created_at", 0},  {"idx_access_logs_source_ip_created_at_id_action", 0},
      {"idx_access_logs_created_at_source_ip_action", 0},
      {"idx_blocked_ips_ip", 0},          {"idx_ip_unblock_graces_until", 0},
      {"idx_allowed_ips_ip", 0},          {"idx_allowed_ips_client_id", 0},
      {"idx_audit_logs_created_at", 0},   {"idx_audit_logs_username_id", 0},
      {"idx_audit_logs_action_id", 0},
      {"idx_client_events_client_id", 0}, {"idx_client_events_type", 0},
      {"idx_client_events_created_at", 0}, {"idx_client_commands_client_id", 0},
      {"idx_client_commands_command_id", 1}, {"idx_client_commands_status", 0},
      {"idx_access_log_daily_ip_stats_day_magnitude", 0}, {"idx_access_log_search_times_newest", 0},
  };
  EXPECT_EQ(indexes, wantIndexes);

  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");

  auto users = Select<User>(c);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Username, "root");
  EXPECT_EQ((*users)[0].Role, "admin");
  // The prefix of a bcrypt hash with cost 10. The salt differs from run to run, so the rest can
  // only be checked through CheckPassword.
  EXPECT_TRUE((*users)[0].Password.starts_with("$2b$10$"));
  EXPECT_TRUE(CheckPassword((*users)[0].Password, "first-pass"));

  auto page = FindByID<BlockPageConfig>(c, 1);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->Enabled);
  EXPECT_EQ(page->Mode, "html");
  EXPECT_EQ(page->URL, "");
  EXPECT_EQ(page->HTML, kDefaultBlockPageHTML);
  EXPECT_EQ(page->ListenPort, 19999);
  EXPECT_EQ(page->WebPorts, "80");
  // The seeding insert fills the time in; a row left at Time{} would mean that it didn't.
  EXPECT_NE(page->UpdatedAt, Time{});
  auto ab = FindByID<AutoBlockConfig>(c, 1);
  ASSERT_TRUE(ab.has_value());
  EXPECT_FALSE(ab->Enabled);
  EXPECT_EQ(ab->Threshold, 50);
  EXPECT_EQ(ab->WindowSec, 60);
  EXPECT_EQ(ab->BlockMin, 60);
  EXPECT_TRUE(ab->OnlyBlock);
  // A Result that holds an error is unequal to any number, so this also fails when the count
  // itself does.
  EXPECT_EQ(Count<BlockPageConfig>(c), 1);
  EXPECT_EQ(Count<AutoBlockConfig>(c), 1);
}

// Checks both sides of the limit, 73 bytes refused and 72 accepted, which is as much as bcrypt
// takes in.
TEST_F(DatabaseTest, AdminPasswordRules) {
  cfg_.Admin.Password = "";
  auto r = Init(cfg_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("admin.password"), std::string::npos);

  cfg_.Admin.Password = std::string(73, 'x');
  r = Init(cfg_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("admin.password"), std::string::npos);

  cfg_.Admin.Password = std::string(72, 'x');
  // Works on the file the two refused starts left behind: its tables were committed before the
  // administrator was tried, and it still has no user.
  Open();
  std::string hash = Text("SELECT password FROM users");
  db_.reset();

  // Later starts neither need nor apply the configured password.
  for (const char* pw : {"another", ""}) {
    cfg_.Admin.Password = pw;
    Open();
    // Even the empty password refused above passes now, because createAdmin returns as soon as it
    // counts a user and never gets to the password checks. An unchanged hash shows that the
    // account wasn't written again.
    EXPECT_EQ(Text("SELECT password FROM users"), hash);
    EXPECT_EQ(Int("SELECT count(*) FROM users"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM block_page_configs"), 1);
    db_.reset();
  }
}

// Two kinds of bad path: a file that is no SQLite database, and a parent "folder" that is a
// regular file. Both must come back as an error from Init.
TEST_F(DatabaseTest, InitFailsOnUnusableFile) {
  fs::create_directories(dir_ + "/data/sub");
  {
    FILE* f = fopen(cfg_.Database.Path.c_str(), "w");
    fputs("this is not a database, just some text that is long enough to be checked", f);
    fclose(f);
  }
  EXPECT_FALSE(Init(cfg_).has_value());

  // The parent of the database path is the plain file made next, so the folder can't be created.
  cfg_.Database.Path = dir_ + "/afile/qor.db";
  { FILE* f = fopen((dir_ + "/afile").c_str(), "w"); fclose(f); }
  EXPECT_FALSE(Init(cfg_).has_value());
}

TEST_F(DatabaseTest, MigrationExtendsOlderTables) {
  fs::create_directories(dir_ + "/data/sub");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(cfg_.Database.Path.c_str(), &raw), SQLITE_OK);
    // Goes through the bare SQLite interface to build a file as an older layout would have left
    // it: columns missing, one column and one index the models don't know, and the narrow index
    // that a wider one replaces.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE rules (id integer PRIMARY KEY AUTOINCREMENT, name text, "
                           "pattern text, legacy text);"
                           "INSERT INTO rules (name, pattern, legacy) VALUES ('old', '*bot*', 'keep');"
                           "CREATE TABLE access_logs (id integer PRIMARY KEY AUTOINCREMENT, source_ip text, "
                           "action text, created_at datetime);"
                           "CREATE INDEX idx_access_logs_source_ip_created_at ON access_logs (source_ip, created_at);"
                           "CREATE INDEX idx_access_logs_mine ON access_logs (action);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  Open();
  auto c = db_->Acquire();
  // Existing columns keep their place, the unknown one included, and the missing ones follow in
  // model order.
  EXPECT_EQ(describeTable(c, "rules"),
            "id integer pk|name text|pattern text|legacy text|type text|action text ='drop'|"
            "priority integer =100|enabled numeric =true|global numeric =true|client_id text|"
            "description text|created_at datetime|updated_at datetime");
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_rules_type', 'idx_rules_client_id')"), 2);
  auto old = First<Rule>(c, "WHERE name = ?", {"old"});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Pattern, "*bot*");
  // The row was stored before this column existed; it shows the declared default, as added columns
  // do in SQLite.
  EXPECT_EQ(old->Priority, 100);
  EXPECT_TRUE(old->Enabled);
  EXPECT_EQ(Text("SELECT legacy FROM rules"), "keep");
  // The narrower index that a wider one replaced is dropped; others stay.
  EXPECT_EQ(Text("SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_index_list('access_logs') "
                 "WHERE name LIKE 'idx_access_logs_source_ip_created_at%' OR name = 'idx_access_logs_mine' "
                 "ORDER BY name)"),
            "idx_access_logs_mine idx_access_logs_source_ip_created_at_id_action");
}

// Insert replaces zero values by the column defaults and writes the stored values back into the
// object, so both the object and the row are checked.
TEST_F(DatabaseTest, InsertAppliesDefaults) {
  Open();
  auto c = db_->Acquire();
  Rule r;
  r.Name = "bots";
  r.Type = "ua_block";
  r.Pattern = "*bot*";
  ASSERT_TRUE(Insert(c, r).has_value());
  EXPECT_GT(r.ID, 0u);
  EXPECT_EQ(r.Priority, 100);
  EXPECT_TRUE(r.Enabled);
  EXPECT_TRUE(r.Global);
  EXPECT_EQ(r.Action, "drop");
  EXPECT_NE(r.CreatedAt, Time{});
  // Both times come out equal, so one insert must use one reading of the clock.
  EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
  EXPECT_EQ(Text("SELECT priority || '/' || enabled || '/' || global || '/' || action FROM rules WHERE id = ?",
                 {r.ID}),
            "100/1/1/drop");
  // Times are stored as local text.
  std::string created = Text("SELECT created_at FROM rules WHERE id = ?", {r.ID});
  EXPECT_EQ(created, FormatStored(r.CreatedAt));
  EXPECT_TRUE(created.ends_with("+08:00"));

  AutoBlockConfig ab;
  ab.Threshold = 5;
  ASSERT_TRUE(Insert(c, ab).has_value());
  // Init seeded row 1, so this one gets id 2.
  EXPECT_EQ(ab.ID, 2u);
  // Setting one field doesn't switch off the defaults of the others: the threshold stays 5 while
  // OnlyBlock becomes true.
  EXPECT_TRUE(ab.OnlyBlock);
  EXPECT_EQ(Int("SELECT only_block FROM auto_block_configs WHERE id = 2"), 1);
  EXPECT_EQ(Int("SELECT threshold FROM auto_block_configs WHERE id = 2"), 5);

  // Given times and non-zero values are kept.
  Client cl;
  cl.ClientID = "agent-1";
  cl.CreatedAt = Time{} + std::chrono::hours(24 * 365 * 50);
  cl.Status = "online";
  ASSERT_TRUE(Insert(c, cl).has_value());
  auto back = FindByID<Client>(c, cl.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CreatedAt, cl.CreatedAt);
  EXPECT_EQ(back->Status, "online");
  // A column stored as NULL reads back as an empty optional, not as a zero time.
  EXPECT_FALSE(back->LastSeen.has_value());

  // A unique index refuses a second agent with the same client_id.
  Client dup;
  dup.ClientID = "agent-1";
  auto failed = Insert(c, dup);
  ASSERT_FALSE(failed.has_value());
  // A broken unique index is a real failure, kept apart from a lookup that finds nothing. The
  // object gets no id either.
  EXPECT_FALSE(failed.error().not_found);
  EXPECT_EQ(dup.ID, 0u);
}

// Sets the two ways of writing side by side: Update touches the named columns and updated_at,
// while Save writes the whole row.
TEST_F(DatabaseTest, UpdateNamedColumnsAndSave) {
  Open();
  auto c = db_->Acquire();
  ClientCommand cmd;
  cmd.ClientID = 4;
  cmd.CommandID = "u-1";
  cmd.Action = "update";
  cmd.Status = "pending";
  // Dated an hour back, so the new update time is later beyond doubt, however coarse the clock.
  cmd.CreatedAt = cmd.UpdatedAt = Now() - std::chrono::hours(1);
  ASSERT_TRUE(Insert(c, cmd).has_value());
  Time before = cmd.UpdatedAt;

  // Changed in memory only. Update below names just the status, so the stored action must still be
  // "update".
  cmd.Action = "not written";
  auto n = Update(c, cmd, {{"status", "delivered"}});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(cmd.Status, "delivered");
  EXPECT_GT(cmd.UpdatedAt, before);
  auto stored = FindByID<ClientCommand>(c, cmd.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "delivered");
  EXPECT_EQ(stored->Action, "update");
  EXPECT_EQ(stored->UpdatedAt, cmd.UpdatedAt);
  EXPECT_EQ(stored->CreatedAt, before);

  // An unknown column and a number for a text column are both refused, and the line after them
  // shows that the row kept its status.
  EXPECT_FALSE(Update(c, cmd, {{"no_such", 1}}).has_value());
  EXPECT_FALSE(Update(c, cmd, {{"status", 5}}).has_value());
  EXPECT_EQ(FindByID<ClientCommand>(c, cmd.ID)->Status, "delivered");

  // Whole save writes zero values.
  auto rule = Rule{};
  rule.Name = "r";
  ASSERT_TRUE(Insert(c, rule).has_value());
  rule.Priority = 0;
  rule.Enabled = false;
  rule.Global = false;
  rule.Action = "";
  Time prev = rule.UpdatedAt;
  // Zero values count as given here. Insert would have turned the 0 back into 100 and the empty
  // action into "drop".
  ASSERT_TRUE(Save(c, rule).has_value());
  // The two times may fall into the same clock tick, so equal is allowed.
  EXPECT_GE(rule.UpdatedAt, prev);
  EXPECT_EQ(Text("SELECT priority || '/' || enabled || '/' || global || '/' || action FROM rules WHERE id = ?",
                 {rule.ID}),
            "0/0/0/");

  // Save of a key not stored yet inserts it with that key (defaults apply).
  Rule given;
  given.ID = 77;
  given.Name = "given";
  ASSERT_TRUE(Save(c, given).has_value());
  EXPECT_EQ(given.ID, 77u);
  EXPECT_EQ(given.Priority, 100);
  EXPECT_EQ(Int("SELECT priority FROM rules WHERE id = 77"), 100);

  // Text keys: save inserts, then overwrites.
  IPUnblockGrace g{"1.2.3.4", Now()};
  ASSERT_TRUE(Save(c, g).has_value());
  // The key stays the same while the time moves by ten minutes, so the second Save must overwrite:
  // one row, with the later time.
  g.Until += std::chrono::minutes(10);
  ASSERT_TRUE(Save(c, g).has_value());
  EXPECT_EQ(Count<IPUnblockGrace>(c), 1);
  EXPECT_EQ(FindByID<IPUnblockGrace>(c, "1.2.3.4")->Until, g.Until);
  EXPECT_EQ(Delete<IPUnblockGrace>(c, "1.2.3.4"), 1);

  auto missing = FindByID<Rule>(c, 12345);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(missing.error().message, "record not found");
  // Deleting a missing row is no error, just a count of 0, whereas looking one up gives not_found.
  EXPECT_EQ(Delete<Rule>(c, 12345), 0);
}

TEST_F(DatabaseTest, BatchInsertIsOneTransaction) {
  Open();
  auto c = db_->Acquire();
  std::vector<AccessLog> logs(250);
  for (size_t i = 0; i < logs.size(); ++i) {
    logs[i].ClientID = "agent";
    logs[i].SourceIP = "10.0.0." + std::to_string(i % 7);
    logs[i].DestPort = static_cast<int64_t>(i);
  }
  logs[3].UserAgent = std::string(100000, 'u');  // far beyond its size annotation
  ASSERT_TRUE(InsertBatch(c, logs).has_value());
  EXPECT_EQ(Count<AccessLog>(c), 250);
  for (size_t i = 0; i < logs.size(); ++i) {
    // Ids are handed back in input order without gaps, so each object can be matched with its own
    // row.
    ASSERT_EQ(logs[i].ID, logs[0].ID + i);
    ASSERT_NE(logs[i].CreatedAt, Time{});
  }
  auto third = FindByID<AccessLog>(c, logs[3].ID);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->UserAgent.size(), 100000u);
  EXPECT_EQ(third->DestPort, 3);
  auto last = FindByID<AccessLog>(c, logs[249].ID);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->DestPort, 249);

  // Of the 36 matching rows the limit leaves the newest three, those with index 246, 239 and 232.
  auto some = Select<AccessLog>(c, "WHERE source_ip = ? ORDER BY id DESC LIMIT ?", {"10.0.0.1", 3});
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 3u);
  EXPECT_GT((*some)[0].ID, (*some)[1].ID);

  // A failing third statement leaves nothing from the first two.
  std::vector<ClientCommand> cmds(250);
  for (size_t i = 0; i < cmds.size(); ++i) cmds[i].CommandID = "c" + std::to_string(i);
  // Repeats the id of the first command, which the unique index on command_id refuses only after
  // many rows went in.
  cmds[230].CommandID = "c0";
  EXPECT_FALSE(InsertBatch(c, cmds).has_value());
  EXPECT_EQ(Count<ClientCommand>(c), 0);
  // The objects must not keep ids of rows that were rolled back, and the connection must not be
  // left inside a transaction.
  EXPECT_EQ(cmds[0].ID, 0u);
  EXPECT_FALSE(c.InTransaction());
}

// A daily group's magnitude (the bit width of its total) follows the total
// whether a batch moves it past one power of two, several, or none.
TEST_F(DatabaseTest, DailyGroupMagnitudeFollowsItsTotal) {
  Open();
  auto c = db_->Acquire();
  ASSERT_TRUE(EnsureLogSummaries(c).has_value());
  // The total runs through 1, 2, 4, 7, 8, 17, 57, 257, 258 and 512, with bit widths 1, 2, 3, 3, 4,
  // 5, 6, 9, 9 and 10. The step from 57 to 257 passes 64, 128 and 256 at once; the one from 257 to
  // 258 passes none.
  for (int n : {1, 1, 2, 3, 1, 9, 40, 200, 1, 254}) {
    std::vector<AccessLog> logs(n);
    for (auto& log : logs) log.ClientID = "agent", log.SourceIP = "10.0.0.1", log.Action = "block";
    auto tx = Transaction::Begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(InsertBatch(c, logs).has_value());
    // Runs in the transaction that stores the logs, so that rows and summaries are committed
    // together.
    ASSERT_TRUE(store::sqlite::OnLogsStored(c, std::span<const AccessLog>(logs)).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    Query(c, "SELECT total, magnitude FROM access_log_daily_ip_stats", {}, [&](const Row& row) {
      EXPECT_EQ(row.Int(1), std::bit_width(static_cast<uint64_t>(row.Int(0)))) << "total " << row.Int(0);
    });
  }
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  Open();
  auto c = db_->Acquire();
  {
    // No Commit follows in this block, so the transaction is undone when tx goes out of scope at
    // its end.
    auto tx = Transaction::Begin(c);
    ASSERT_TRUE(tx.has_value());
    BlockedIP b{0, "1.1.1.1", "x"};
    ASSERT_TRUE(Insert(c, b).has_value());
  }
  EXPECT_EQ(Count<BlockedIP>(c), 0);
  {
    auto tx = Transaction::Begin(c);
    ASSERT_TRUE(tx.has_value());
    BlockedIP b{0, "1.1.1.1", "x"};
    ASSERT_TRUE(Insert(c, b).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  // Also shows that an expiry that was never set is stored as NULL, which the block list's queries
  // read as a block without end.
  EXPECT_EQ(Count<BlockedIP>(c, "WHERE ip = ? AND expire_at IS NULL", {"1.1.1.1"}), 1);
}

// One settings row is deleted and the other changed: the first must come back with its defaults,
// the second must be returned as stored.
TEST_F(DatabaseTest, SettingsRowsAreRecreated) {
  Open();
  auto c = db_->Acquire();
  ASSERT_TRUE(Exec(c, "DELETE FROM block_page_configs").has_value());
  ASSERT_TRUE(Exec(c, "UPDATE auto_block_configs SET threshold = 9").has_value());
  auto page = GetBlockPageConfig(c);
  // The row has to return under id 1, because that is the id the next read looks for.
  EXPECT_EQ(page.ID, 1u);
  EXPECT_EQ(page.HTML, kDefaultBlockPageHTML);
  EXPECT_EQ(Count<BlockPageConfig>(c, "WHERE id = 1"), 1);
  // The 9 written above and not the default of 50, so an existing row isn't overwritten by a read.
  EXPECT_EQ(GetAutoBlockConfig(c).Threshold, 9);
}

// Failures are logged naming the file, with placeholders for the values;
// lookups that find nothing are not logged.
TEST_F(DatabaseTest, LogsFailuresWithPlaceholders) {
  Open();
  auto c = db_->Acquire();
  // Starts after Open, so nothing logged at start-up ends up in the captured text.
  testing::internal::CaptureStdout();
  (void)FindByID<User>(c, 424242);
  (void)Exec(c, "INSERT INTO nowhere (a) VALUES (?)", {"secret-value"});
  // Has to come before the captured text is taken, or log lines still waiting to be written would
  // be missing from it.
  log::FlushStdout();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("record not found"), std::string::npos) << "a lookup without a row is no failure:\n" << out;
  EXPECT_NE(out.find("[db] error: " + cfg_.Database.Path + ": no such table: nowhere: INSERT INTO nowhere (a) VALUES (?)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("424242"), std::string::npos);
  // The value was bound to a placeholder, so the logged statement shows a question mark in its
  // place.
  EXPECT_EQ(out.find("secret-value"), std::string::npos);
}

// Eight threads mix batches, single inserts, updates and reads on one database. Waiting for one
// another is fine; a call that returns an error because the file is busy is not.
TEST_F(DatabaseTest, ConcurrentWritersDoNotFail) {
  Open();
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Taken anew in each round, so connections are also handed back and borrowed under load.
        auto c = db_->Acquire();
        std::vector<AccessLog> batch(120);
        for (auto& l : batch) l.SourceIP = "10.1." + std::to_string(t) + "." + std::to_string(i);
        if (!InsertBatch(c, batch)) ++failures;
        ClientEvent ev{0, static_cast<uint64_t>(t), "heartbeat"};
        if (!Insert(c, ev)) ++failures;
        auto ab = GetAutoBlockConfig(c);
        // Reading and raising the threshold are separate steps, so two threads can write the same
        // number. That is why only failures are counted and the final threshold isn't checked.
        if (!Update(c, ab, {{"threshold", ab.Threshold + 1}})) ++failures;
        if (!Count<AccessLog>(c, "WHERE source_ip = ?", {batch[0].SourceIP})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 40 rounds times 120 rows makes 38400 log rows, and the line below expects 320
  // events: no write that reported success may be lost.
  EXPECT_EQ(Int("SELECT count(*) FROM access_logs"), kThreads * kRounds * 120);
  EXPECT_EQ(Int("SELECT count(*) FROM client_events"), kThreads * kRounds);
}

}  // namespace
}  // namespace qor::db
