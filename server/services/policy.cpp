#include "server/services/policy.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/http/gzip.h"
#include "server/models/json.h"

namespace qor::services {

namespace {

// Agent-specific documents kept per snapshot; past this many, further agents
// with rules of their own get a document made for their request alone.
constexpr size_t kMaxAgentDocuments = 256;

std::shared_ptr<const std::string> Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// FNV-1a, 64 bits: fixed, so every server process tags a document alike.
std::string EntityTag(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(18, '"');
  for (int i = 0; i < 16; ++i) tag[1 + i] = kHex[(h >> (60 - 4 * i)) & 0xf];
  return tag;
}

PolicyAnswer MakeAnswer(std::string text) {
  PolicyAnswer a;
  a.etag = EntityTag(text);
  if (auto z = http::GzipCompress(text)) a.gzip = Share(std::move(*z));
  a.plain = Share(std::move(text));
  return a;
}

}  // namespace

// One build of the document. Everything but the agent-document map is fixed
// once published.
struct PolicyCache::Snapshot {
  uint64_t version = 0;
  // False when a query failed: the document is served once but not kept.
  bool complete = true;
  // The earliest expiry among the listed entries; the document is stale from
  // that instant on.
  std::optional<Time> next_expiry;

  // Envelope text from "block_page" up to and including "rules": — the
  // part all agents share.
  std::string head;
  // The allowlist entries in force as JSON objects, in id order, with what
  // decides which agents receive them.
  std::vector<std::string> allow_text;
  std::vector<bool> allow_global;
  std::vector<std::string> allow_client;
  // The eligible rules in answer order, each as JSON text, with what decides
  // which agents receive them.
  std::vector<std::string> rule_text;
  std::vector<bool> rule_global;
  std::vector<std::string> rule_client;
  // client_id texts that have rules or allowlist entries of their own.
  std::unordered_set<std::string> specific;

  // The document of every agent without rules of its own.
  PolicyAnswer shared;
  // `head` deflated as a middle part, when some agent has a document of
  // its own.
  std::optional<http::DeflatedPart> head_deflated;

  mutable std::mutex mu;
  mutable std::unordered_map<std::string, PolicyAnswer> agents;  // guarded by mu
  // Tags of agent-specific documents not held in `agents`.
  mutable std::unordered_map<std::string, std::string> tags;  // guarded by mu

  static bool Receives(bool global, const std::string& owner, const std::string* client_id) {
    return global || (client_id != nullptr && owner == *client_id);
  }

  // The document text before `head`: the envelope's start and the agent's
  // allowlist entries.
  std::string Prefix(const std::string* client_id) const {
    std::string out = R"({"code":0,"message":"ok","data":{)";
    // The key is left out when no entry is in force for the agent, so that
    // a server without an allowlist answers as before it had one.
    bool first = true;
    for (size_t i = 0; i < allow_text.size(); ++i) {
      if (!Receives(allow_global[i], allow_client[i], client_id)) continue;
      out += first ? R"("allowed_ips":[)" : ",";
      first = false;
      out += allow_text[i];
    }
    if (!first) out += "],";
    return out;
  }

  // The document text after `head`: the agent's rules and the closing.
  std::string Tail(const std::string* client_id) const {
    std::string out = "[";
    bool first = true;
    for (size_t i = 0; i < rule_text.size(); ++i) {
      if (!Receives(rule_global[i], rule_client[i], client_id)) continue;
      if (!first) out += ',';
      first = false;
      out += rule_text[i];
    }
    out += "]}}";
    return out;
  }

  std::string Text(const std::string* client_id) const { return Prefix(client_id) + head + Tail(client_id); }

  // An agent's own document. Its gzip form joins the shared part, deflated
  // once per build, with the agent's two small parts deflated now: past
  // the kept documents, an agent's fetch compresses a few rules instead of
  // the whole block list.
  PolicyAnswer AgentAnswer(const std::string& client_id) const {
    std::string prefix = Prefix(&client_id), tail = Tail(&client_id);
    std::string text = prefix + head + tail;
    PolicyAnswer a;
    a.etag = EntityTag(text);
    auto p = http::DeflatePart(prefix, false);
    auto t = http::DeflatePart(tail, true);
    if (head_deflated && p && t) {
      a.gzip = Share(http::GzipJoin({&*p, &*head_deflated, &*t}));
    } else if (auto z = http::GzipCompress(text)) {
      a.gzip = Share(std::move(*z));
    }
    a.plain = Share(std::move(text));
    return a;
  }

