/*
 * Exercises the chat client over real loopback connections and the settings helpers as plain
 * functions. In most Chat tests a FakeProvider serves one canned answer, settings() and NewClient
 * build a client for its URL, and the test checks the returned content or the error text. That
 * text tells the failures apart: transport errors carry kFailedPrefix, answers the service itself
 * rejects carry a DeepSeek text, and requests that cannot be built or answers that cannot be read
 * carry neither. The remaining tests cover normalisation, key masking, the status document and
 * settings updates, and need no server.
 */
#include "server/ai/client.h"
#include "server/testutil/fake_chat_provider.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace qor::ai {
namespace {

using namespace std::chrono_literals;

// One message covers a missing key, a blank key and a switched-off AI; the test compares it whole,
// so any change of wording in the client has to be made here too.
constexpr const char* kNotConfigured =
    "AI 未配置，请在管理后台 AI 助手页填写 DeepSeek API Key，或设置 server.yaml ai.api_key / 环境变量 DEEPSEEK_API_KEY";
// Mostly checked as a prefix, because the words behind it come from the failed transfer; only the
// 4 MiB case pins the full text.
constexpr const char* kFailedPrefix = "请求 DeepSeek 失败: ";

bool startsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// A chat-completions provider on 127.0.0.1 that gives every request the same
// canned status and body, optionally after a delay.
class FakeProvider : public testutil::FakeChatProvider {
 public:
  FakeProvider(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    Reset(status, std::move(body), delay);
  }
};

// The argument order differs from config::AIConfig, which takes enabled first and the key before
// the URL. Three of the fields are strings, so a swapped pair would still compile.
config::AIConfig settings(std::string baseURL, std::string key = "sk-test", std::string model = "deepseek-chat",
                          bool enabled = true) {
  return config::AIConfig{enabled, std::move(key), std::move(baseURL), std::move(model)};
}

TEST(ChatTest, SendsTheChatRequestAndReturnsTheContentUnaltered) {
  FakeProvider provider(200, R"({"id":"x","choices":[{"message":{"role":"assistant","content":"  答案\n "}},)"
                             R"({"message":{"role":"assistant","content":"second"}}]})");
  // All three settings carry stray whitespace, and the URL ends in "/v1///". Trimming and
  // stripping leave "/v1", so the request path below has a single slash before "chat/completions".
  Client client = NewClient(settings(" " + provider.URL() + "/v1/// ", " sk-secret-key\t", " deepseek-reasoner "));
  auto answer = client.Chat({}, "系统提示", "用户 \"文本\"");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The spaces and the newline around the text survive, and the second choice is ignored.
  EXPECT_EQ(*answer, "  答案\n ");

  auto requests = provider.Requests();
  // An ASSERT, since requests[0] below needs an element to exist.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-secret-key");
  // Compared as text rather than as parsed JSON, which fixes the key order, the two numeric
  // parameters, the escaped quotes and the unescaped UTF-8 characters.
  EXPECT_EQ(req.body,
            R"({"model":"deepseek-reasoner","messages":[{"role":"system","content":"系统提示"},)"
            R"({"role":"user","content":"用户 \"文本\""}],"temperature":0.7,"max_tokens":4096})");
}

TEST(ChatTest, DisabledClientMakesNoConnection) {
  FakeProvider provider(200, R"({"choices":[{"message":{"content":"x"}}]})");
  // The three ways to be disabled: no key, a key of only whitespace, and a good key with the
  // switch off.
  for (const auto& cfg : {settings(provider.URL(), ""), settings(provider.URL(), " \t "),
                          settings(provider.URL(), "sk-test", "deepseek-chat", false)}) {
    Client client = NewClient(cfg);
    EXPECT_FALSE(client.Enabled());
    auto answer = client.Chat({}, "s", "u");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, kNotConfigured);
  }
  // Counting connections instead of requests also catches a client that connects and then sends
  // nothing.
  EXPECT_EQ(provider.Connections(), 0);
}

