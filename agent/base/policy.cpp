/*
 * ParsePolicy turns the JSON text into a Policy in one pass: the block page first, then
 * blocked_ips, rules and allowed_ips, stopping at the first error. Small readers fill one field
 * each and leave the default in place when a key is absent or null, so defaults live in the
 * structs or in the variable passed in. Errors gain a prefix on the way up, giving messages such
 * as "rules.id ...". The functions share no state, and a failed parse returns no partial policy.
 */
#include "agent/base/policy.h"

#include <charconv>

#include "pkg/common/json.h"
#include "pkg/common/times.h"

namespace qor::agent {

namespace {

// Readers of one member: absent or null keeps the default; a value of
// another kind is an error naming the key.
Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string(key) + " 不是字符串");
  out = it->get<std::string>();
  return {};
}

template <class Int>
Status readInt(const Json& obj, const char* key, Int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(std::string(key) + " 不是整数");
  // Non-negative numbers may be stored as unsigned, so they are read that way; ids above the
  // int64_t maximum keep their value.
  if (it->is_number_unsigned()) out = static_cast<Int>(it->get<uint64_t>());
  else out = static_cast<Int>(it->get<int64_t>());
  return {};
}

Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(std::string(key) + " 不是布尔值");
  out = it->get<bool>();
  return {};
}

// expire_at: RFC 3339 text, or null/absent/"" for never. A text that is not
// a time is refused rather than read as "never": an entry meant to lapse must
// not become permanent.
Status readExpiry(const Json& obj, std::optional<Clock::time_point>& out) {
  std::string text;
  if (auto s = readString(obj, "expire_at", text); !s) return s;
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail("expire_at 不是有效时间: " + text);
  // Converts the parsed time to the tick of Clock, dropping any finer fraction.
  out = std::chrono::time_point_cast<Clock::duration>(*t);
  return {};
}

// Has three outcomes: nullptr when the key is absent or null, a pointer with status untouched for
// a list, and a pointer with a failed status for anything else. Callers must therefore check
// status before iterating. The pointer refers into data and is valid only as long as data is.
const Json* listMember(const Json& data, const char* key, Status& status) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return nullptr;
  if (!it->is_array()) status = Fail(std::string(key) + " 不是列表");
  return &*it;
}

Status parseBlockPage(const Json& j, BlockPage& page) {
  if (!j.is_object()) return Fail("block_page 不是对象");
  // Used when web_ports is absent. A text that is present but holds no valid port, such as "" or
  // "abc", gives an empty list instead.
  std::string ports = "80";
  // The braces run every reader, left to right, before the loop looks at any result, so the first
  // failing key in this order is the one reported.
  for (Status s : {readBool(j, "enabled", page.enabled), readString(j, "mode", page.mode),
                   readString(j, "url", page.url), readString(j, "html", page.html),
                   readInt(j, "listen_port", page.listen_port), readString(j, "web_ports", ports)})
    if (!s) return Fail("block_page." + s.error().message);
  // A number out of range, such as 0 or 70000, falls back to the default port, while a value that
  // is not an integer has already failed above.
  if (page.listen_port < 1 || page.listen_port > 65535) page.listen_port = 19999;
  page.web_ports = ParsePortList(ports);
  return {};
}

}  // namespace

std::vector<int> ParsePortList(std::string_view text) {
  std::vector<int> ports;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    int port = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), port);
    // The whole part must be consumed: for "8o" parsing stops at the "o", so the part is skipped
    // and not read as 8.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || port < 1 || port > 65535) continue;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

Result<Policy> ParsePolicy(std::string_view data_json) {
  auto parsed = ParseJson(data_json);
  if (!parsed || !parsed->is_object()) return Fail("策略不是 JSON 对象");
  const Json& data = *parsed;
  Policy policy;
  // BlockPage itself starts with no web ports, and parseBlockPage does not run when block_page is
  // absent, so the default is set here.
  policy.block_page.web_ports = {80};
  if (auto it = data.find("block_page"); it != data.end() && !it->is_null())
    if (auto s = parseBlockPage(*it, policy.block_page); !s) return std::unexpected(s.error());

  // Shared by the three lists; a failure returns at once, so each listMember call starts with a
  // successful status.
  Status status;
  if (const Json* list = listMember(data, "blocked_ips", status)) {
    if (!status) return std::unexpected(status.error());
    policy.blocked_ips.reserve(list->size());
    for (const Json& j : *list) {
      if (!j.is_object()) return Fail("blocked_ips 的成员不是对象");
      // Expiry times are only recorded: an entry that has already lapsed is still returned, and
      // its time must be checked by the reader of the policy.
      BlockedEntry e;
      for (Status s : {readInt(j, "id", e.id), readString(j, "ip", e.ip), readString(j, "reason", e.reason),
                       readExpiry(j, e.expire_at)})
        if (!s) return Fail("blocked_ips." + s.error().message);
      policy.blocked_ips.push_back(std::move(e));
    }
  }
  if (const Json* list = listMember(data, "rules", status)) {
    if (!status) return std::unexpected(status.error());
    for (const Json& j : *list) {
      if (!j.is_object()) return Fail("rules 的成员不是对象");
      Rule r;
      // Starts as true so that a rule without the key is kept. A disabled rule is still read in
      // full, so a wrong kind in it fails the document.
      bool enabled = true;
      for (Status s : {readInt(j, "id", r.id), readString(j, "name", r.name), readString(j, "type", r.type),
                       readString(j, "pattern", r.pattern), readString(j, "action", r.action),
                       readInt(j, "priority", r.priority), readBool(j, "enabled", enabled)})
        if (!s) return Fail("rules." + s.error().message);
      // The server delivers only enabled rules; one marked otherwise is not enforced.
      if (enabled) policy.rules.push_back(std::move(r));
    }
  }
  if (const Json* list = listMember(data, "allowed_ips", status)) {
    if (!status) return std::unexpected(status.error());
    for (const Json& j : *list) {
      if (!j.is_object()) return Fail("allowed_ips 的成员不是对象");
      AllowedEntry a;
      for (Status s : {readString(j, "ip", a.ip), readExpiry(j, a.expire_at)})
        if (!s) return Fail("allowed_ips." + s.error().message);
      policy.allowed_ips.push_back(std::move(a));
    }
  }
  return policy;
}

}  // namespace qor::agent
