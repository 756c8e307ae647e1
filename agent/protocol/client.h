#pragma once

// The agent's side of the server's agent API over libcurl: every call
// carries X-Client-ID and X-Client-Token and is answered with the envelope
// {code, message, data}, whose code (not the HTTP status) tells the outcome.
// A transport failure or an answer that is not an envelope is an Error; a
// non-zero code is a Reply for the caller to judge (401: register again,
// 403 to a policy fetch: disabled). One thread uses a ServerClient at a time.

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "agent/base/error.h"
#include "pkg/common/json.h"

namespace qor::agent {

struct ServerIdentity {
  std::string url;  // base, without trailing "/"
  std::string client_id;
  std::string token;
  std::string enroll_key;  // sent as X-Enroll-Key at registration when set
};

struct Reply {
  int code = 0;
  std::string message;
  Json data;  // null when absent
};

struct RegisterInfo {
  std::string name, hostname, ip, os, version;
};

struct Command {
  std::string action;  // "update"
  std::string id;      // command_id, answered by the event
};

// The answer to a policy fetch, its body unread: a caller that already
// applied these very bytes need not parse them again (ParseReply reads them).
struct PolicyFetch {
  std::string body;  // empty for 304
  long status = 0;   // HTTP status: 304 when the document is the one named
  std::string etag;  // the ETag header, as given; empty when there was none
};

// What the agent enforces, reported with each heartbeat.
struct PolicyState {
  std::string etag;        // of the document applied
  std::string applied_at;  // RFC 3339
  int64_t entries = 0;     // block-list entries enforced
  int64_t rules = 0;       // rules enforced
  std::string error;       // the last apply's error; empty when it succeeded
};

struct Event {
  std::string type;  // "error" marks a failure
  std::string message;
  std::string detail;
  std::string command_id;
};

// The envelope of an answer body (status: the HTTP status, for the guard's
// plain 401); an Error when the body is not an envelope.
Result<Reply> ParseReply(std::string_view body, long status);

class ServerClient {
 public:
  explicit ServerClient(ServerIdentity identity);
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  Result<Reply> Register(const RegisterInfo& info);
  // Commands handed out with the answer (empty unless code is 0); `policy`,
  // when given, goes in the body as what this host enforces.
  Result<Reply> Heartbeat(std::vector<Command>& commands, const PolicyState* policy = nullptr);
  // GET /api/client/rules, gzip accepted.
  Result<Reply> FetchPolicy();
  // The same, unread. With `etag`, sent as If-None-Match: 304 while the
  // document is that one; with `wait` seconds too, the server holds the
  // fetch until the document changes or the time is up. `cancel`, when
  // given and set, ends the transfer within about a second (an Error).
  Result<PolicyFetch> FetchPolicyBody(const std::string& etag = "", int wait = 0,
                                      const std::atomic<bool>* cancel = nullptr);
  // `entries` are JSON objects, one per record, already serialised.
  Result<Reply> SendLogs(const std::vector<std::string>& entries);
  Result<Reply> SendEvent(const Event& event);

  // The local address of the last connection to the server ("" before one).
  std::string LocalAddress() const;

 private:
  // How one transfer goes beyond method, path and body.
  struct Options {
    bool enroll = false;
    std::string if_none_match;
    long timeout_sec = 60;
    const std::atomic<bool>* cancel = nullptr;
  };
  Result<Reply> call(const char* method, const std::string& path, const std::string& body, bool enroll);
  // The transfer alone: the answer's body, its HTTP status and ETag.
  Result<PolicyFetch> exchange(const char* method, const std::string& path, const std::string& body,
                               const Options& options);

  ServerIdentity id_;
  void* curl_;  // CURL*, reused so that calls share a kept-alive connection
};

}  // namespace qor::agent