TEST(ChatTest, ReadsTheProviderAnswer) {
  struct Case {
    int status;
    std::string body;
    // Holds either the expected content or the expected error message, so successes and failures
    // share one table and one comparison.
    std::expected<std::string, std::string> want;
  };
  const std::string unauthorized = R"({"error":{"message":"Authentication Fails","type":"auth"}})";
  // In the first 502 case 299 bytes are followed by a three-byte character; it would end at byte
  // 302, past the limit of 300, so the cut falls back to 299. In the large answer the content
  // alone is 4 MiB, and the JSON around it pushes the total over. An error object wins even when
  // choices are present, while a null error counts as none. Empty content is a success, unlike an
  // empty or absent choices list.
  const std::vector<Case> cases = {
      {401, unauthorized, std::unexpected("DeepSeek API 错误 (401): " + unauthorized)},
      {500, "", std::unexpected(std::string("DeepSeek API 错误 (500): "))},
      // A long failed answer shows its first 300 bytes, cut before a
      // character that does not fit whole.
      {502, std::string(299, 'x') + "错误" + std::string(1000, 'y'),
       std::unexpected("DeepSeek API 错误 (502): " + std::string(299, 'x'))},
      {502, std::string(300, 'x') + "tail", std::unexpected("DeepSeek API 错误 (502): " + std::string(300, 'x'))},
      // Past 4 MiB an answer is refused, whatever its status.
      {200, R"({"choices":[{"message":{"content":")" + std::string(4 << 20, 'a') + R"("}}]})",
       std::unexpected(std::string(kFailedPrefix) + "answer larger than 4 MiB")},
      {200, R"({"error":{"message":"quota"},"choices":[{"message":{"content":"x"}}]})",
       std::unexpected(std::string("DeepSeek: quota"))},
      {200, R"({"choices":[]})", std::unexpected(std::string("AI 无响应"))},
      {200, R"({"error":null,"usage":{}})", std::unexpected(std::string("AI 无响应"))},
      {200, R"({"choices":[{"message":{"content":""}}]})", std::string()},
  };
  for (const auto& c : cases) {
    FakeProvider provider(c.status, c.body);
    auto answer = NewClient(settings(provider.URL())).Chat({}, "s", "u");
    // Chat's error is an object with a message; reducing it to the string lets it be compared with
    // `want`.
    std::expected<std::string, std::string> got;
    if (answer) got = *answer;
    else got = std::unexpected(answer.error().message);
    EXPECT_EQ(got, c.want) << c.status << " " << c.body;
  }
}

// The parser's wording is left open. The test only requires some text that cannot be mistaken for
// a transport failure, a service error or an answer without choices. The bodies are no JSON at
// all, content of the wrong type, and an array where an object is expected.
TEST(ChatTest, InvalidJSONAnswerGivesTheReaderError) {
  for (const std::string body : {"not json", R"({"choices":[{"message":{"content":7}}]})", "[]"}) {
    FakeProvider provider(200, body);
    auto answer = NewClient(settings(provider.URL())).Chat({}, "s", "u");
    ASSERT_FALSE(answer.has_value()) << body;
    EXPECT_FALSE(answer.error().message.empty());
    const std::string& message = answer.error().message;
    EXPECT_FALSE(startsWith(message, "请求 DeepSeek") || startsWith(message, "DeepSeek") || message == "AI 无响应")
        << message;
  }
}

TEST(ChatTest, TransportFailuresAreWrapped) {
  // Finds a port nobody listens on: binding with port 0 makes the system choose a free one,
  // getsockname reads its number, and close gives it up. A connection to it is then refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  auto refused = NewClient(settings("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))).Chat({}, "s", "u");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(startsWith(refused.error().message, kFailedPrefix)) << refused.error().message;
  // The prefix alone would not tell the user what went wrong, so some reason must follow it.
  EXPECT_GT(refused.error().message.size(), std::string_view(kFailedPrefix).size());
}

