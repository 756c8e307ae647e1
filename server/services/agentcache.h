#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/store/agents.h"
#include "server/store/policy_version.h"

namespace qor::services {

// What the memory holds about an agent's credentials.
struct KnownAgent {
  uint64_t id = 0;  // the clients row
  bool enabled = false;
};

// The agent store with a memory of the credentials it has confirmed, so that
// a policy fetch answered from memory never waits for the database.
//
// Every call goes to the store underneath. A successful FindByCredentials
// remembers the pair with the agent's row and enabled flag; Register, Update
// and Delete forget the agent they touch once the store has returned, so
// that an agent deleted, disabled or stored with another token is refused by
// the next Known() call. A lookup that overlapped such a write is not
// remembered. Only writes made through this object are seen: it must be the
// one handle on the agents that the server uses, except for other processes
// on a shared database: their writes advance `others`, and what was
// remembered before the last advance is not used. Safe from any thread.
class AgentCache : public store::AgentStore {
 public:
  // `others` may be null (no other process writes).
  AgentCache(std::shared_ptr<store::AgentStore> store, std::shared_ptr<const store::PolicyVersion> others = nullptr);

  // The agent stored with both texts as last confirmed, without touching
  // the store; nullopt when not held (never looked up, or changed since).
  std::optional<KnownAgent> Known(const std::string& client_id, const std::string& token) const;

  Result<models::Client> FindByCredentials(const std::string& client_id, const std::string& token) override;
  Result<models::Client> FindByID(uint64_t id) override;
  Result<std::vector<models::Client>> List() override;
  Result<store::ClientCounts> Count() override;
  Result<std::vector<std::string>> DisabledClientIDs() override;
  Result<store::RegisterOutcome> Register(const store::Registration& reg) override;
  Result<std::vector<models::ClientCommand>> Heartbeat(const models::Client& client) override;
  Result<std::vector<models::ClientCommand>> PendingCommands(uint64_t client_row_id) override;
  Result<void> MarkSeen(std::span<const store::Seen> seen) override;
  Result<void> RecordEvent(const models::Client& client, const std::string& command_id,
                           models::ClientEvent event) override;
  Result<void> Update(models::Client& client, const store::ClientChanges& changes) override;
  Result<void> Delete(uint64_t id) override;
  Result<store::EventPage> Events(uint64_t client_row_id, int64_t limit, int64_t offset) override;
  Result<void> QueueCommand(models::ClientCommand command, models::ClientEvent event) override;

 private:
  struct Entry {
    std::string token;
    KnownAgent agent;
    uint64_t others = 0;  // `others` when the pair was confirmed
  };
  uint64_t othersNow() const { return others_ ? others_->Current() : 0; }

  void forget(const std::string& client_id);
  void forgetRow(uint64_t id);

  std::shared_ptr<store::AgentStore> store_;
  std::shared_ptr<const store::PolicyVersion> others_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> known_;  // by client_id; guarded by mu_
  // Advanced by every forget(); a lookup that saw it move keeps nothing.
  uint64_t generation_ = 0;  // guarded by mu_
};

}  // namespace qor::services
