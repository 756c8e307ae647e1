#include "server/ai/client.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "pkg/common/geo.h"

namespace qor::ai {

namespace {

constexpr const char* kNotConfigured =
    "AI 未配置，请在管理后台 AI 助手页填写 DeepSeek API Key，或设置 server.yaml ai.api_key / 环境变量 DEEPSEEK_API_KEY";
constexpr const char* kExchangeFailed = "请求 DeepSeek 失败: ";
constexpr const char* kHintMask = "****";

// An answer beyond this size is no chat completion; the transfer stops.
constexpr size_t kMaxAnswerBytes = 4 << 20;
// How much of a failed answer's body its error message shows.
constexpr size_t kShownErrorBytes = 300;

// How long the transfer loop sleeps at most between two looks at the
// caller's cancellation.
constexpr int kPollMillis = 100;

std::string trimmed(std::string_view s) { return std::string(common::TrimSpace(s)); }

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Refuses to hold more than kMaxAnswerBytes of an answer: returning less
// than was offered ends the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxAnswerBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

// The start of a failed answer for the message: at most kShownErrorBytes,
// cut before a UTF-8 sequence that would not fit whole.
std::string answerExcerpt(const std::string& body) {
  if (body.size() <= kShownErrorBytes) return body;
  size_t end = kShownErrorBytes;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

// Parses the target and insists on HTTP(S). A failure here means the request
// cannot be built at all, before any traffic.
std::expected<UrlPtr, std::string> buildURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(fmt::format("invalid URL \"{}\": {}", url, curl_url_strerror(rc)));
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = (rc == CURLUE_OK && scheme) ? scheme : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return std::unexpected(fmt::format("unsupported protocol scheme \"{}\"", s));
  return u;
}

// The environment's no-proxy list with loopback added: the provider is only
// ever proxied when it lives off this machine.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// Header values may carry no control characters other than tab; anything
// else would split the header.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

struct Exchange {
  long status = 0;
  std::string body;
};

// The outcome of the transfer: the answer, or the error text ready for the
// caller (already prefixed when the exchange itself failed).
std::expected<Exchange, std::string> exchange(const ChatContext& ctx, const std::string& url,
                                              const std::string& apiKey, const std::string& payload) {
  auto target = buildURL(url);
  if (!target) return std::unexpected(target.error());

  auto failed = [](std::string_view cause) { return std::unexpected(kExchangeFailed + std::string(cause)); };
  if (!validHeaderValue(apiKey)) return failed("invalid header field value for \"Authorization\"");

  using Clock = std::chrono::steady_clock;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kChatTimeout);
  bool deadlineBound = false;
  if (ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return failed("deadline exceeded");
    if (left < limit) {
      limit = left;
      deadlineBound = true;
    }
  }
  if (ctx.cancelled && ctx.cancelled()) return failed("request cancelled");

  // Everything the transfer points into outlives the handles.
  std::string authorization = "Authorization: Bearer " + apiKey;
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  SlistPtr headers(raw);
  if (raw) raw = curl_slist_append(raw, authorization.c_str());
  // No "Expect: 100-continue" round trip before larger prompts.
  if (raw) raw = curl_slist_append(raw, "Expect:");
  if (!raw) return failed("out of memory");
  std::string noProxy = noProxyList();
  Exchange out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  globalInit();
  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return failed("out of memory");

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, target->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return failed("out of memory");
  // Detaches the easy handle before either handle is cleaned up, on every path.
  auto detach = [&](CURLM* m) { curl_multi_remove_handle(m, h); };
  std::unique_ptr<CURLM, decltype(detach)> attached(multi.get(), detach);

  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return failed(curl_multi_strerror(mc));
    if (running == 0) break;
    if (ctx.cancelled && ctx.cancelled()) return failed("request cancelled");
    if (ctx.deadline && Clock::now() >= *ctx.deadline) return failed("deadline exceeded");
    mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) return failed(curl_multi_strerror(mc));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT && deadlineBound) return failed("deadline exceeded");
    // The only write the transfer refuses is one past the size bound.
    if (result == CURLE_WRITE_ERROR) return failed(fmt::format("answer larger than {} MiB", kMaxAnswerBytes >> 20));
    return failed(errbuf[0] ? errbuf : curl_easy_strerror(result));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// ---- reading the answer ----------------------------------------------------

struct ChatResponse {
  bool hasChoice = false;
  std::string firstContent;
  bool hasError = false;
  std::string errorMessage;
};

std::string typeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return fmt::format("json: cannot unmarshal {} into {} of type {}", v.type_name(), field, want);
}

// A string member: absent or null reads as empty.
std::expected<std::string, std::string> stringMember(const nlohmann::json& obj, const char* key,
                                                     std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(typeError(*it, field, "string"));
  return it->get<std::string>();
}

// Reads choices[].message.content and error.message; every other key is
// ignored. Null stands for absent anywhere, as does a missing key; a value of
// another type than the protocol's fails the whole answer.
std::expected<ChatResponse, std::string> decodeChatResponse(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  ChatResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return std::unexpected(typeError(doc, "value", "chatResponse"));

  if (auto it = doc.find("choices"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(typeError(*it, "chatResponse.choices", "[]choice"));
    for (const auto& choice : *it) {
      std::string content;
      if (!choice.is_null()) {
        if (!choice.is_object()) return std::unexpected(typeError(choice, "chatResponse.choices", "choice"));
        auto msg = choice.find("message");
        if (msg != choice.end() && !msg->is_null()) {
          if (!msg->is_object())
            return std::unexpected(typeError(*msg, "chatResponse.choices.message", "chatMessage"));
          auto role = stringMember(*msg, "role", "chatResponse.choices.message.role");
          if (!role) return std::unexpected(role.error());
          auto c = stringMember(*msg, "content", "chatResponse.choices.message.content");
          if (!c) return std::unexpected(c.error());
          content = std::move(*c);
        }
      }
      if (!r.hasChoice) {
        r.hasChoice = true;
        r.firstContent = std::move(content);
      }
    }
  }

  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(typeError(*it, "chatResponse.error", "object"));
    auto m = stringMember(*it, "message", "chatResponse.error.message");
    if (!m) return std::unexpected(m.error());
    r.hasError = true;
    r.errorMessage = std::move(*m);
  }
  return r;
}

}  // namespace

