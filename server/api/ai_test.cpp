// The AI assistant's endpoints against the real server, with a fake
// chat-completions provider on loopback: settings, chat, and the analyses of
// the stored access logs (exact prompts, answer shapes, error texts).

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/common/times.h"
#include "server/testutil/fake_chat_provider.h"
#include "server/config/config.h"
#include "server/store/records.h"
#include "server/api/testdb.h"
#include "server/store/sqlite/summaries.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using testutil::FakeChatProvider;
using testutil::ServerProcess;
namespace fs = std::filesystem;

// Its hint form is "sk-t****3456": the first four and the last four characters around four
// asterisks. The settings tests send that hint back as if it were a key.
constexpr const char* kKey = "sk-test-key-123456";
// The same text answers both a missing key and an AI that is switched off.
constexpr const char* kNotConfigured =
    "AI 未配置，请在管理后台 AI 助手页填写 DeepSeek API Key，或设置 server.yaml ai.api_key / 环境变量 DEEPSEEK_API_KEY";
// Written out in full instead of using kSystemPrompt, so that a change to the prompt shows up as a
// failing test and has to be made here too.
const std::string kSystem =
    "你是 QOR 防火墙统一管理平台的 AI 安全助手。\n"
    "你精通 Linux iptables、网络安全、DDoS 防护、IP 封禁策略。\n"
    "回答使用简体中文，条理清晰，给出可执行的建议。\n"
    "涉及封禁建议时，说明规则类型（IP封禁/UA拦截/端口管理/自动封禁）和具体配置参数。";
// The server quotes a provider's error body unchanged after the status, so the tests append this
// text to the expected message.
const std::string kUnauthorized = R"({"error":{"message":"Authentication Fails","type":"auth"}})";

