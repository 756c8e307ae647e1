#include "server/api/policy.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/database/records.h"
#include "server/http/http.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

// Agent-specific documents kept per snapshot; past this many, further agents
// with rules of their own get a document made for their request alone.
constexpr size_t kMaxAgentDocuments = 256;

std::shared_ptr<const std::string> Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

PolicyAnswer MakeAnswer(std::string text) {
  PolicyAnswer a;
  if (auto z = GzipCompress(text)) a.gzip = Share(std::move(*z));
  a.plain = Share(std::move(text));
  return a;
}

}  // namespace

// One build of the document. Everything but the agent-document map is fixed
// once published.
struct PolicyCache::Snapshot {
  uint64_t generation = 0;
  // False when a query failed: the document is served once but not kept.
  bool complete = true;
  // The earliest expiry among the listed entries; the document is stale from
  // that instant on.
  std::optional<Time> next_expiry;

  // Envelope text up to and including "rules": — the part all agents share.
  std::string head;
  // The eligible rules in answer order, each as JSON text, with what decides
  // which agents receive them.
  std::vector<std::string> rule_text;
  std::vector<bool> rule_global;
  std::vector<std::string> rule_client;
  // client_id texts that have rules of their own.
  std::unordered_set<std::string> specific;

  // The document of every agent without rules of its own.
  PolicyAnswer shared;

  mutable std::mutex mu;
  mutable std::unordered_map<std::string, PolicyAnswer> agents;

  std::string Text(const std::string* client_id) const {
    std::string out = head;
    out += '[';
    bool first = true;
    for (size_t i = 0; i < rule_text.size(); ++i) {
      if (!rule_global[i] && (client_id == nullptr || rule_client[i] != *client_id)) continue;
      if (!first) out += ',';
      first = false;
      out += rule_text[i];
    }
    out += "]}}";
    return out;
  }

  bool Has(const std::string& client_id) const {
    if (!specific.contains(client_id)) return true;
    std::lock_guard lock(mu);
    return agents.contains(client_id);
  }

  PolicyAnswer For(const std::string& client_id) const {
    if (!specific.contains(client_id)) return shared;
    {
      std::lock_guard lock(mu);
      if (auto it = agents.find(client_id); it != agents.end()) return it->second;
    }
    PolicyAnswer a = MakeAnswer(Text(&client_id));
    std::lock_guard lock(mu);
    if (agents.size() < kMaxAgentDocuments) agents.emplace(client_id, a);
    return a;
  }
};

PolicyCache::PolicyCache(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

PolicyCache::~PolicyCache() = default;

void PolicyCache::Invalidate() { generation_.fetch_add(1, std::memory_order_acq_rel); }

std::shared_ptr<const PolicyCache::Snapshot> PolicyCache::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool PolicyCache::fresh(const Snapshot* s) const {
  if (s == nullptr || !s->complete) return false;
  if (s->generation != generation_.load(std::memory_order_acquire)) return false;
  return !s->next_expiry || Now() < *s->next_expiry;
}

bool PolicyCache::Ready(const std::string& client_id) const {
  auto snap = current();
  return fresh(snap.get()) && snap->Has(client_id);
}

PolicyAnswer PolicyCache::Get(const std::string& client_id) {
  auto snap = current();
  if (!fresh(snap.get())) snap = rebuild();
  return snap->For(client_id);
}

std::shared_ptr<const PolicyCache::Snapshot> PolicyCache::rebuild() {
  std::lock_guard build(build_mu_);
  // Another fetch may have rebuilt while this one waited.
  if (auto cur = current(); fresh(cur.get())) return cur;

  auto s = std::make_shared<Snapshot>();
  // Read before the data: an invalidation from here on leaves this build stale.
  s->generation = generation_.load(std::memory_order_acquire);

  Json rules = Json::array();
  std::vector<models::BlockedIP> blocked;
  models::BlockPageConfig page;
  {
    auto conn = db_->Acquire();
    auto r = db::Select<models::Rule>(
        conn, "WHERE enabled = ? AND type NOT IN (?, ?) ORDER BY priority ASC, id ASC",
        {true, std::string(models::kRuleTypeIPBlock), std::string(models::kRuleTypeAutoBlock)});
    if (r) {
      for (const auto& rule : *r) {
        s->rule_text.push_back(Dump(models::ToJson(rule)));
        s->rule_global.push_back(rule.Global);
        s->rule_client.push_back(rule.ClientID);
        if (!rule.Global) s->specific.insert(rule.ClientID);
      }
    } else {
      s->complete = false;
    }
    auto b = db::Select<models::BlockedIP>(conn, "WHERE expire_at IS NULL OR expire_at > ? ORDER BY id ASC",
                                           {FormatStored(Now())});
    if (b) {
      blocked = std::move(*b);
    } else {
      s->complete = false;
    }
    page = db::GetBlockPageConfig(conn);
  }
  for (const auto& e : blocked) {
    if (e.ExpireAt && (!s->next_expiry || *e.ExpireAt < *s->next_expiry)) s->next_expiry = e.ExpireAt;
  }

  s->head = R"({"code":0,"message":"ok","data":{"block_page":)";
  s->head += Dump(models::ToJson(page));
  s->head += R"(,"blocked_ips":)";
  s->head += Dump(models::ToJson(blocked));
  s->head += R"(,"rules":)";
  s->shared = MakeAnswer(s->Text(nullptr));

  std::shared_ptr<const Snapshot> done = std::move(s);
  if (done->complete) {
    std::lock_guard lock(mu_);
    current_ = done;
  }
  return done;
}

bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    std::string_view params;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      params = item.substr(semi + 1);
      item = item.substr(0, semi);
    }
    item = common::TrimSpace(item);
    if (!http::HeaderNameEquals(item, "gzip") && !http::HeaderNameEquals(item, "x-gzip")) continue;
    params = common::TrimSpace(params);
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string q(common::TrimSpace(params.substr(2)));
      if (std::strtod(q.c_str(), nullptr) <= 0) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace qor::api
