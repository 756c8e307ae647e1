#pragma once

// The agent's loop: one thread that registers with the server, fetches the
// policy every 10 s and applies it through every enforcer, sends a
// heartbeat every 30 s (with jitter) that tells what it enforces and
// carries out the commands it brings, moves access records from the
// sources through the disk queue to the server (batches of at most 1,000, at
// least every 5 s), and puts back every 30 s what something else removed.
// Fetches name the document applied (If-None-Match), so an unchanged policy
// costs a 304; beside the loop a PolicyWatch holds a fetch open until the
// document changes and hands the new one over, the periodic fetch staying as
// the safety net. Without the server, enforcement goes on from the last
// policy applied, also across a restart. The loop owns everything below it;
// only the watch runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/policy_watch.h"
#include "agent/base/policy.h"
#include "agent/config/config.h"
#include "agent/enforce/enforcer.h"
#include "agent/geo/geo.h"
#include "agent/protocol/client.h"
#include "agent/sources/access_log.h"
#include "agent/sources/source.h"
#include "agent/state/state.h"

namespace qor::agent {

// What the agent enforces with and reads from; made by the program's entry.
struct AgentParts {
  std::vector<std::unique_ptr<Enforcer>> enforcers;
  std::vector<std::unique_ptr<RecordSource>> sources;
  AccessLogFollower* access_log = nullptr;  // one of sources (offsets are saved), or null
  std::unique_ptr<GeoDatabase> geo;         // null: records carry country "-"
  std::vector<std::string> notices;         // reported once at start (a part that could not start)
};

struct AgentTimings {
  std::chrono::milliseconds fetch{10000};
  std::chrono::milliseconds heartbeat{30000};  // ±10% jitter
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds repair{30000};
  std::chrono::milliseconds collect{1000};  // sources without a descriptor
  // A heartbeat after a new policy was applied comes at once, but no
  // sooner than this after the one before.
  std::chrono::milliseconds report_gap{5000};
};

class Agent {
 public:
  Agent(Config config, AgentParts parts, AgentTimings timings = {});
  ~Agent();

  // Opens the state folder and applies the last policy applied, if any.
  Status Start();
  // One full cycle: register, fetch and apply the policy, send what is
  // queued. Fails with the first thing that did not succeed.
  Status RunOnce();
  // Runs until `stop` becomes true (checked at least once a second).
  void Run(const std::atomic<bool>& stop);

 private:
  using Clock = std::chrono::steady_clock;

  Status registerNow();
  // after_register: a 401 now is final (the registration just succeeded).
  Status fetchAndApply(bool after_register = false);
  // A fetch's answer (of the loop's fetch or the watch's), applied when new.
  Status takeAnswer(PolicyFetch answer, bool after_register);
  // The answer's data, read, applied and saved; consumes it.
  Status applyDocument(Json& data, const std::string& digest, const std::string& etag);
  Status apply(const Policy& policy);
  // Sets what heartbeats report of the policy after an apply.
  void applied(const Policy* policy, const std::string& error);
  void disable();
  Status heartbeat();
  void runCommand(const Command& command);
  void collect();
  Status sendRecords(bool everything);
  void repair();
  void fill(AccessRecord& r) const;
  // Sends now when the server answers, else keeps it (bounded) for later.
  void report(Event event);
  void flushEvents();
  // An error or notice text sent once until it stops recurring.
  void reportOnce(const std::string& type, const std::string& message);
  void saveOffsets(bool force);

  Config config_;
  AgentParts parts_;
  AgentTimings timings_;
  ServerClient server_;
  std::optional<RecordQueue> queue_;
  std::unique_ptr<PolicyWatch> watch_;  // while Run() runs, when server.policy_wait is set

  bool registered_ = false;
  bool disabled_ = false;
  bool applied_ = false;         // a policy is enforced (from the server or the state folder)
  std::string applied_digest_;  // SHA-256 of the policy answer last applied from the server
  std::string applied_etag_;    // its ETag (also of the one restored at start); "" when unknown
  // What heartbeats report; `has_state_` once something was applied or failed.
  PolicyState state_;
  bool has_state_ = false;
  bool state_changed_ = false;  // since the last heartbeat
  std::map<uint64_t, std::string> rule_names_;
  std::set<std::string> reported_;  // texts reported once
  std::deque<Event> pending_events_;
  LogOffset saved_offset_;
  Clock::time_point offsets_saved_at_{};
};

// The program's version, as registrations report it.
std::string AgentVersion();

}  // namespace qor::agent