// Dereferences the parse result unchecked, so the argument must be a valid RFC 3339 literal.
Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The stored text of an instant on a server whose zone is UTC+8 (the zone
// the servers of these tests run in).
std::string Stored8(Time t) {
  // Shifts the instant by eight hours and then formats it as if it were UTC: 2024-03-07T16:30:00Z
  // becomes "2024-03-08 00:30:00+08:00". Flooring to seconds first drops any fraction, which the
  // stored text does not carry.
  auto shifted = std::chrono::floor<std::chrono::seconds>(t + 8h);
  auto day = std::chrono::floor<std::chrono::days>(shifted);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{shifted - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}+08:00", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The defaults let a test name only the columns it is about; an unnamed record is an allowed visit
// to port 80 with empty texts.
struct Log {
  std::string ip;
  int port = 80;
  std::string action = "allow";
  std::string ua;
  std::string rule;
  std::string country;
  Time at;
};

// Keeps the list's order, so one comparison checks both which patterns are present and how they
// are ranked.
std::vector<std::string> Patterns(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["pattern"]);
  return out;
}

// Gives the keys in the order the answer carries them. That matters because data objects arrive
// sorted by key, whereas the model's own `ai` object keeps the order summary, risk, signatures.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Shares one server (zone UTC+8, AI pointed at the fake provider) across the
// suite; each test arranges the tables it reads.
class AIApiTest : public ::testing::Test {
 protected:
  // The provider has to exist first, because its URL goes into the server's configuration. A
  // failed assertion leaves the later pointers null, which the teardown can delete without harm.
  static void SetUpTestSuite() {
    provider_ = new FakeChatProvider();
    ServerProcess::Options opts;
    opts.extra_yaml = "ai:\n  enabled: true\n  api_key: " + std::string(kKey) + "\n  base_url: " + provider_->URL() + "\n";
    // The zone fixes the times seen in prompts, matching Stored8. The empty variable keeps a key
    // from the environment of the test run out of the server.
    opts.env = {"TZ=Asia/Shanghai", "DEEPSEEK_API_KEY="};
    server_ = new ServerProcess(opts);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    auto opened = testdb::DB::Open(*server_, 2);
    ASSERT_TRUE(opened);
    db_ = new std::shared_ptr<testdb::DB>(std::move(opened));
  }
  // Takes things down in reverse order of creation: the database handle before the server it was
  // opened for, the provider last because the server may still call it.
  static void TearDownTestSuite() {
    delete db_;
    delete server_;
    delete provider_;
    db_ = nullptr;
    server_ = nullptr;
    provider_ = nullptr;
  }
  // Only the tables are cleared here. The AI settings live in the shared server and its file, so
  // they carry over to the next test.
  void SetUp() override {
    // Sets a default answer and starts a new record of requests; tests that count requests or
    // connections rely on this after each ReplyWith.
    provider_->ReplyWith("模型回答");
    auto conn = (*db_)->Acquire();
    for (const char* table : {"access_logs", "blocked_ips", "rules"})
      ASSERT_TRUE(testdb::Exec(conn, std::string("DELETE FROM ") + table).has_value());
  }

  // Inserts all records in one transaction. Columns that no test looks at get fixed values, and
  // the time goes through Stored8, since the server compares and prints the stored text.
  static void AddLogs(const std::vector<Log>& logs) {
    auto conn = (*db_)->Acquire();
    ASSERT_TRUE(testdb::Exec(conn, "BEGIN"));
    for (const auto& l : logs) {
      auto r = testdb::Exec(conn,
                        "INSERT INTO access_logs (client_id, source_ip, dest_port, protocol, user_agent, path, action, "
                        "rule_id, rule_name, country, province, city, district, bytes, created_at) "
                        "VALUES ('c1', ?, ?, 'tcp', ?, '/', ?, 0, ?, ?, '', '', '', 0, ?)",
                        {l.ip, l.port, l.ua, l.action, l.rule, l.country, Stored8(l.at)});
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    // Into the summaries as well (SQLite), as ingestion or the next start would.
    if (conn.lite) {
      // Runs inside the same transaction, so records and summaries become visible to the server
      // together. The step applies only when the connection is SQLite.
      ASSERT_TRUE(db::EnsureLogSummaries(*conn.lite).has_value());
    }
    ASSERT_TRUE(testdb::Exec(conn, "COMMIT"));
  }
  static void Exec(const std::string& sql, const db::Params& params) {
    auto conn = (*db_)->Acquire();
    auto r = testdb::Exec(conn, sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // Returns the undecoded response, for tests that compare exact bytes or search the body for a
  // key. Call decodes the same response as JSON.
  static testutil::HttpResult Raw(const std::string& method, const std::string& path, const std::string& body) {
    return server_->Send(method, path, body,
                         {"Authorization: Bearer " + server_->Login(), "Content-Type: application/json"});
  }
  static Json Call(const std::string& method, const std::string& path, const std::string& body) {
    return Raw(method, path, body).JSON();
  }
  static Json Post(const std::string& path, const std::string& body) { return Call("POST", path, body); }

  static FakeChatProvider* provider_;
  static ServerProcess* server_;
  static std::shared_ptr<testdb::DB>* db_;
};
FakeChatProvider* AIApiTest::provider_ = nullptr;
ServerProcess* AIApiTest::server_ = nullptr;
std::shared_ptr<testdb::DB>* AIApiTest::db_ = nullptr;

// The defaults passed to value() turn a missing `code` or `message` into a failed comparison
// instead of an exception. An error answer must carry no `data` member at all, not even null.
void ExpectError(const Json& env, int code, const std::string& message, const std::string& what) {
  EXPECT_EQ(env.value("code", -1), code) << what << ": " << Dump(env);
  EXPECT_EQ(env.value("message", ""), message) << what;
  EXPECT_FALSE(env.contains("data")) << what;
}

// ---- settings -----------------------------------------------------------------

TEST_F(AIApiTest, StatusAndConfigUpdates) {
  // The cases below run in order against one server, each starting from the settings the previous
  // one left.
  const std::string url = provider_->URL();
  auto status = Raw("GET", "/api/admin/ai/status", "");
  // Compares the raw body, so key order and the absence of `message` are checked too.
  EXPECT_EQ(status.body, R"({"code":0,"message":"ok","data":{"api_key_hint":"sk-t****3456","api_key_set":true,)"
                         R"("base_url":")" + url + R"(","configured":true,"enabled":true,"model":"deepseek-chat"}})");

  // `enabled` is what the answer reports, `fileKey` what the saved file must hold; an empty
  // `fileKey` means the stored key was dropped.
  struct Case {
    std::string body;
    std::string hint;
    bool enabled;
    std::string baseURL, model, fileKey;
    std::string chatAuth;  // Authorization the provider then sees; empty: no call reaches it
  };
  // In the third case a blank model falls back to the default, and the URL loses its blanks and
  // trailing slashes, so it equals the old one and the key stays. The fourth empties the URL,
  // which selects the default service and drops the key. Returning to the old URL in the fifth
  // does not bring it back. The last case stores the original key again for the tests that follow.
  const std::vector<Case> cases = {
      // The hint sent back keeps the key; blanks around the model go.
      {R"({"api_key":"sk-t****3456","model":"  deepseek-reasoner ","enabled":true})", "sk-t****3456", true, url,
       "deepseek-reasoner", kKey, std::string("Bearer ") + kKey},
      {R"({"api_key":" sk-new-key-987654 ","model":null})", "sk-n****7654", true, url, "deepseek-reasoner",
       "sk-new-key-987654", "Bearer sk-new-key-987654"},
      {R"({"model":" ","base_url":"  )" + url + R"(/// "})", "sk-n****7654", true, url, "deepseek-chat",
       "sk-new-key-987654", "Bearer sk-new-key-987654"},
      // Another service: the stored key is not sent there.
      {R"({"base_url":""})", "", false, "https://api.deepseek.com", "deepseek-chat", "", ""},
      {R"({"api_key":"  ","base_url":")" + url + R"("})", "", false, url, "deepseek-chat", "", ""},
      {R"({"api_key":")" + std::string(kKey) + R"(","enabled":true})", "sk-t****3456", true, url, "deepseek-chat",
       kKey, std::string("Bearer ") + kKey},
  };
  for (const auto& c : cases) {
    auto res = Raw("PUT", "/api/admin/ai/config", c.body);
    Json env = res.JSON();
    ASSERT_EQ(env.value("code", -1), 0) << c.body << " " << res.body;
    // Compared with the status answer, the update adds `message`, placed by key order between
    // `enabled` and `model`.
    const Json& d = env["data"];
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"api_key_hint", "api_key_set", "base_url", "configured", "enabled",
                                                 "message", "model"}));
    EXPECT_EQ(d["message"], "AI 配置已保存，立即生效（无需重启）");
    EXPECT_EQ(d["api_key_hint"], c.hint) << c.body;
    EXPECT_EQ(d["api_key_set"], !c.fileKey.empty()) << c.body;
    EXPECT_EQ(d["enabled"], c.enabled) << c.body;
    EXPECT_EQ(d["configured"], c.enabled) << c.body;
    EXPECT_EQ(d["base_url"], c.baseURL) << c.body;
    EXPECT_EQ(d["model"], c.model) << c.body;
    // Neither full key may appear anywhere in an answer, whichever of the two is stored at the
    // time.
    EXPECT_EQ(res.body.find("sk-new-key-987654"), std::string::npos);
    EXPECT_EQ(res.body.find(kKey), std::string::npos);
    // The PUT answer is built from the new section itself; asking for the status as well shows
    // that the live settings agree with it.
    EXPECT_EQ(Call("GET", "/api/admin/ai/status", "")["data"]["api_key_hint"], c.hint);

    // Loads the file independently of the server, so a change that reached only the live settings
    // would fail here.
    auto saved = config::Load(server_->ConfigPath());
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(saved->AI.APIKey, c.fileKey) << c.body;
    EXPECT_EQ(saved->AI.BaseURL, c.baseURL) << c.body;
    EXPECT_EQ(saved->AI.Model, c.model) << c.body;
    // The file keeps `enabled: true` even in the two cases without a key, while the answer reports
    // false for them: the reported value depends on the key as well as on the switch.
    EXPECT_TRUE(saved->AI.Enabled);
    EXPECT_EQ(saved->JWT.Secret, "test-secret") << "the whole file is written";
    struct stat st {};
    ASSERT_EQ(::stat(server_->ConfigPath().c_str(), &st), 0);
    // The file holds the provider key and the JWT secret, so it must stay readable and writable by
    // its owner alone. Masking with 0777 removes the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next request uses the new settings.
    if (c.baseURL != url) continue;
    provider_->ReplyWith("hi");
    Json chat = Post("/api/admin/ai/chat", R"({"message":"ping"})");
    auto requests = provider_->Requests();
    // With no key the chat must be refused before a connection is opened, so connections are
    // counted here and not only complete requests.
    if (c.chatAuth.empty()) {
      ExpectError(chat, 500, kNotConfigured, c.body);
      EXPECT_EQ(provider_->Connections(), 0) << c.body;
      continue;
    }
    EXPECT_EQ(chat["code"], 0) << c.body << Dump(chat);
    // Exactly one request also rules out a retry or a leftover from the case before.
    ASSERT_EQ(requests.size(), 1u) << c.body;
    // The key and the model are the parts of the settings visible to the provider, so these two
    // checks show that the update reached the very next call.
    EXPECT_EQ(requests[0].Header("Authorization"), c.chatAuth);
    EXPECT_EQ(requests[0].JSON()["model"], c.model);
  }

  // Covers wrong field types, a body that is not an object, an empty body and cut-off JSON; they
  // share one message.
  for (const char* bad : {R"({"enabled":"yes"})", R"({"api_key":5})", "[1]", "", "{"})
    ExpectError(Call("PUT", "/api/admin/ai/config", bad), 400, "参数错误", bad);

  // Reads the output of the whole run so far, after both keys have been stored and used, so a key
  // printed by any of those steps would be found.
  for (const std::string& out : {server_->Stdout(), server_->Stderr()}) {
    EXPECT_EQ(out.find("sk-new-key-987654"), std::string::npos);
    EXPECT_EQ(out.find(kKey), std::string::npos);
  }
}

// A console token alone must not carry the provider key to another host.
TEST_F(AIApiTest, KeyStaysWithItsService) {
  // `other` plays a second service. The stored key may stay only while the URL remains the same;
  // another URL needs a key of its own in the same update.
  const std::string url = provider_->URL();
  FakeChatProvider other;
  other.ReplyWith("other");
  // `hint` doubles as the sign of a stored key: empty means that the answer must report
  // unconfigured and the file must hold none.
  struct Step {
    std::string body;
    std::string hint;  // after the step
    std::string auth;  // what `other` sees at the next chat; empty: no call reaches it
  };
  // Changing the URL alone drops the key. The next two steps send the old hint back, which stands
  // for no key once nothing is stored or the URL changes, so it restores nothing. The fourth
  // brings a real key together with the URL. The fifth repeats that URL without its trailing
  // slash, which counts as the same service, so the key remains.
  const std::vector<Step> steps = {
      {R"({"base_url":")" + other.URL() + R"("})", "", ""},
      {R"({"base_url":")" + url + R"(","api_key":"sk-t****3456"})", "", ""},
      {R"({"api_key":"sk-t****3456","base_url":")" + other.URL() + R"("})", "", ""},
      {R"({"api_key":"sk-other-key-5555","base_url":")" + other.URL() + R"(/"})", "sk-o****5555",
       "Bearer sk-other-key-5555"},
      {R"({"base_url":")" + other.URL() + R"("})", "sk-o****5555", "Bearer sk-other-key-5555"},
  };
  for (const Step& step : steps) {
    Json env = Call("PUT", "/api/admin/ai/config", step.body);
    ASSERT_EQ(env["code"], 0) << step.body << Dump(env);
    EXPECT_EQ(env["data"]["api_key_hint"], step.hint) << step.body;
    EXPECT_EQ(env["data"]["configured"], !step.hint.empty()) << step.body;
    auto saved = config::Load(server_->ConfigPath());
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // Checks the file as well, because a key dropped only from the live settings would come back
    // at the next start.
    EXPECT_EQ(saved->AI.APIKey.empty(), step.hint.empty()) << step.body;

    Json chat = Post("/api/admin/ai/chat", R"({"message":"ping"})");
    auto requests = other.Requests();
    // In the second step the URL points back to the first provider, so an empty record at `other`
    // proves little by itself; the error text shows that the chat was refused for lack of a key.
    if (step.auth.empty()) {
      ExpectError(chat, 500, kNotConfigured, step.body);
      EXPECT_TRUE(requests.empty()) << step.body;
    } else {
      EXPECT_EQ(chat["code"], 0) << step.body << Dump(chat);
      ASSERT_EQ(requests.size(), 1u) << step.body;
      EXPECT_EQ(requests[0].Header("Authorization"), step.auth);
    }
    // Empties the record, so that the count of one in the next round covers that round's chat
    // alone.
    other.ReplyWith("other");
  }
  // Covers the whole sequence, including the second step, where the live URL was this provider's
  // but no key was stored.
  EXPECT_EQ(provider_->Requests().size(), 0u);
  // Restores key and URL together, as the later tests of the suite use the same server. Sending
  // the key in the same update is what lets the URL change keep one.
  ASSERT_EQ(Call("PUT", "/api/admin/ai/config", R"({"api_key":")" + std::string(kKey) + R"(","base_url":")" + url +
                                                     R"("})")["code"],
            0);
}

