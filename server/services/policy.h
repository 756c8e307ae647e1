#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/store.h"

namespace qor::services {

// One agent's answer to a policy fetch: the whole envelope text
// {"code":0,"message":"ok","data":{"block_page":..,"blocked_ips":[..],"rules":[..]}}
// (with "allowed_ips":[{"expire_at":..,"ip":..},..] first in `data` when
// allowlist entries are in force for the agent), the same bytes
// gzip-compressed, each as pieces to be sent one after another (the pieces
// other agents' documents hold too are shared, not copied), and its entity
// tag: a quoted digest of the plain text, the same in every server process
// for the same document. All shared, never changed.
struct PolicyAnswer {
  std::vector<std::shared_ptr<const std::string>> plain;
  std::vector<std::shared_ptr<const std::string>> gzip;
  std::string etag;
};

// The policy document agents fetch, kept serialised between changes.
//
// The document is rebuilt from the store only when it may have changed: after
// the store's policy version has moved (every write to rules, the block
// list, the allowlist or the block page moves it), or once the earliest
// expiry among the listed block-list and allowlist entries has passed. Agents
// without rules or allowlist entries of their own share one document; an
// agent that has agent-specific ones gets its own, made on its first fetch
// after a rebuild of its own parts around the shared block list, which it
// holds uncopied. A document is never published as current when the version
// moved after the data it holds was read.
class PolicyCache {
 public:
  explicit PolicyCache(const store::Store& store);
  ~PolicyCache();

  // The answer for the agent whose client_id text is `client_id`. Reads the
  // store only when the document has to be rebuilt.
  PolicyAnswer Get(const std::string& client_id);

  // The answer Get(client_id) would give when the document is current in
  // memory; nullopt when it needs a rebuild. Never reads the store nor waits
  // for a rebuild: an agent's own document not held yet is put together
  // from the current build (its own few parts compressed), so that a fetch
  // never waits for a worker behind database writes for it.
  std::optional<PolicyAnswer> Peek(const std::string& client_id) const;

  // The ETag Peek(client_id) would answer, without putting the document
  // together; nullopt when it needs a rebuild.
  std::optional<std::string> PeekTag(const std::string& client_id) const;

  // The ETag Get(client_id) would answer. Rebuilds like Get when the
  // document is stale; an agent-specific document that isn't held is
  // serialised for its tag alone (kept with the snapshot), never compressed.
  std::string ETag(const std::string& client_id);

  struct Snapshot;

 private:
  std::shared_ptr<const Snapshot> current() const;
  bool fresh(const Snapshot* s) const;
  std::shared_ptr<const Snapshot> rebuild();

  std::shared_ptr<store::RuleStore> rules_;
  std::shared_ptr<store::BlockListStore> blocklist_;
  std::shared_ptr<store::AllowListStore> allowlist_;
  std::shared_ptr<store::BlockPageStore> blockpage_;
  std::shared_ptr<store::PolicyVersion> version_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;  // guarded by mu_
  // Held for the whole of a rebuild: one rebuild at a time.
  std::mutex build_mu_;
};

}  // namespace qor::services