  std::optional<PolicyAnswer> Held(const std::string& client_id) const {
    if (!specific.contains(client_id)) return shared;
    std::lock_guard lock(mu);
    if (auto it = agents.find(client_id); it != agents.end()) return it->second;
    return std::nullopt;
  }

  std::string Tag(const std::string& client_id) const {
    if (!specific.contains(client_id)) return shared.etag;
    {
      std::lock_guard lock(mu);
      if (auto it = agents.find(client_id); it != agents.end()) return it->second.etag;
      if (auto it = tags.find(client_id); it != tags.end()) return it->second;
    }
    std::string tag = EntityTag(Text(&client_id));
    std::lock_guard lock(mu);
    tags.emplace(client_id, tag);
    return tag;
  }

  PolicyAnswer For(const std::string& client_id) const {
    if (auto held = Held(client_id)) return std::move(*held);
    PolicyAnswer a = AgentAnswer(client_id);
    std::lock_guard lock(mu);
    if (agents.size() < kMaxAgentDocuments) agents.emplace(client_id, a);
    return a;
  }
};

PolicyCache::PolicyCache(const store::Store& store)
    : rules_(store.rules),
      blocklist_(store.blocklist),
      allowlist_(store.allowlist),
      blockpage_(store.blockpage),
      version_(store.policy) {}

PolicyCache::~PolicyCache() = default;

std::shared_ptr<const PolicyCache::Snapshot> PolicyCache::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool PolicyCache::fresh(const Snapshot* s) const {
  if (s == nullptr || !s->complete) return false;
  if (s->version != version_->Current()) return false;
  return !s->next_expiry || Now() < *s->next_expiry;
}

std::optional<PolicyAnswer> PolicyCache::Peek(const std::string& client_id) const {
  auto snap = current();
  if (!fresh(snap.get())) return std::nullopt;
  return snap->For(client_id);
}

PolicyAnswer PolicyCache::Get(const std::string& client_id) {
  auto snap = current();
  if (!fresh(snap.get())) snap = rebuild();
  return snap->For(client_id);
}

std::string PolicyCache::ETag(const std::string& client_id) {
  auto snap = current();
  if (!fresh(snap.get())) snap = rebuild();
  return snap->Tag(client_id);
}

std::shared_ptr<const PolicyCache::Snapshot> PolicyCache::rebuild() {
  std::lock_guard build(build_mu_);
  // Another fetch may have rebuilt while this one waited.
  if (auto cur = current(); fresh(cur.get())) return cur;

  auto s = std::make_shared<Snapshot>();
  // Read before the data: a change from here on leaves this build stale.
  s->version = version_->Current();

  std::vector<models::BlockedIP> blocked;
  if (auto r = rules_->ForAgents()) {
    for (const auto& rule : *r) {
      s->rule_text.push_back(Dump(models::ToJson(rule)));
      s->rule_global.push_back(rule.Global);
      s->rule_client.push_back(rule.ClientID);
      if (!rule.Global) s->specific.insert(rule.ClientID);
    }
  } else {
    s->complete = false;
  }
  if (auto b = blocklist_->ActiveByID(Now())) {
    blocked = std::move(*b);
  } else {
    s->complete = false;
  }
  auto expires = [&](const std::optional<Time>& at) {
    if (at && (!s->next_expiry || *at < *s->next_expiry)) s->next_expiry = at;
  };
  if (auto a = allowlist_->ActiveByID(Now())) {
    for (const auto& e : *a) {
      Json entry = Json::object();
      entry["expire_at"] = e.ExpireAt ? Json(FormatRFC3339(*e.ExpireAt)) : Json(nullptr);
      entry["ip"] = e.IP;
      s->allow_text.push_back(Dump(entry));
      s->allow_global.push_back(e.Global);
      s->allow_client.push_back(e.ClientID);
      if (!e.Global) s->specific.insert(e.ClientID);
      expires(e.ExpireAt);
    }
  } else {
    s->complete = false;
  }
  models::BlockPageConfig page = blockpage_->Get();
  for (const auto& e : blocked) expires(e.ExpireAt);

  s->head = R"("block_page":)";
  s->head += Dump(models::ToJson(page));
  s->head += R"(,"blocked_ips":)";
  s->head += Dump(models::ToJson(blocked));
  s->head += R"(,"rules":)";
  s->shared = MakeAnswer(s->Text(nullptr));
  if (!s->specific.empty()) s->head_deflated = http::DeflatePart(s->head, false);

  std::shared_ptr<const Snapshot> done = std::move(s);
  if (done->complete) {
    std::lock_guard lock(mu_);
    current_ = done;
  }
  return done;
}

}  // namespace qor::services