// The host tool changes the administrator password in the same file while
// the server runs; a settings save changes the AI keys and nothing else.
TEST_F(AIApiTest, SaveKeepsTheRestOfTheFile) {
  const std::string path = server_->ConfigPath();
  // Reads in binary, since the comparisons below are byte for byte.
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Adds what a parse-and-rewrite of the file would lose: comments at the start, at the end and
  // beside a value, and a section the server has no use for.
  std::string text = "# QOR 服务端配置\n" + read() + "extra:\n  kept: [1, 2]   # 其他\n# the end\n";
  const std::string password = "  password: \"" + std::string("admin-pass") + "\"\n";
  const std::string baseURL = "  base_url: " + provider_->URL() + "\n";
  // The edits below search for these exact lines; without this check a changed file layout would
  // surface as an exception from replace() and not as a readable failure.
  ASSERT_NE(text.find(password), std::string::npos) << text;
  ASSERT_NE(text.find(baseURL), std::string::npos) << text;
  // Plays the edit of the host tool. The running server still works with the old password, so
  // writing its own copy of the whole configuration would undo this line.
  text.replace(text.find(password), password.size(), "  password: \"changed-by-qor\"   # qor password\n");
  {
    // The inner block closes the stream, so the text is in the file before the server is asked to
    // save.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The model's line changed in place, or added after the section's last key.
  auto with = [&](const std::string& model) {
    // Starts from the prepared text each time, so the second check also shows that the first save
    // left nothing else behind.
    std::string want = text;
    // `at` is the newline before the line. Replacing from `at + 1` over `end - at` characters
    // covers the line with its own newline, which the new text supplies again.
    if (size_t at = want.find("\n  model: "); at != std::string::npos)
      return want.replace(at + 1, want.find('\n', at + 1) - at, "  model: " + model + "\n");
    return want.replace(want.find(baseURL), baseURL.size(), baseURL + "  model: " + model + "\n");
  };
  // `enabled` is already true in the file, so sending it must not change a byte; the model's line
  // is the only difference expected.
  ASSERT_EQ(Call("PUT", "/api/admin/ai/config", R"({"model":"deepseek-reasoner","enabled":true})")["code"], 0);
  EXPECT_EQ(read(), with("deepseek-reasoner"));
  ASSERT_EQ(Call("PUT", "/api/admin/ai/config", R"({"model":"m 2"})")["code"], 0);
  // A value containing a blank is expected in double quotes.
  EXPECT_EQ(read(), with("\"m 2\""));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AIApiTest, FailedSaveKeepsTheLiveChange) {
  // A directory in the file's place makes the write fail for every user. Taking away permissions
  // would not stop a server running as root.
  const std::string path = server_->ConfigPath();
  fs::remove(path);
  fs::create_directory(path);
  Json env = Call("PUT", "/api/admin/ai/config", R"({"model":"unsaved-model"})");
  EXPECT_EQ(env["code"], 500);
  // The part after the prefix is the system's reason and may vary, so the test asks only that
  // there is one.
  EXPECT_TRUE(env.value("message", "").starts_with("保存配置失败: ")) << Dump(env);
  EXPECT_GT(env.value("message", "").size(), std::string("保存配置失败: ").size());
  EXPECT_FALSE(env.contains("data"));
  // The live settings are set before the file is written and are not rolled back, so the status
  // already shows the model that could not be saved.
  EXPECT_EQ(Call("GET", "/api/admin/ai/status", "")["data"]["model"], "unsaved-model");

  // Clears the directory and a temporary file the failed save may have left next to it, so that
  // the next save starts from an empty place.
  fs::remove_all(path);
  fs::remove(path + ".tmp");
  // No file exists now, so this save must create one. The key found in it afterwards can only come
  // from the live settings. It also puts the default model back.
  ASSERT_EQ(Call("PUT", "/api/admin/ai/config", R"({"model":"deepseek-chat"})")["code"], 0);
  auto saved = config::Load(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->AI.Model, "deepseek-chat");
  EXPECT_EQ(saved->AI.APIKey, kKey);
}

// ---- chat ---------------------------------------------------------------------

TEST_F(AIApiTest, ChatSendsTheMessageAndPassesTheReplyThrough) {
  // Leading blanks, asterisks and the final newline must all come through: the reply is neither
  // trimmed nor rendered.
  provider_->ReplyWith("  回答 *原样*\n");
  auto res = Raw("POST", "/api/admin/ai/chat", R"({"message":"如何防御 \"CC\" 攻击？\n"})");
  EXPECT_EQ(res.body, R"({"code":0,"message":"ok","data":{"reply":"  回答 *原样*\n"}})");
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/chat/completions");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kKey);
  // Built member by member because the request is compared as text, so the order model, messages,
  // temperature, max_tokens is part of the check.
  Json want = Json::object();
  want["model"] = "deepseek-chat";
  want["messages"] = Json::array({Json{{"role", "system"}, {"content", kSystem}},
                                  Json{{"role", "user"}, {"content", "如何防御 \"CC\" 攻击？\n"}}});
  want["temperature"] = 0.7;
  want["max_tokens"] = 4096;
  EXPECT_EQ(requests[0].body, Dump(want));

  // Includes a JSON null and an array: anything but an object with a non-empty text message gets
  // the same refusal.
  for (const char* bad : {"", "{}", R"({"message":""})", R"({"message":7})", "[]", "null"})
    ExpectError(Post("/api/admin/ai/chat", bad), 400, "请输入消息", bad);

  // The provider's 401 becomes a 500 for the administrator and survives only inside the message.
  // Passing it on as 401 could be taken for an expired console login.
  provider_->Reset(401, kUnauthorized);
  ExpectError(Post("/api/admin/ai/chat", R"({"message":"hi"})"), 500, "DeepSeek API 错误 (401): " + kUnauthorized,
              "provider 401");
}

