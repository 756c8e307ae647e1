#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/database/database.h"

namespace qor::api {

// One agent's answer to a policy fetch: the whole envelope text
// {"code":0,"message":"ok","data":{"block_page":..,"blocked_ips":[..],"rules":[..]}}
// and the same bytes gzip-compressed. Both are shared and never change.
struct PolicyAnswer {
  std::shared_ptr<const std::string> plain;
  std::shared_ptr<const std::string> gzip;
};

// The policy document agents fetch, kept serialised between changes.
//
// The document is rebuilt from the database only when it may have changed:
// after Invalidate(), or once the earliest expiry among the listed block-list
// entries has passed. Agents without rules of their own share one document;
// an agent that has agent-specific rules gets its own, made on its first
// fetch after a rebuild. A document is never published as current when an
// invalidation happened after the data it holds was read.
class PolicyCache {
 public:
  explicit PolicyCache(std::shared_ptr<db::Database> db);
  ~PolicyCache();

  // Marks the cached document stale; the next fetch rebuilds it. Cheap and
  // safe from any thread; call it after every write to rules, the block list
  // or the block page.
  void Invalidate();

  // The answer for the agent whose client_id text is `client_id`. Acquires a
  // database connection only when the document has to be rebuilt, so the
  // caller must not hold one.
  PolicyAnswer Get(const std::string& client_id);

  // Whether Get(client_id) would answer from memory now, without a rebuild
  // or the first build of an agent's own document.
  bool Ready(const std::string& client_id) const;

  struct Snapshot;

 private:
  std::shared_ptr<const Snapshot> current() const;
  bool fresh(const Snapshot* s) const;
  std::shared_ptr<const Snapshot> rebuild();

  std::shared_ptr<db::Database> db_;
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mu_;            // guards current_
  std::shared_ptr<const Snapshot> current_;
  std::mutex build_mu_;              // one rebuild at a time
};

// Whether an Accept-Encoding header value admits a gzip-coded answer.
bool AcceptsGzip(std::string_view accept_encoding);

// Compresses `data` into the gzip format (RFC 1952); nullopt on failure.
std::optional<std::string> GzipCompress(std::string_view data, int level = 1);

}  // namespace qor::api