TEST(ChatTest, RequestThatCannotBeBuiltIsReportedUnchanged) {
  // A space in the host, a missing scheme and an unsupported scheme. These fail before any
  // exchange with a service, hence the absence of the prefix.
  for (const char* url : {"http://exa mple.com", "api.deepseek.com", "ftp://127.0.0.1"}) {
    auto answer = NewClient(settings(url)).Chat({}, "s", "u");
    ASSERT_FALSE(answer.has_value()) << url;
    EXPECT_FALSE(answer.error().message.empty());
    EXPECT_FALSE(startsWith(answer.error().message, kFailedPrefix)) << answer.error().message;
  }
}

TEST(ChatTest, CancellationAndDeadlineEndTheExchangePromptly) {
  // The 10 s delay is far beyond both limits tested below, so neither call can end because the
  // answer arrived.
  FakeProvider provider(200, R"({"choices":[{"message":{"content":"late"}}]})", 10s);
  Client client = NewClient(settings(provider.URL()));

  // Atomic because the canceller thread writes it while Chat reads it through the callback on this
  // thread.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = client.Chat({.cancelled = [&] { return cancel.load(); }}, "s", "u");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(startsWith(cancelled.error().message, kFailedPrefix)) << cancelled.error().message;
  // The lower bound proves that Chat really waited. It sits below 200 ms because the canceller may
  // start sleeping before `start` is taken. The upper bound leaves ample room for the polling
  // interval of about 100 ms.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 1s);

  start = std::chrono::steady_clock::now();
  // Reuses the client whose last call was cancelled, which also shows that a cancelled exchange
  // leaves nothing behind in it.
  auto late = client.Chat({.deadline = start + 300ms}, "s", "u");
  elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(startsWith(late.error().message, kFailedPrefix)) << late.error().message;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1s);
}

TEST(ClientTest, NewClientNormalisesTheSettings) {
  struct Case {
    config::AIConfig in;
    std::string baseURL, model;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {settings(" https://api.example.com/v1/// ", " sk ", " m1 "), "https://api.example.com/v1", "m1", true},
      {settings("///", "sk", ""), config::kDefaultAIBaseURL, config::kDefaultAIModel, true},
      {settings(" \t", "sk", " \n"), config::kDefaultAIBaseURL, config::kDefaultAIModel, true},
      {settings("https://a.example", "\u3000 ", "m"), "https://a.example", "m", false},
      {settings("https://a.example", "sk", "m", false), "https://a.example", "m", false},
  };
  for (const auto& c : cases) {
    // Goes through the overload for the whole Config, while the Chat tests use the one for the AI
    // section.
    Client client = NewClient(config::Config{.AI = c.in});
    EXPECT_EQ(client.BaseURL(), c.baseURL) << c.in.BaseURL;
    EXPECT_EQ(client.Model(), c.model) << c.in.Model;
    EXPECT_EQ(client.Enabled(), c.enabled) << c.in.APIKey;
  }
}

// The length is taken after trimming: 8 bytes still give the bare mask, and 9 is the first length
// that shows both ends.
TEST(ClientTest, MaskAPIKey) {
  EXPECT_EQ(maskAPIKey("sk-abcdefghi"), "sk-a****fghi");
  EXPECT_EQ(maskAPIKey("  sk-abcdefghi\t"), "sk-a****fghi");
  EXPECT_EQ(maskAPIKey("12345678"), "****");
  EXPECT_EQ(maskAPIKey("123456789"), "1234****6789");
  EXPECT_EQ(maskAPIKey("k"), "****");
  EXPECT_EQ(maskAPIKey(""), "");
  EXPECT_EQ(maskAPIKey("   "), "");
}

