/*
 * Passes agent calls to the underlying store and keeps confirmed credentials in a map under mu_,
 * which is not held during store calls. A lookup notes generation_ and the other processes'
 * version before it queries, and keeps its answer only if no forget ran in between. Writers call
 * the store first and forget second.
 */
#include "server/services/agentcache.h"

#include <utility>

namespace qor::services {

namespace {

// Compares in a time that depends only on the lengths, so that answers don't
// tell how much of a guessed token was right.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Equal bytes XOR to 0 and OR keeps any difference: 'a' ^ 'b' is 3, and later matches can't
  // clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

AgentCache::AgentCache(std::shared_ptr<store::AgentStore> store, std::shared_ptr<const store::PolicyVersion> others)
    : store_(std::move(store)), others_(std::move(others)) {}

std::optional<KnownAgent> AgentCache::Known(const std::string& client_id, const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(client_id);
  if (it == known_.end() || !SameToken(it->second.token, token) || it->second.others != othersNow()) return std::nullopt;
  return it->second.agent;
}

void AgentCache::forget(const std::string& client_id) {
  std::lock_guard lock(mu_);
  // Advanced even when nothing is held, since a lookup in flight may be about to add the old
  // answer.
  ++generation_;
  known_.erase(client_id);
}

void AgentCache::forgetRow(uint64_t id) {
  std::lock_guard lock(mu_);
  ++generation_;
  // The map is keyed by client_id, so finding a row id takes a scan.
  std::erase_if(known_, [id](const auto& kv) { return kv.second.agent.id == id; });
}

Result<models::Client> AgentCache::FindByCredentials(const std::string& client_id, const std::string& token) {
  uint64_t seen;
  // Read before the query: read after it, an old answer could carry a newer version and pass as
  // current.
  uint64_t others = othersNow();
  {
    std::lock_guard lock(mu_);
    seen = generation_;
  }
  auto found = store_->FindByCredentials(client_id, token);
  if (found) {
    std::lock_guard lock(mu_);
    // If seen was 4 and a Delete made it 5, the row may be gone: the caller still gets it, but it
    // is not kept.
    if (generation_ == seen) known_[client_id] = Entry{token, KnownAgent{found->ID, found->Enabled}, others};
  }
  return found;
}

Result<models::Client> AgentCache::FindByID(uint64_t id) { return store_->FindByID(id); }

Result<std::vector<models::Client>> AgentCache::List() { return store_->List(); }

Result<store::ClientCounts> AgentCache::Count() { return store_->Count(); }

Result<std::vector<std::string>> AgentCache::DisabledClientIDs() { return store_->DisabledClientIDs(); }

Result<store::RegisterOutcome> AgentCache::Register(const store::Registration& reg) {
  // Forgetting first would let a lookup read the old row before the write and keep it.
  auto outcome = store_->Register(reg);
  forget(reg.client_id);
  return outcome;
}

Result<std::vector<models::ClientCommand>> AgentCache::Heartbeat(const models::Client& client) {
  return store_->Heartbeat(client);
}

Result<std::vector<models::ClientCommand>> AgentCache::PendingCommands(uint64_t client_row_id) {
  return store_->PendingCommands(client_row_id);
}

// Presence changes neither credentials nor the enabled flag: nothing to forget.
Result<void> AgentCache::MarkSeen(std::span<const store::Seen> seen) {
  return store_->MarkSeen(seen);
}

Result<void> AgentCache::RecordEvent(const models::Client& client, const std::string& command_id,
                                     models::ClientEvent event) {
  return store_->RecordEvent(client, command_id, std::move(event));
}

Result<void> AgentCache::Update(models::Client& client, const store::ClientChanges& changes) {
  // The result is not examined before forgetting, so a failed update costs at most another lookup.
  auto done = store_->Update(client, changes);
  forgetRow(client.ID);
  return done;
}

Result<void> AgentCache::Delete(uint64_t id) {
  auto done = store_->Delete(id);
  forgetRow(id);
  return done;
}

Result<store::EventPage> AgentCache::Events(uint64_t client_row_id, int64_t limit, int64_t offset) {
  return store_->Events(client_row_id, limit, offset);
}

Result<void> AgentCache::QueueCommand(models::ClientCommand command, models::ClientEvent event) {
  return store_->QueueCommand(std::move(command), std::move(event));
}

}  // namespace qor::services