TEST_F(AIApiTest, ChatGivesUpWhenTheAdministratorLeaves) {
  // The answer is held back for 30 seconds, so an exchange that ends within the bounds below was
  // cut short and did not simply finish.
  provider_->Reset(200, R"({"choices":[{"message":{"content":"late"}}]})", 30s);
  // A bare socket is used because the test has to hang up in the middle of a request, while the
  // usual helper returns a finished response.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string body = R"({"message":"long question"})";
  std::string request = "POST /api/admin/ai/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        server_->Login() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // Hanging up earlier could end the request before the server had turned to the provider, and the
  // test would then prove nothing.
  ASSERT_TRUE(provider_->WaitForRequests(1, 5s));
  ::close(fd);
  // Taken after the close, so the measured time is how long the server needed to notice and drop
  // its own connection to the provider.
  auto left = FakeChatProvider::Clock::now();
  auto closed = provider_->WaitForPeerClose(5s);
  ASSERT_TRUE(closed.has_value()) << "the exchange with the provider outlived the request";
  // Two seconds leave room for a slow machine and are still far below the 30-second delay and the
  // limits on a chat.
  EXPECT_LT(*closed - left, 2s);
}

// ---- log analysis ---------------------------------------------------------------

TEST_F(AIApiTest, AnalyzeLogsPromptFromTheNewestIPv4Records) {
  ExpectError(Post("/api/admin/ai/analyze-logs", ""), 400, "暂无日志可分析", "empty table");
  // The second address is an IPv4 address in IPv6 notation; it counts as IPv6 here, so the list of
  // IPv4 records is still empty.
  AddLogs({{.ip = "2001:db8::1", .at = At("2024-03-07T07:00:00Z")}, {.ip = "::ffff:1.2.3.4", .at = At("2024-03-07T07:00:00Z")}});
  ExpectError(Post("/api/admin/ai/analyze-logs", ""), 400, "暂无日志可分析", "IPv6 only");
  // Both refusals come before the model is asked.
  EXPECT_EQ(provider_->Connections(), 0);

  // 30 IPv4 records a minute apart from 14:05 (UTC+8); the IPv6 ones above
  // are newer but never listed.
  const std::string ua60(60, 'u'), ua61 = std::string(60, 'v') + "w";
  std::vector<Log> logs;
  for (int i = 0; i < 30; ++i) {
    // Odd records are blocks with a rule, even ones are allowed without any, so the prompt is
    // checked with filled and with empty fields.
    logs.push_back({.ip = fmt::format("10.0.0.{}", i),
                    .port = 8000 + i,
                    .action = i % 2 ? "block" : "allow",
                    .ua = i == 0 ? ua60 : i == 1 ? ua61 : fmt::format("agent-{}", i),
                    .rule = i % 2 ? "r" + std::to_string(i) : "",
                    .at = At("2024-03-07T06:05:00Z") + std::chrono::minutes(i)});
  }
  AddLogs(logs);
  provider_->ReplyWith("分析结果");
  // The body is not JSON; the endpoint does not read it and must not refuse it.
  Json env = Post("/api/admin/ai/analyze-logs", "ignored");
  EXPECT_EQ(Dump(env), R"({"code":0,"message":"ok","data":{"analysis":"分析结果","log_count":30}})");

  std::string want = "以下是最近100条IPv4访问日志，请分析威胁并给出封禁建议：\n\n";
  // Counts down because the newest record comes first. Record 29 was stored at 06:34 UTC, hence
  // "14:34" on the server's clock, which is minute 5 + 29.
  for (int i = 29; i >= 0; --i) {
    std::string ua = i == 0 ? ua60 : i == 1 ? std::string(60, 'v') + "..." : fmt::format("agent-{}", i);
    want += fmt::format("- IP:10.0.0.{} 端口:{} 动作:{} UA:{} 规则:{} 时间:03-07 14:{:02}\n", i, 8000 + i,
                        i % 2 ? "block" : "allow", ua, i % 2 ? "r" + std::to_string(i) : "", 5 + i);
  }
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Message(0), kSystem);
  EXPECT_EQ(requests[0].Message(1), want);

  // 150 records: 100 fetched, 50 listed, newest first.
  logs.clear();
  // A day later than the 30 records above, so all of the newest 100 come from this batch, one
  // second apart and told apart by their ports.
  for (int i = 0; i < 120; ++i)
    logs.push_back({.ip = "10.1.0.1", .port = i, .at = At("2024-03-08T00:00:00Z") + std::chrono::seconds(i)});
  AddLogs(logs);
  provider_->ReplyWith("x");
  env = Post("/api/admin/ai/analyze-logs", "");
  EXPECT_EQ(env["data"]["log_count"], 100);
  std::string user = provider_->Requests().at(0).Message(1);
  // The opening text ends in two newlines and each of the 50 listed records adds one, so 52 in
  // all.
  EXPECT_EQ(std::count(user.begin(), user.end(), '\n'), 2 + 50);
  // Record 119 lies 1 minute 59 seconds after 00:00 UTC; the stamp drops the seconds, which gives
  // 08:01. Empty User-Agent and rule fields leave their labels in place.
  EXPECT_NE(user.find("\n\n- IP:10.1.0.1 端口:119 动作:allow UA: 规则: 时间:03-08 08:01\n"), std::string::npos) << user;

  provider_->Reset(401, kUnauthorized);
  ExpectError(Post("/api/admin/ai/analyze-logs", ""), 500, "DeepSeek API 错误 (401): " + kUnauthorized, "401");
}

