#include "agent/protocol/client.h"

#include <curl/curl.h>

namespace qor::agent {

namespace {

// An answer larger than this is not one the server sends (100,000 block-list
// entries take about 15 MB).
constexpr size_t kMaxAnswer = 256u << 20;

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxAnswer) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

ServerClient::ServerClient(ServerIdentity identity) : id_(std::move(identity)), curl_(curl_easy_init()) {}

ServerClient::~ServerClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::string ServerClient::LocalAddress() const {
  char* ip = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_LOCAL_IP, &ip) != CURLE_OK || !ip) return "";
  return ip;
}

Result<Reply> ParseReply(std::string_view answer, long status) {
  auto doc = ParseJson(answer);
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
  auto answer = exchange(method, path, body, enroll);
  if (!answer) return std::unexpected(answer.error());
  return ParseReply(answer->first, answer->second);
}

Result<std::pair<std::string, long>> ServerClient::exchange(const char* method, const std::string& path,
                                                           const std::string& body, bool enroll) {
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) return Fail("无法初始化 HTTP 客户端");
  curl_easy_reset(c);
  std::string url = id_.url + path;
  std::string answer;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("X-Client-ID: " + id_.client_id).c_str());
  headers = curl_slist_append(headers, ("X-Client-Token: " + id_.token).c_str());
  if (enroll && !id_.enroll_key.empty())
    headers = curl_slist_append(headers, ("X-Enroll-Key: " + id_.enroll_key).c_str());
  if (!body.empty() || std::string_view(method) == "POST") headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Fail(std::string("连接服务端失败: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return std::pair{std::move(answer), status};
}

Result<Reply> ServerClient::Register(const RegisterInfo& info) {
  Json body = Object({{"hostname", info.hostname},
                      {"ip", info.ip},
                      {"name", info.name},
                      {"os", info.os},
                      {"version", info.version}});
  return call("POST", "/api/client/register", Dump(body), true);
}

Result<Reply> ServerClient::Heartbeat(std::vector<Command>& commands) {
  commands.clear();
  auto r = call("POST", "/api/client/heartbeat", "{}", false);
  if (!r || r->code != 0 || !r->data.is_object()) return r;
  const Json& list = r->data["commands"];
  if (!list.is_array()) return r;
  for (const Json& c : list) {
    if (!c.is_object()) continue;
    Command cmd;
    if (c.contains("action") && c["action"].is_string()) cmd.action = c["action"].get<std::string>();
    if (c.contains("id") && c["id"].is_string()) cmd.id = c["id"].get<std::string>();
    commands.push_back(std::move(cmd));
  }
  return r;
}

Result<Reply> ServerClient::FetchPolicy() { return call("GET", "/api/client/rules", "", false); }

Result<std::pair<std::string, long>> ServerClient::FetchPolicyBody() {
  return exchange("GET", "/api/client/rules", "", false);
}

Result<Reply> ServerClient::SendLogs(const std::vector<std::string>& entries) {
  std::string body = "{\"logs\":[";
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
