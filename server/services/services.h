#pragma once

// The server's long-lived services, made once at start over the store.

#include <memory>

#include "server/services/agentcache.h"
#include "server/services/autoblock.h"
#include "server/services/inflight.h"
#include "server/services/loginthrottle.h"
#include "server/services/logwriter.h"
#include "server/services/policy.h"
#include "server/services/policywait.h"
#include "server/services/presence.h"
#include "server/services/retention.h"
#include "server/store/store.h"

namespace qor::services {

// Log batches one agent may have in flight at once; more are refused at
// once, so that one agent can't fill the ingestion pool's queue.
inline constexpr size_t kLogBatchesPerAgent = 2;

struct Services {
  // The agents as the store holds them, with the credentials last confirmed
  // kept in memory.
  std::shared_ptr<AgentCache> agents;
  // The agents' policy document, kept serialised between changes.
  std::shared_ptr<PolicyCache> policy;
  // Policy fetches waiting for the agent's document to change.
  std::shared_ptr<PolicyWaits> waits;
  // Stores ingested log batches.
  std::shared_ptr<LogWriter> logs;
  // Runs the automatic-blocking checks of stored log batches in the
  // background, on a thread of its own.
  std::shared_ptr<AutoBlocker> autoblock;
  // Marks agents online at their heartbeats without holding them up behind
  // a long write.
  std::shared_ptr<Presence> presence;
  // The log batches each agent has in flight.
  std::shared_ptr<InFlight> batches;
  // Deletes audit records past their retention, on a thread of its own.
  std::shared_ptr<AuditRetention> audit_retention;
};

// Also puts the agent cache in front of store.agents, so that every later
// user of the store reaches the agents through it and no write escapes it.
// The audit trail keeps its records `audit_keep_days` days (0: for good).
inline Services Start(store::Store& store, int64_t audit_keep_days) {
  auto agents = std::make_shared<AgentCache>(store.agents, store.agents_changed);
  store.agents = agents;
  auto presence = std::make_shared<Presence>(agents);
  auto autoblock = std::make_shared<AutoBlocker>(store.blocklist, store.allowlist, store.accesslogs, agents);
  auto policy = std::make_shared<PolicyCache>(store);
  auto waits = std::make_shared<PolicyWaits>(policy, store.policy);
  return Services{std::move(agents), std::move(policy), std::move(waits),
                  std::make_shared<LogWriter>(store.accesslogs), std::move(autoblock), std::move(presence),
                  std::make_shared<InFlight>(kLogBatchesPerAgent),
                  std::make_shared<AuditRetention>(store.audit, audit_keep_days)};
}

}  // namespace qor::services