// ---- one address ----------------------------------------------------------------

TEST_F(AIApiTest, AnalyzeIPCountsRecentRecordsAndBlockList) {
  // Wrong type, missing and empty values share the first message. A text that is present but is
  // IPv6, out of range or a network gets the second.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "请输入 IP"},
           {"{}", "请输入 IP"},
           {R"({"ip":""})", "请输入 IP"},
           {R"({"ip":5})", "请输入 IP"},
           {R"({"ip":"2001:db8::1"})", "仅支持 IPv4"},
           {R"({"ip":"10.0.0.256"})", "仅支持 IPv4"},
           {R"({"ip":"10.0.0.0/8"})", "仅支持 IPv4"},
       })
    ExpectError(Post("/api/admin/ai/analyze-ip", body), 400, message, body);
  EXPECT_EQ(provider_->Connections(), 0);

  // 25 records of 10.1.1.1, every fifth a block; the newest has a 41-byte UA.
  std::vector<Log> logs;
  // Blocks fall on records 0, 5, 10, 15 and 20, so five of 25. The record at 24 carries a
  // User-Agent one byte over this endpoint's 40-byte limit.
  for (int i = 0; i < 25; ++i) {
    logs.push_back({.ip = "10.1.1.1",
                    .port = 100 + i,
                    .action = i % 5 == 0 ? "block" : "allow",
                    .ua = i == 24 ? std::string(41, 'a') : "ua" + std::to_string(i),
                    .at = At("2024-03-07T16:30:00Z") + std::chrono::minutes(i)});
  }
  // Its text begins with the address under test and it is newer and blocked, so a prefix match
  // would change the total, the blocks and the first line of the list.
  logs.push_back({.ip = "10.1.1.10", .action = "block", .at = At("2024-03-09T00:00:00Z")});
  AddLogs(logs);
  // An entry whose expiry has passed still counts as listed.
  Exec("INSERT INTO blocked_ips (ip, reason, auto_block, expire_at, created_at) VALUES (?, 'x', false, ?, ?)",
       {"10.1.1.1", "2020-01-01 00:00:00+08:00", "2019-12-31 00:00:00+08:00"});

  provider_->ReplyWith("高风险");
  Json env = Post("/api/admin/ai/analyze-ip", R"({"ip":"10.1.1.1"})");
  // The members are expected in key order, although the handler names `ip` first.
  EXPECT_EQ(Dump(env), R"({"code":0,"message":"ok","data":{"analysis":"高风险","blocks":5,"ip":"10.1.1.1",)"
                       R"("is_blocked":true,"total":25}})");
  std::string want =
      "分析 IP 10.1.1.1 的安全风险：\n- 总访问次数: 25\n- 拦截次数: 5\n- 当前封禁状态: true\n- 最近访问记录:\n";
  // Records 24 down to 5 are the 20 newest. The five oldest appear only in the totals, which is
  // why the prompt says 5 blocks but lists four.
  for (int i = 24; i >= 5; --i) {
    // 16:30 UTC is 00:30 of the next day at UTC+8.
    want += fmt::format("  03-08 00:{:02} 端口{} {} {}\n", 30 + i, 100 + i, i % 5 == 0 ? "block" : "allow",
                        i == 24 ? std::string(40, 'a') + "..." : "ua" + std::to_string(i));
  }
  want += "\n请评估风险等级(低/中/高)，是否建议封禁，以及封禁方式。";
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Message(0), kSystem);
  EXPECT_EQ(requests[0].Message(1), want);

  // An address without history is no error: the counts are zero, the list is empty and the model
  // is asked anyway.
  provider_->ReplyWith("未知");
  env = Post("/api/admin/ai/analyze-ip", R"({"ip":"10.9.9.9"})");
  EXPECT_EQ(env["data"]["total"], 0);
  EXPECT_EQ(env["data"]["is_blocked"], false);
  EXPECT_EQ(provider_->Requests().at(0).Message(1),
            "分析 IP 10.9.9.9 的安全风险：\n- 总访问次数: 0\n- 拦截次数: 0\n- 当前封禁状态: false\n- 最近访问记录:\n"
            "\n请评估风险等级(低/中/高)，是否建议封禁，以及封禁方式。");

  // A 200 without any choice counts as a failure, with a text of its own since there is no
  // provider message to quote.
  provider_->Reset(200, R"({"choices":[]})");
  ExpectError(Post("/api/admin/ai/analyze-ip", R"({"ip":"10.1.1.1"})"), 500, "AI 无响应", "no choices");
}

// ---- rule suggestions -----------------------------------------------------------

