/*
 * Sends the agent's requests through one reused libcurl handle and turns the answers into Reply
 * values. Most methods build a path and body and go through call, which runs exchange for the
 * transfer and ParseReply for the envelope; FetchPolicyBody stops after exchange and leaves the
 * parsing to its caller. During a transfer the libcurl callbacks fill the body and ETag of the
 * PolicyFetch that exchange returns. The handle is shared state: each transfer resets its options
 * first, and LocalAddress reads from it afterwards.
 */
#include "agent/protocol/client.h"

#include <curl/curl.h>

#include <cctype>

namespace qor::agent {

namespace {

// An answer larger than this is not one the server sends (100,000 block-list
// entries take about 15 MB).
constexpr size_t kMaxAnswer = 256u << 20;

// Returning less than was offered makes libcurl abort the transfer, so a body past kMaxAnswer ends
// as an Error from exchange. libcurl decodes gzip before it calls this, so the limit of
// 268,435,456 bytes applies to the unpacked size.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxAnswer) return 0;
  body->append(data, size * n);
  return size * n;
}

// Keeps the value of an ETag header line.
size_t header(char* data, size_t size, size_t n, void* user) {
  // libcurl passes one header line per call, without a terminating NUL. Names are compared without
  // regard to case, and the quotes of the value stay: a line ETag: "v1" yields "v1" with its
  // quotes, ready to go back as If-None-Match.
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "etag:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (match) {
      line.remove_prefix(kName.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
      *static_cast<std::string*>(user) = std::string(line);
    }
  }
  // The full size is reported for lines of no interest too; a smaller number would abort the
  // transfer.
  return size * n;
}

// libcurl calls this during the transfer, about once a second even when no data moves. A non-zero
// return aborts it, which exchange reports as an Error.
int cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// A failed curl_easy_init leaves curl_ null; exchange tests for that on each call.
ServerClient::ServerClient(ServerIdentity identity) : id_(std::move(identity)), curl_(curl_easy_init()) {}

ServerClient::~ServerClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::string ServerClient::LocalAddress() const {
  char* ip = nullptr;
  // The text belongs to the handle, so it is copied into the returned string.
  if (curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_LOCAL_IP, &ip) != CURLE_OK || !ip) return "";
  return ip;
}

Result<Reply> ParseReply(std::string_view answer, long status) {
  auto doc = ParseJson(answer);
  // The HTTP status matters only when there is no envelope. An HTML page sent with a 502 becomes
  // an Error naming HTTP 502, while a bare 401 becomes a Reply with code 401, so callers handle it
  // like a 401 from the envelope. An empty 304 body would be an Error here: check the status
  // before parsing.
  if (!doc || !doc->is_object() || !(*doc)["code"].is_number_integer()) {
    // The guard answers a real 401 when headers are missing; anything else
    // without an envelope is not our server.
    if (status == 401) return Reply{401, "客户端认证失败", nullptr};
    return Fail("服务端应答无效: HTTP " + std::to_string(status));
  }
  Reply r;
  r.code = (*doc)["code"].get<int>();
  if ((*doc)["message"].is_string()) r.message = (*doc)["message"].get<std::string>();
  if (auto it = doc->find("data"); it != doc->end()) r.data = std::move(*it);
  return r;
}

Result<Reply> ServerClient::call(const char* method, const std::string& path, const std::string& body,
                                 bool enroll) {
  auto answer = exchange(method, path, body, {.enroll = enroll});
  if (!answer) return std::unexpected(answer.error());
  return ParseReply(answer->body, answer->status);
}