Client NewClient(const config::AIConfig& ai) {
  Client c;
  c.apiKey_ = trimmed(ai.APIKey);
  c.baseURL_ = stripTrailingSlashes(trimmed(ai.BaseURL));
  if (c.baseURL_.empty()) c.baseURL_ = config::kDefaultAIBaseURL;
  c.model_ = trimmed(ai.Model);
  if (c.model_.empty()) c.model_ = config::kDefaultAIModel;
  c.enabled_ = ai.Enabled && !c.apiKey_.empty();
  return c;
}

Client NewClient(const config::Config& cfg) { return NewClient(cfg.AI); }

Result<std::string> Client::Chat(const ChatContext& ctx, const std::string& systemPrompt,
                                 const std::string& userText) const {
  auto fail = [](std::string message) { return std::unexpected(Error{false, std::move(message)}); };
  if (!enabled_) return fail(std::string(kNotConfigured));

  // The wire document keeps the protocol's key order.
  Json request = Json::object();
  request["model"] = model_;
  Json messages = Json::array();
  for (const auto& [role, content] : {std::pair{"system", &systemPrompt}, std::pair{"user", &userText}}) {
    Json m = Json::object();
    m["role"] = role;
    m["content"] = *content;
    messages.push_back(std::move(m));
  }
  request["messages"] = std::move(messages);
  request["temperature"] = 0.7;
  request["max_tokens"] = 4096;

  auto answer = exchange(ctx, baseURL_ + "/chat/completions", apiKey_, Dump(request));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(fmt::format("DeepSeek API 错误 ({}): {}", answer->status, answerExcerpt(answer->body)));

  auto decoded = decodeChatResponse(answer->body);
  if (!decoded) return fail(decoded.error());
  if (decoded->hasError) return fail("DeepSeek: " + decoded->errorMessage);
  if (!decoded->hasChoice) return fail("AI 无响应");
  return decoded->firstContent;
}

std::string maskAPIKey(std::string_view key) {
  std::string_view k = common::TrimSpace(key);
  if (k.empty()) return "";
  if (k.size() <= 8) return kHintMask;
  return std::string(k.substr(0, 4)) + kHintMask + std::string(k.substr(k.size() - 4));
}

Json StatusDocument(const config::AIConfig& ai) {
  bool enabled = NewClient(ai).Enabled();
  return Object({
      {"enabled", enabled},
      {"configured", enabled},
      {"model", ai.Model},
      {"base_url", ai.BaseURL},
      {"api_key_set", !ai.APIKey.empty()},
      {"api_key_hint", maskAPIKey(ai.APIKey)},
  });
}

Json StatusDocument(const config::AIConfig& ai, std::string_view message) {
  bool enabled = NewClient(ai).Enabled();
  return Object({
      {"enabled", enabled},
      {"configured", enabled},
      {"model", ai.Model},
      {"base_url", ai.BaseURL},
      {"api_key_set", !ai.APIKey.empty()},
      {"api_key_hint", maskAPIKey(ai.APIKey)},
      {"message", std::string(message)},
  });
}

std::optional<UpdateAIConfigRequest> ParseUpdateAIConfigRequest(std::string_view body) {
  auto reader = BodyReader::Parse(body);
  if (!reader) return std::nullopt;
  UpdateAIConfigRequest req;
  if (reader->Has("enabled")) {
    bool v = false;
    reader->Bool("enabled", v);
    req.Enabled = v;
  }
  auto text = [&](const char* key, std::optional<std::string>& out) {
    if (!reader->Has(key)) return;
    std::string v;
    reader->Str(key, v);
    out = std::move(v);
  };
  text("api_key", req.APIKey);
  text("base_url", req.BaseURL);
  text("model", req.Model);
  if (reader->Invalid()) return std::nullopt;
  return req;
}

config::AIConfig ApplyAIConfigUpdate(config::AIConfig ai, const UpdateAIConfigRequest& req) {
  if (req.Enabled) ai.Enabled = *req.Enabled;
  bool carriesKey = false;
  if (req.APIKey) {
    std::string key = trimmed(*req.APIKey);
    carriesKey = !key.empty() && key.find(kHintMask) == std::string::npos;
    if (key.empty()) ai.APIKey.clear();
    else if (key.find(kHintMask) == std::string::npos) ai.APIKey = std::move(key);
  }
  if (req.BaseURL) {
    std::string url = trimmed(*req.BaseURL);
    if (url.empty()) url = config::kDefaultAIBaseURL;
    url = stripTrailingSlashes(std::move(url));
    // The stored key belongs to the service it was entered for: it never
    // follows the settings to another host unless given again.
    if (url != NewClient(ai).BaseURL() && !carriesKey) ai.APIKey.clear();
    ai.BaseURL = std::move(url);
  }
  if (req.Model) {
    std::string model = trimmed(*req.Model);
    ai.Model = model.empty() ? std::string(config::kDefaultAIModel) : std::move(model);
  }
  return ai;
}

}  // namespace qor::ai