TEST_F(AIApiTest, SuggestRulesFromTodaysTopAddressesSinceMidnightUTC) {
  // The fixed parts of the prompt, joined below with whatever lines each situation should add.
  const std::string head = "今日访问TOP IP（IPv4），请推荐防火墙规则：\n";
  const std::string rulesHead = "\n当前已有规则：\n";
  const std::string tail = "\n请推荐需要新增的规则（区分IP封禁/UA拦截/地区拦截/端口管理），给出具体配置，避免与现有规则冲突。";

  // Both tables are empty here, and an empty body is accepted.
  Json env = Post("/api/admin/ai/suggest-rules", "");
  EXPECT_EQ(Dump(env), R"({"code":0,"message":"ok","data":{"suggestions":"模型回答"}})");
  EXPECT_EQ(provider_->Requests().at(0).Message(1), head + rulesHead + tail) << "sent with both lists empty";

  // Today begins at 00:00 UTC, which is 08:00 on this server's clock: the
  // records a second earlier belong to yesterday.
  Time today = std::chrono::floor<std::chrono::days>(Now());
  std::vector<Log> logs;
  // The first record falls exactly on midnight UTC and must count, so the start of the day is
  // included.
  for (int i = 0; i < 3; ++i) logs.push_back({.ip = "1.1.1.1", .action = i == 0 ? "block" : "allow", .at = today + std::chrono::seconds(i)});
  for (int i = 0; i < 5; ++i) logs.push_back({.ip = "2.2.2.2", .action = i < 2 ? "block" : "allow", .at = today + 10s});
  // With seven visits this address would lead the list if the day began at the server's local
  // midnight or if its bound were a second off.
  for (int i = 0; i < 7; ++i) logs.push_back({.ip = "3.3.3.3", .at = today - 1s});
  // Nine visits would put this IPv6 address first; it must be missing because only IPv4 addresses
  // are suggested for rules.
  for (int i = 0; i < 9; ++i) logs.push_back({.ip = "2001:db8::9", .at = today + 5s});
  AddLogs(logs);
  const std::string rule = "INSERT INTO rules (name, type, pattern, action, priority, enabled, \"global\", client_id, "
                           "description, created_at, updated_at) VALUES (?, ?, ?, 'drop', 100, ?, true, '', '', ?, ?)";
  // Goes into both time columns, so the three rules do not differ in age by design.
  const std::string now = Stored8(Now());
  Exec(rule, {"封禁扫描器", "ua_block", "*sqlmap*", true, now, now});
  // Disabled, so it must not reach the prompt, where it would be described as a rule in force.
  Exec(rule, {"停用", "ip_block", "9.9.9.9", false, now, now});
  Exec(rule, {"地区", "geo_block", "RU", true, now, now});

  provider_->ReplyWith("建议");
  env = Post("/api/admin/ai/suggest-rules", "{}");
  EXPECT_EQ(env["data"]["suggestions"], "建议");
  // Addresses are ordered by visits, 5 before 3. The block counts include only blocked records,
  // while the visits count both kinds.
  EXPECT_EQ(provider_->Requests().at(0).Message(1),
            head + "- 2.2.2.2 访问5次 拦截2次\n- 1.1.1.1 访问3次 拦截1次\n" + rulesHead +
                "- [ua_block] 封禁扫描器: *sqlmap*\n- [geo_block] 地区: RU\n" + tail);
  EXPECT_EQ(provider_->Requests().at(0).Message(0), kSystem);

  // An error object inside a 200 answer is still a failure; its message is quoted without a status
  // number.
  provider_->Reset(200, R"({"error":{"message":"quota exceeded"}})");
  ExpectError(Post("/api/admin/ai/suggest-rules", ""), 500, "DeepSeek: quota exceeded", "provider error");
}

// ---- country distribution --------------------------------------------------------

TEST_F(AIApiTest, AnalyzeGeoLocalDataPatternAndModel) {
  // Local data, the handling of a pattern, the model's part and its failure are all checked
  // against the same table.
  std::vector<Log> logs;
  auto add = [&](const std::string& country, int n) {
    // Every record has the same address and an old date, so the totals count records and not
    // addresses, and they are not limited to recent days.
    for (int i = 0; i < n; ++i) logs.push_back({.ip = "5.5.5.5", .country = country, .at = At("2024-03-07T06:00:00Z")});
  };
  add("CN", 3);
  add("ZZ", 2);
  add("JP", 1);
  // This value and the empty one outnumber the real codes, so either would head the list if
  // records without a country were not left out.
  add("-", 4);
  add("", 5);
  AddLogs(logs);
  // The closing part shared by the answers below. `suggestions` and `summary` sort last, so the
  // members that vary all come before it. ZZ has no known name and is shown as its bare code.
  const std::string local =
      R"("suggestions":[{"code":"CN","name":"CN 中国","pattern":"CN","total":3},)"
      R"({"code":"ZZ","name":"ZZ","pattern":"ZZ","total":2},{"code":"JP","name":"JP 日本","pattern":"JP","total":1}],)"
      R"("summary":"基于访问日志统计的热门国家/地区")";

  // `ai_enabled` stays true although no model was asked: it reports the settings, not what this
  // request chose.
  Json env = Post("/api/admin/ai/analyze-geo", R"({"use_ai":false})");
  EXPECT_EQ(Dump(env), R"({"code":0,"message":"ok","data":{"ai_enabled":true,"source":"local",)" + local + "}}");
  // Shows each step of the normalisation: blanks go, letters become capitals, the suffix of the
  // province is dropped and the second JP disappears. The labels follow the resulting two
  // elements.
  env = Post("/api/admin/ai/analyze-geo", R"({"pattern":" jp, cn:广东省 ,JP","use_ai":false})");
  EXPECT_EQ(Dump(env), R"J({"code":0,"message":"ok","data":{"ai_enabled":true,"countries":["JP (JP 日本)",)J"
                       R"J("CN:广东 (中国 广东)"],"pattern":"JP,CN:广东","source":"local",)J" + local + "}}");
  EXPECT_EQ(provider_->Connections(), 0);

  // Wrong types fail as a bad body. A pattern of blanks, a three-letter code and a lone comma are
  // well-formed texts and fail only once they are checked as patterns.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "参数错误"},
           {"[1]", "参数错误"},
           {R"({"use_ai":"no"})", "参数错误"},
           {R"({"pattern":1})", "参数错误"},
           {R"({"pattern":"   "})", "地区规则格式无效"},
           {R"({"pattern":"CHN"})", "地区规则格式无效"},
           {R"({"pattern":","})", "地区规则格式无效"},
       })
    ExpectError(Post("/api/admin/ai/analyze-geo", body), 400, message, body);
  EXPECT_EQ(provider_->Connections(), 0);

  provider_->ReplyWith("建议拦截 ZZ");
  // `use_ai` is left out, which means the model is asked.
  env = Post("/api/admin/ai/analyze-geo", R"({"pattern":" jp"})");
  EXPECT_EQ(Dump(env), R"({"code":0,"message":"ok","data":{"ai_analysis":"建议拦截 ZZ","ai_enabled":true,)"
                       R"J("countries":["JP (JP 日本)"],"pattern":"JP","source":"local+ai",)J" + local + "}}");
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Message(0), kSystem);
  // The answer carries the normalised "JP", but the prompt quotes the text as sent, so two blanks
  // follow the colon.
  EXPECT_EQ(requests[0].Message(1),
            "以下是访问日志中的国家/地区分布，请推荐需要地区拦截的规则（ISO 3166-1 两位代码，逗号分隔）：\n\n"
            "- CN (中国): 3 次\n- ZZ (ZZ): 2 次\n- JP (日本): 1 次\n"
            "\n当前规则:  jp\n请评估是否合理并给出优化建议。");

  // A provider failure must not cost the caller the local data: the code stays 0, and the reason
  // is put into `ai_error`.
  provider_->Reset(500, "boom");
  env = Post("/api/admin/ai/analyze-geo", "{}");
  EXPECT_EQ(Dump(env), R"({"code":0,"message":"ok","data":{"ai_enabled":true,)"
                       R"J("ai_error":"DeepSeek API 错误 (500): boom","source":"local",)J" + local + "}}");
  // Without a pattern the prompt ends after the last country, with no closing question about a
  // current rule.
  EXPECT_EQ(provider_->Requests().at(0).Message(1),
            "以下是访问日志中的国家/地区分布，请推荐需要地区拦截的规则（ISO 3166-1 两位代码，逗号分隔）：\n\n"
            "- CN (中国): 3 次\n- ZZ (ZZ): 2 次\n- JP (日本): 1 次\n");
}