TEST(ClientTest, StatusDocument) {
  // The trailing slash and the trailing space are there to show that the document reports settings
  // as held, not as NewClient would normalise them.
  config::AIConfig ai = settings("https://api.example.com/", "sk-abcdefghi", "m ");
  EXPECT_EQ(Dump(StatusDocument(ai)),
            R"({"api_key_hint":"sk-a****fghi","api_key_set":true,"base_url":"https://api.example.com/",)"
            R"("configured":true,"enabled":true,"model":"m "})");
  // Only the key is cleared and the switch stays on, yet `enabled` turns false: it reports whether
  // the AI can be used, not the raw switch.
  ai.APIKey = "";
  EXPECT_EQ(Dump(StatusDocument(ai, "已保存")),
            R"({"api_key_hint":"","api_key_set":false,"base_url":"https://api.example.com/",)"
            R"("configured":false,"enabled":false,"message":"已保存","model":"m "})");
}

TEST(ClientTest, ApplyAIConfigUpdate) {
  const config::AIConfig current = settings("https://old.example", "sk-old-key-1234", "old-model");
  struct Case {
    std::string name;
    UpdateAIConfigRequest req;
    config::AIConfig want;
  };
  const std::vector<Case> cases = {
      {"nothing present", {}, current},
      {"disable", {.Enabled = false}, settings("https://old.example", "sk-old-key-1234", "old-model", false)},
      {"new key trimmed", {.APIKey = "  sk-new \n"}, settings("https://old.example", "sk-new", "old-model")},
      {"hint sent back", {.APIKey = "sk-o****1234"}, current},
      {"bare mask", {.APIKey = "****"}, current},
      {"blank key clears", {.APIKey = " \t"}, settings("https://old.example", "", "old-model")},
      {"empty key clears", {.APIKey = ""}, settings("https://old.example", "", "old-model")},
      // The stored key stays with its service: a new base URL drops it unless
      // the same request brings a key (the hint is no key).
      {"same base url", {.BaseURL = " https://old.example// "}, current},
      {"new base url", {.BaseURL = " https://new.example/v1// "}, settings("https://new.example/v1", "", "old-model")},
      {"new base url, hint", {.APIKey = "sk-o****1234", .BaseURL = "https://new.example"},
       settings("https://new.example", "", "old-model")},
      {"new base url, new key", {.APIKey = "sk-new", .BaseURL = "https://new.example"},
       settings("https://new.example", "sk-new", "old-model")},
      {"empty base url", {.BaseURL = ""}, settings(config::kDefaultAIBaseURL, "", "old-model")},
      {"slashes only", {.BaseURL = "///"}, settings("", "", "old-model")},
      {"blank model", {.Model = "  "}, settings("https://old.example", "sk-old-key-1234", config::kDefaultAIModel)},
      {"model trimmed", {.Model = " m2 "}, settings("https://old.example", "sk-old-key-1234", "m2")},
  };
  for (const auto& c : cases) {
    config::AIConfig got = ApplyAIConfigUpdate(current, c.req);
    EXPECT_EQ(got.Enabled, c.want.Enabled) << c.name;
    EXPECT_EQ(got.APIKey, c.want.APIKey) << c.name;
    EXPECT_EQ(got.BaseURL, c.want.BaseURL) << c.name;
    EXPECT_EQ(got.Model, c.want.Model) << c.name;
  }
}

TEST(ClientTest, ParseUpdateAIConfigRequest) {
  // A null api_key reads as absent and leaves the setting alone, and the unknown key "other" does
  // no harm.
  auto req = ParseUpdateAIConfigRequest(R"({"enabled":false,"api_key":null,"model":"m","other":1})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Enabled, false);
  EXPECT_FALSE(req->APIKey.has_value());
  EXPECT_FALSE(req->BaseURL.has_value());
  EXPECT_EQ(req->Model, "m");

  // An empty string must stay distinct from an absent field, because ApplyAIConfigUpdate clears
  // the key for the first and keeps it for the second.
  auto empty = ParseUpdateAIConfigRequest(R"({"api_key":""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->APIKey, "");

  // A body of null is accepted, whereas an empty body is refused below.
  EXPECT_TRUE(ParseUpdateAIConfigRequest("null").has_value());
  for (const char* bad : {"", "[1]", R"({"enabled":"yes"})", R"({"model":5})", "{"})
    EXPECT_FALSE(ParseUpdateAIConfigRequest(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qor::ai
