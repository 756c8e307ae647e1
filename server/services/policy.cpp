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

// The agents' own parts of the documents kept per snapshot (the shared
// block list they all hold is not counted); past this, further agents with
// rules of their own get their parts made for each request.
constexpr size_t kAgentDocumentBytes = 64u << 20;

std::shared_ptr<const std::string> Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// FNV-1a, 64 bits: fixed, so every server process tags a document alike.
uint64_t Digest(std::string_view text, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A document's entity tag: the digest of its three parts' digests (the
// agent's allowlist entries, the shared block list, the agent's rules), so
// that the block list is digested once per build instead of once per agent.
std::string EntityTag(uint64_t prefix, uint64_t head, uint64_t tail) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t part : {prefix, head, tail}) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((part >> (8 * i)) & 0xff);
    h = Digest(std::string_view(bytes, 8), h);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(18, '"');
  for (int i = 0; i < 16; ++i) tag[1 + i] = kHex[(h >> (60 - 4 * i)) & 0xf];
  return tag;
}

size_t Bytes(const std::vector<std::shared_ptr<const std::string>>& pieces) {
  size_t n = 0;
  for (const auto& p : pieces) n += p->size();
  return n;
}

}  // namespace

// One build of the document. Everything but the agent-document maps is
// fixed once published.
struct PolicyCache::Snapshot {
  uint64_t version = 0;
  // False when a query failed: the document is served once but not kept.
  bool complete = true;
  // The earliest expiry among the listed entries; the document is stale from
  // that instant on.
  std::optional<Time> next_expiry;

  // Envelope text from "block_page" up to and including "rules": — the
  // part all agents share — with its digest and, when some agent has a
  // document of its own, deflated as a middle part. Every agent's document
  // holds these bytes themselves, never a copy.
  std::shared_ptr<const std::string> head;
  uint64_t head_digest = 0;
  std::shared_ptr<const http::DeflatedPart> head_deflated;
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

  mutable std::mutex mu;
  mutable std::unordered_map<std::string, PolicyAnswer> agents;  // guarded by mu
  mutable size_t agent_bytes = 0;  // their own parts' bytes; guarded by mu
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

  std::string TagOf(const std::string& prefix, const std::string& tail) const {
    return EntityTag(Digest(prefix), head_digest, Digest(tail));
  }

  // The document of every agent without parts of its own: one piece each,
  // the whole text compressed at once.
  PolicyAnswer SharedAnswer() const {
    std::string prefix = Prefix(nullptr), tail = Tail(nullptr);
    PolicyAnswer a;
    a.etag = TagOf(prefix, tail);
    std::string text = prefix + *head + tail;
    if (auto z = http::GzipCompress(text)) a.gzip = {Share(std::move(*z))};
    a.plain = {Share(std::move(text))};
    return a;
  }

  // An agent's own document: its allowlist entries and its rules around the
  // shared block list, plain and gzip-coded, the block list deflated once
  // per build and joined with the agent's two parts deflated now, so that an
  // agent's document costs its own few parts instead of the whole block
  // list, both in memory and in compression.
  PolicyAnswer AgentAnswer(const std::string& client_id) const {
    std::string prefix = Prefix(&client_id), tail = Tail(&client_id);
    PolicyAnswer a;
    a.etag = TagOf(prefix, tail);
    auto p = http::DeflatePart(prefix, false);
    auto t = http::DeflatePart(tail, true);
    if (head_deflated && p && t) {
      a.gzip = http::GzipJoin(*p, head_deflated, *t);
    } else if (auto z = http::GzipCompress(prefix + *head + tail)) {
      a.gzip = {Share(std::move(*z))};
    }
    a.plain = {Share(std::move(prefix)), head, Share(std::move(tail))};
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
    std::string tag = TagOf(Prefix(&client_id), Tail(&client_id));
    std::lock_guard lock(mu);
    tags.emplace(client_id, tag);
    return tag;
  }

  PolicyAnswer For(const std::string& client_id) const {
    if (auto held = Held(client_id)) return std::move(*held);
    PolicyAnswer a = AgentAnswer(client_id);
    // The shared block list in both codings is not the agent's own.
    size_t own = Bytes(a.plain) + Bytes(a.gzip) - head->size() - (head_deflated ? head_deflated->bytes.size() : 0);
    std::lock_guard lock(mu);
    if (agent_bytes + own <= kAgentDocumentBytes && agents.emplace(client_id, a).second) agent_bytes += own;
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

std::optional<std::string> PolicyCache::PeekTag(const std::string& client_id) const {
  auto snap = current();
  if (!fresh(snap.get())) return std::nullopt;
  return snap->Tag(client_id);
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

  std::string head = R"("block_page":)";
  head += Dump(models::ToJson(page));
  head += R"(,"blocked_ips":)";
  head += Dump(models::ToJson(blocked));
  head += R"(,"rules":)";
  s->head_digest = Digest(head);
  if (!s->specific.empty()) {
    if (auto d = http::DeflatePart(head, false)) s->head_deflated = std::make_shared<const http::DeflatedPart>(std::move(*d));
  }
  s->head = Share(std::move(head));
  s->shared = s->SharedAnswer();

  std::shared_ptr<const Snapshot> done = std::move(s);
  if (done->complete) {
    std::lock_guard lock(mu_);
    current_ = done;
  }
  return done;
}

}  // namespace qor::services