// ---- User-Agent analysis --------------------------------------------------------

const std::string kUASystem =
    "你是 UA（User-Agent）安全分析专家，服务于 QOR 防火墙 UA 拦截模块。\n"
    "任务：从给定 User-Agent 中提取可用于拦截的“特征符/匹配模式”。\n"
    "规则：\n"
    "1. 模式需兼容通配符 *（例如 *python-requests*、*sqlmap*）\n"
    "2. 优先提取扫描器、爬虫、脚本库、自动化工具特征，避免只匹配 Mozilla/Chrome/Safari 等正常浏览器通用段\n"
    "3. 输出严格 JSON（不要 markdown），格式：\n"
    "{\n"
    "  \"summary\": \"一句话风险结论\",\n"
    "  \"risk\": \"low|medium|high\",\n"
    "  \"signatures\": [\n"
    "    {\"pattern\":\"*xxx*\",\"name\":\"名称\",\"category\":\"bot|scanner|crawler|script|suspicious\",\"risk\":\"low|medium|high\",\"confidence\":0.0-1.0,\"description\":\"说明\"}\n"
    "  ]\n"
    "}\n"
    "4. signatures 最多 6 条，按风险从高到低\n"
    "5. pattern 必须短而准，能覆盖同类变体，不要直接塞整段 UA";

