#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/models/models.h"

namespace qor::store {

// What an agent reports about itself when it registers.
struct Registration {
  std::string client_id;
  std::string token;
  std::string name;
  std::string hostname;
  std::string ip;
  std::string os;
  std::string version;
  // Whether the agent may be stored as a new one (it carried the enrolment
  // key, or none is needed). Without it only a known agent registers again.
  bool enrolled = true;
};

enum class RegisterOutcome {
  Registered,
  // The identifier is stored with another token: nothing changed.
  TokenMismatch,
  // The identifier is not stored and the registration wasn't enrolled:
  // nothing changed.
  NotEnrolled,
};

// The console's edit of an agent: only the given fields change.
struct ClientChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
};

struct EventPage {
  int64_t total = 0;
  std::vector<models::ClientEvent> events;
};

// The policy an agent reports enforcing with its heartbeat.
struct PolicyReport {
  std::string etag;  // the ETag of the document applied, as the server gave it
  std::optional<Time> applied_at;
  int64_t entries = 0;  // block-list entries enforced
  int64_t rules = 0;    // rules enforced
  std::string error;    // the last apply's error; empty when it succeeded
};

// One heartbeat to record: the agent (by row id) was seen at `at`, and
// reported `policy` when it carried one.
struct Seen {
  uint64_t id = 0;
  Time at{};
  std::optional<PolicyReport> policy;
};

struct ClientCounts {
  int64_t total = 0;
  int64_t online = 0;
};

// Registered agents with their events and command queues.
class AgentStore {
 public:
  virtual ~AgentStore() = default;

  // The agent stored with both the client_id text and the token; not_found
  // when there is none.
  virtual Result<models::Client> FindByCredentials(const std::string& client_id, const std::string& token) = 0;
  virtual Result<models::Client> FindByID(uint64_t id) = 0;
  // Newest first.
  virtual Result<std::vector<models::Client>> List() = 0;
  virtual Result<ClientCounts> Count() = 0;
  // The client_id texts of the disabled agents.
  virtual Result<std::vector<std::string>> DisabledClientIDs() = 0;

  // A first registration stores the agent online with a "register" event
  // "客户端注册成功"; a repeated one with the same token refreshes what it
  // reports (the name only when given), marks it online and records
  // "客户端重新上线". The agent row and its event are written together; an
  // error means neither was stored.
  virtual Result<RegisterOutcome> Register(const Registration& reg) = 0;

  // Marks the agent online as of now and hands its pending commands out,
  // oldest first, marking each one delivered. A command is listed only by
  // the call that moved it out of "pending", so two overlapping heartbeats
  // never carry the same command. All of it is one write: an error means
  // nothing changed and every command is still pending.
  virtual Result<std::vector<models::ClientCommand>> Heartbeat(const models::Client& client) = 0;

  // The agent's pending commands, oldest first; changes nothing.
  virtual Result<std::vector<models::ClientCommand>> PendingCommands(uint64_t client_row_id) = 0;
  // Marks each agent online as of its time and stores the policy it
  // reported (stamped with that time), all in one write: an error means none
  // was marked.
  virtual Result<void> MarkSeen(std::span<const Seen> seen) = 0;

  // Closes the agent's command `command_id` when one is given ("failed" for
  // an event of type "error", "completed" otherwise; any state, an unknown
  // command changes nothing), then stores the event. Both or neither: an
  // error means nothing was stored.
  virtual Result<void> RecordEvent(const models::Client& client, const std::string& command_id,
                                   models::ClientEvent event) = 0;

  // Applies the changes (updated_at is written even when there are none) and
  // mirrors them in `client`.
  virtual Result<void> Update(models::Client& client, const ClientChanges& changes) = 0;
  // Events, commands, access logs and rules of the agent stay.
  virtual Result<void> Delete(uint64_t id) = 0;

  // The agent's events, newest first.
  virtual Result<EventPage> Events(uint64_t client_row_id, int64_t limit, int64_t offset) = 0;

  // Queues a pending command for the agent and records `event` beside it,
  // both or neither.
  virtual Result<void> QueueCommand(models::ClientCommand command, models::ClientEvent event) = 0;
};

}  // namespace qor::store