Result<PolicyFetch> ServerClient::exchange(const char* method, const std::string& path, const std::string& body,
                                           const Options& options) {
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) return Fail("无法初始化 HTTP 客户端");
  // Clears the options of the previous transfer, among them its callback targets and cancel flag,
  // but keeps open connections for reuse.
  curl_easy_reset(c);
  std::string url = id_.url + path;
  PolicyFetch answer;
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so temporaries will do. The list itself must live until the
  // transfer is over and is freed before either return.
  headers = curl_slist_append(headers, ("X-Client-ID: " + id_.client_id).c_str());
  headers = curl_slist_append(headers, ("X-Client-Token: " + id_.token).c_str());
  if (options.enroll && !id_.enroll_key.empty())
    headers = curl_slist_append(headers, ("X-Enroll-Key: " + id_.enroll_key).c_str());
  if (!options.if_none_match.empty())
    headers = curl_slist_append(headers, ("If-None-Match: " + options.if_none_match).c_str());
  if (!body.empty() || std::string_view(method) == "POST") headers = curl_slist_append(headers, "Content-Type: application/json");
  // A header name without a value removes the header: libcurl would otherwise announce larger POST
  // bodies with Expect: 100-continue and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // This sets just the verb on the wire; the branch below decides whether a body is sent. For a
  // method other than POST the body argument is not used.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "POST") {
    // libcurl keeps this pointer and does not copy the bytes, so body must stay alive until
    // curl_easy_perform returns. The explicit size spares it from looking for a NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.etag);
  if (options.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.cancel);
    // Progress callbacks are off by default; without this line cancelled would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // The limit covers the whole transfer, including the time the server holds a waiting fetch.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_sec);
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Only transport trouble fails here. A 4xx or 5xx answer is still a completed transfer and goes
  // to the caller with its body.
  if (rc != CURLE_OK) return Fail(std::string("连接服务端失败: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

Result<Reply> ServerClient::Register(const RegisterInfo& info) {
  Json body = Object({{"hostname", info.hostname},
                      {"ip", info.ip},
                      {"name", info.name},
                      {"os", info.os},
                      {"version", info.version}});
  return call("POST", "/api/client/register", Dump(body), true);
}

Result<Reply> ServerClient::Heartbeat(std::vector<Command>& commands, const PolicyState* policy) {
  // Cleared before the call, so that after a failure the caller does not run the commands of an
  // earlier heartbeat again.
  commands.clear();
  Json body = Json::object();
  if (policy) {
    body["policy"] = Object({{"applied_at", policy->applied_at},
                             {"entries", policy->entries},
                             {"error", policy->error},
                             {"etag", policy->etag},
                             {"rules", policy->rules}});
  }
  auto r = call("POST", "/api/client/heartbeat", Dump(body), false);
  if (!r || r->code != 0 || !r->data.is_object()) return r;
  // On a missing key this adds a null "commands" to the reply's data, which the array test then
  // turns away.
  const Json& list = r->data["commands"];
  if (!list.is_array()) return r;
  for (const Json& c : list) {
    if (!c.is_object()) continue;
    Command cmd;
    // c is const, and operator[] on a const object requires the key to exist, hence contains
    // first. A field of the wrong type stays empty, but the command is still handed on.
    if (c.contains("action") && c["action"].is_string()) cmd.action = c["action"].get<std::string>();
    if (c.contains("id") && c["id"].is_string()) cmd.id = c["id"].get<std::string>();
    commands.push_back(std::move(cmd));
  }
  return r;
}

Result<Reply> ServerClient::FetchPolicy() { return call("GET", "/api/client/rules", "", false); }

Result<PolicyFetch> ServerClient::FetchPolicyBody(const std::string& etag, int wait,
                                                  const std::atomic<bool>* cancel) {
  Options o{.if_none_match = etag, .cancel = cancel};
  std::string path = "/api/client/rules";
  // A wait counts only together with an etag; otherwise the call is an ordinary fetch with 60
  // seconds. With an etag and a wait of 30, the path ends in ?wait=30 and the timeout is 90.
  if (!etag.empty() && wait > 0) {
    path += "?wait=" + std::to_string(wait);
    // The server answers by the end of the wait; the rest is for the answer.
    o.timeout_sec = wait + 60;
  }
  return exchange("GET", path, "", o);
}

Result<Reply> ServerClient::SendLogs(const std::vector<std::string>& entries) {
  std::string body = "{\"logs\":[";
  // The opening text is 9 bytes and the closing 2, plus a comma per entry. Two entries of 100
  // bytes reserve 213 and use 212, as the last has no comma. The entries are joined unchecked, so
  // one that is not valid JSON spoils the whole batch.
  size_t size = body.size() + 2;
  for (const auto& e : entries) size += e.size() + 1;
  body.reserve(size);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) body += ',';
    body += entries[i];
  }
  body += "]}";
  return call("POST", "/api/client/logs", body, false);
}

Result<Reply> ServerClient::SendEvent(const Event& event) {
  Json body = Object({{"command_id", event.command_id},
                      {"detail", event.detail},
                      {"message", event.message},
                      {"type", event.type}});
  return call("POST", "/api/client/event", Dump(body), false);
}

}  // namespace qor::agent
