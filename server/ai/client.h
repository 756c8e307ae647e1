#pragma once

// The chat-completion client of the AI assistant (an OpenAI-style service,
// DeepSeek by default) and the pure pieces of the AI settings endpoints: the
// status document and the application of a settings change.
//
// A Client lives for one request: it is built from the live settings, so a
// settings change takes effect with the very next request. It holds no
// connection state; every Chat call makes its own transfer.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/common/json.h"
#include "server/config/config.h"

namespace qor::ai {

// Outer bound of one exchange with the service (connection, request, answer
// headers and body together). A caller's deadline may only shorten it.
inline constexpr std::chrono::seconds kChatTimeout{120};

// The caller's side of a Chat call. Both members are optional: an empty
// `cancelled` never cancels, no `deadline` leaves only kChatTimeout. Chat
// polls `cancelled` about every 100 ms from its own thread while it waits,
// so it must be cheap and safe to call from there.
struct ChatContext {
  std::function<bool()> cancelled;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class Client {
 public:
  // True when the settings switch the AI on and a key is present; Chat refuses
  // to contact the service otherwise.
  bool Enabled() const { return enabled_; }
  // The endpoint in use: trimmed, without trailing "/", defaulted when empty.
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Model() const { return model_; }

  // One chat completion: a system prompt and a user text in, the content of
  // the first answer choice out, unaltered. Holds no lock while it waits.
  Result<std::string> Chat(const ChatContext& ctx, const std::string& systemPrompt,
                           const std::string& userText) const;

 private:
  friend Client NewClient(const config::AIConfig& ai);

  std::string apiKey_;
  std::string baseURL_;
  std::string model_;
  bool enabled_ = false;
};

// Builds a client from the `ai` section; never fails.
Client NewClient(const config::Config& cfg);
Client NewClient(const config::AIConfig& ai);

// The hint shown for a key: empty for an empty (or blank) key, "****" for a
// trimmed key of up to 8 bytes, else its first 4 bytes, "****" and its last
// 4 bytes.
std::string maskAPIKey(std::string_view key);

// The AI status document for the given settings: enabled, configured, model
// and base_url as held, api_key_set, api_key_hint; keys in byte order. The
// key itself never appears in it. The second form adds `message`.
Json StatusDocument(const config::AIConfig& ai);
Json StatusDocument(const config::AIConfig& ai, std::string_view message);

// Body of PUT /api/admin/ai/config. An absent (or null) field leaves the
// setting unchanged.
struct UpdateAIConfigRequest {
  std::optional<bool> Enabled;
  std::optional<std::string> APIKey;
  std::optional<std::string> BaseURL;
  std::optional<std::string> Model;
};

// nullopt when the body is no JSON object (or null) or a present field has
// the wrong type; unknown keys are ignored.
std::optional<UpdateAIConfigRequest> ParseUpdateAIConfigRequest(std::string_view body);

// Applies the present fields in order: enabled as given; api_key trimmed,
// cleared when empty, kept unchanged when it contains "****" (the hint sent
// back), stored otherwise; base_url trimmed, defaulted when empty, stripped of
// every trailing "/"; model trimmed, defaulted when empty.
config::AIConfig ApplyAIConfigUpdate(config::AIConfig ai, const UpdateAIConfigRequest& req);

}  // namespace qor::ai