TEST_F(AIApiTest, AnalyzeUALocalResult) {
  // A wrongly typed `use_ai` is refused with the same text as a missing User-Agent. The last body
  // is not empty but consists of blanks, including the wide ideographic space, and gets a message
  // of its own.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "请粘贴 User-Agent"},
           {"{}", "请粘贴 User-Agent"},
           {R"({"ua":""})", "请粘贴 User-Agent"},
           {R"({"ua":1})", "请粘贴 User-Agent"},
           {R"({"ua":"x","use_ai":1})", "请粘贴 User-Agent"},
           {R"({"ua":" \t\u3000 "})", "UA 不能为空"},
       })
    ExpectError(Post("/api/admin/ai/analyze-ua", body), 400, message, body);

  // The blanks around the text are removed before it is analysed and echoed.
  Json env = Post("/api/admin/ai/analyze-ua", R"({"ua":"  curl/8.0 ","use_ai":false})");
  ASSERT_EQ(env["code"], 0) << Dump(env);
  const Json& d = env["data"];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"ai_enabled", "local", "risk", "signatures", "source", "summary", "ua"}));
  EXPECT_EQ(d["ua"], "curl/8.0");
  // Runs from narrow to broad: the full product with its version, the product with any version,
  // the bare name.
  EXPECT_EQ(Patterns(d["local"]), (std::vector<std::string>{"*curl/8.0*", "*curl/*", "*curl*"}));
  // With no model involved, the merged list is simply the local one.
  EXPECT_EQ(d["signatures"], d["local"]);
  // Compared as text because a signature keeps its own member order and is not sorted like the
  // answer around it.
  EXPECT_EQ(Dump(d["local"][1]), R"({"pattern":"*curl/*","name":"cURL","category":"script","risk":"medium",)"
                                 R"("confidence":0.9,"description":"匹配已知特征: curl/"})");
  // Describes the list as a whole; the single entry checked above is only medium.
  EXPECT_EQ(d["risk"], "high");
  EXPECT_EQ(d["summary"], "已通过本地特征库识别");
  EXPECT_EQ(d["source"], "local");
  EXPECT_EQ(d["ai_enabled"], true);
  EXPECT_EQ(provider_->Connections(), 0);
}

TEST_F(AIApiTest, AnalyzeUAWithTheModel) {
  const std::string ua = "curl/8.0";
  const std::string prompt = "请分析以下 User-Agent 并提取拦截特征符：\n\n";

  // Fenced JSON with prose around it; the model's signatures come first and
  // replace local ones with the same pattern apart from case.
  provider_->ReplyWith(
      "结果如下：\n```json\n{\"summary\":\"脚本访问\",\"risk\":\"\",\"signatures\":["
      "{\"pattern\":\"*CURL/*\",\"name\":\"cURL 客户端\",\"category\":\"script\",\"risk\":\"medium\",\"confidence\":0.8,"
      "\"description\":\"d\"},{\"pattern\":\" python \",\"confidence\":0.5},{\"pattern\":\"  \"}]}\n```\n以上。");
  // `use_ai` is absent here too and defaults to asking the model.
  Json env = Post("/api/admin/ai/analyze-ua", R"({"ua":"curl/8.0"})");
  ASSERT_EQ(env["code"], 0) << Dump(env);
  Json d = env["data"];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"ai", "ai_enabled", "local", "risk", "signatures", "source", "summary",
                                               "ua"}));
  EXPECT_EQ(Patterns(d["signatures"]), (std::vector<std::string>{"*CURL/*", "*python*", "*curl/8.0*", "*curl*"}));
  // The model gave no name for this one, so a default is filled in.
  EXPECT_EQ(d["signatures"][1]["name"], "AI 特征");
  EXPECT_EQ(Keys(d["ai"]), (std::vector<std::string>{"summary", "risk", "signatures"}));
  // Holds the model's part after the same tidying, so the blank pattern is missing here as well.
  EXPECT_EQ(Patterns(d["ai"]["signatures"]), (std::vector<std::string>{"*CURL/*", "*python*"}));
  EXPECT_EQ(d["summary"], "脚本访问");
  EXPECT_EQ(d["risk"], "high") << "the model gave no risk: the merged list's";
  EXPECT_EQ(d["source"], "ai+local");
  // Stays complete; merging must not remove the entry that the model's version replaced.
  EXPECT_EQ(Patterns(d["local"]), (std::vector<std::string>{"*curl/8.0*", "*curl/*", "*curl*"}));
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Message(0), kUASystem);
  EXPECT_EQ(requests[0].Message(1), prompt + ua);

  // `extraKey` names the one member that sets a case apart: the model's raw text or the error.
  struct Case {
    int status;
    std::string body;
    std::string source, summary, extraKey, extraValue;
  };
  // The first text holds no JSON at all. The second is valid JSON whose only pattern is empty, so
  // it offers nothing to block and is treated as plain text too.
  const std::string prose = R"({"choices":[{"message":{"content":"这是脚本，建议拦截"}}]})";
  const std::string noSignatures = R"({"choices":[{"message":{"content":"{\"summary\":\"s\",\"signatures\":[{\"pattern\":\"\"}]}"}}]})";
  const std::vector<Case> cases = {
      {200, prose, "local+ai_text", "AI 已返回文本，已合并本地特征", "ai_raw", "这是脚本，建议拦截"},
      {200, noSignatures, "local+ai_text", "AI 已返回文本，已合并本地特征", "ai_raw",
       R"({"summary":"s","signatures":[{"pattern":""}]})"},
      {401, kUnauthorized, "local", "已通过本地特征库识别", "ai_error", "DeepSeek API 错误 (401): " + kUnauthorized},
  };
  // In each of these cases the request itself succeeds, and the result rests on the local
  // signatures alone.
  for (const auto& c : cases) {
    provider_->Reset(c.status, c.body);
    Json r = Post("/api/admin/ai/analyze-ua", R"({"ua":"curl/8.0","use_ai":true})");
    ASSERT_EQ(r["code"], 0) << c.body;
    EXPECT_EQ(r["data"]["source"], c.source) << c.body;
    EXPECT_EQ(r["data"]["summary"], c.summary) << c.body;
    EXPECT_EQ(r["data"][c.extraKey], c.extraValue) << c.body;
    EXPECT_EQ(r["data"]["signatures"], r["data"]["local"]) << c.body;
    EXPECT_EQ(r["data"]["risk"], "high") << c.body;
    // The member appears only when the model's text yielded usable signatures, so a client can
    // test for it.
    EXPECT_FALSE(r["data"].contains("ai")) << c.body;
  }

  // The User-Agent is cut to 2048 bytes before anything else.
  provider_->ReplyWith("text");
  // 3012 bytes in all. The cut must show both in the echoed text and in the prompt, so the model
  // sees exactly what the answer reports.
  const std::string longUA = "Mozilla/5.0 " + std::string(3000, 'q');
  Json r = Post("/api/admin/ai/analyze-ua", Dump(Json{{"ua", longUA}}));
  EXPECT_EQ(r["data"]["ua"], longUA.substr(0, 2048));
  EXPECT_EQ(provider_->Requests().at(0).Message(1), prompt + longUA.substr(0, 2048));
}

// ---- AI switched off ----------------------------------------------------------------

TEST(AIApiDisabledTest, LocalPartsWorkAndTheProviderIsNeverContacted) {
  // Starts a server of its own, because the suite's shared one runs with the AI switched on.
  FakeChatProvider provider;
  ServerProcess::Options opts;
  opts.extra_yaml = "ai:\n  enabled: false\n  api_key: sk-disabled-key-42\n  base_url: " + provider.URL() + "\n";
  opts.env = {"DEEPSEEK_API_KEY="};
  ServerProcess server(opts);
  ASSERT_TRUE(server.Start()) << server.Stderr();

  auto status = server.Send("GET", "/api/admin/ai/status", "", {"Authorization: Bearer " + server.Login()});
  // A key is stored, so the hint and `api_key_set` say so, yet `configured` is false: it needs the
  // switch as well as the key.
  EXPECT_EQ(status.body, R"({"code":0,"message":"ok","data":{"api_key_hint":"sk-d****y-42","api_key_set":true,)"
                         R"("base_url":")" + provider.URL() + R"(","configured":false,"enabled":false,)"
                         R"("model":"deepseek-chat"}})");

  // Chat, address analysis and rule suggestions have no local result to fall back on, so they fail
  // with the text for an unconfigured AI.
  ExpectError(server.Admin("POST", "/api/admin/ai/chat", {{"message", "hi"}}), 500, kNotConfigured, "chat");
  ExpectError(server.Admin("POST", "/api/admin/ai/analyze-ip", {{"ip", "1.2.3.4"}}), 500, kNotConfigured, "ip");
  ExpectError(server.Admin("POST", "/api/admin/ai/suggest-rules"), 500, kNotConfigured, "suggest");
  // The empty table is noticed before the model is asked, so this answer is the same with or
  // without AI.
  ExpectError(server.Admin("POST", "/api/admin/ai/analyze-logs"), 400, "暂无日志可分析", "logs");

  // With no records the list is an empty array and not a missing member. There is no `ai_error`
  // either, since no call was attempted.
  Json geo = server.Admin("POST", "/api/admin/ai/analyze-geo", Json::object());
  EXPECT_EQ(Dump(geo), R"({"code":0,"message":"ok","data":{"ai_enabled":false,"source":"local","suggestions":[],)"
                       R"("summary":"基于访问日志统计的热门国家/地区"}})");
  // `use_ai` defaults to true, but the switch in the settings wins and the local signatures are
  // the whole result.
  Json ua = server.Admin("POST", "/api/admin/ai/analyze-ua", {{"ua", "sqlmap/1.7.2#stable"}});
  EXPECT_EQ(ua["data"]["source"], "local");
  EXPECT_EQ(ua["data"]["ai_enabled"], false);
  EXPECT_FALSE(ua["data"].contains("ai_error"));
  EXPECT_EQ(Patterns(ua["data"]["signatures"]), (std::vector<std::string>{"*sqlmap*", "*stable*"}));
  // Checked at the end so that it covers all the requests above, those that succeeded as well as
  // those that were refused.
  EXPECT_EQ(provider.Connections(), 0);
}

}  // namespace
}  // namespace qor
