#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/models/models.h"
#include "server/store/store.h"

namespace qor::services {

// Reason text of the entries the check adds.
inline constexpr std::string_view kAutoBlockReason = "自动封禁: 超过频率阈值";

// One source address awaiting the check, with all the check reads of the
// stored records that named it: whether any of them had the action "block".
struct Sighting {
  std::string ip;
  bool block = false;
};

// What automatic blocking leaves alone besides the settings' own rules.
struct Exemptions {
  // Addresses never listed, in host byte order: the server's own. Loopback
  // addresses (127.0.0.0/8) are never listed whatever this holds.
  std::unordered_set<uint32_t> own;
  // Agents (client_id texts) whose records are stored but never counted:
  // the disabled ones.
  std::vector<std::string> clients;
};

// The IPv4 addresses of the host's network interfaces.
std::unordered_set<uint32_t> HostAddresses();

// The exemptions as they stand: the host's addresses and the agents that
// are disabled now (none when they can't be read).
Exemptions CurrentExemptions(store::AgentStore& agents);

// The automatic-blocking check of the given addresses. With the settings
// enabled, every address (only those seen in a "block" record when
// only_block is set) that is not in an unblock grace period, has at least
// `threshold` stored records (of "block" records when only_block is set)
// created within the last window_sec seconds, and has no block-list entry in
// force, that no global allowlist entry in force covers, and that is
// neither a loopback address nor one of `exempt.own`, gets an entry with the
// reason above, auto_block set, created_by naming the threshold that fired
// (AutoBlockedBy) and an expiry block_min minutes ahead (none when
// block_min <= 0). An address whose
// earlier entry has expired can thus be listed again. A failed query counts
// as finding nothing; a failed insert is dropped. Records of the agents
// `exempt.clients` names are not counted. Returns the number of entries
// added (each one advances the policy version, through the store).
size_t CheckAutoBlock(store::BlockListStore& blocklist, store::AllowListStore& allowlist,
                      store::AccessLogStore& logs, std::span<const Sighting> sightings, const Exemptions& exempt);

// The created_by of an automatic entry: the check with the settings that
// fired, e.g. "自动封禁 (阈值 50 次/60 秒)".
std::string AutoBlockedBy(const models::AutoBlockConfig& cfg);

// The IPv4 source addresses of stored batches awaiting the check, oldest
// first, one entry per address: an address already waiting when another
// batch names it only has its flag merged. The merged check still runs after
// every batch that named the address was stored, so it counts their records
// as the checks of each batch would; records stored after it starts come
// with batches of their own, which queue the address again. Holds at most
// `capacity` addresses; safe for concurrent use.
class SightingQueue {
 public:
  explicit SightingQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the batch's addresses. While the queue is full, waits for room for
  // each new address: the caller is held up rather than a check lost. After
  // Close, adds nothing and returns at once.
  void Push(std::span<const models::AccessLog> batch);
  // Waits for addresses and takes up to `max` of them, oldest first; empty
  // once closed.
  std::vector<Sighting> Take(size_t max);
  void Close();
  size_t Size();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;  // addresses waiting, or closed
  std::condition_variable room_;   // below capacity, or closed
  std::list<Sighting> order_;      // guarded by mu_
  // The entry of each waiting address; keys view the strings in order_.
  std::unordered_map<std::string_view, std::list<Sighting>::iterator> index_;  // guarded by mu_
  bool closed_ = false;                                                       // guarded by mu_
};

// Runs the blocking check of stored log batches in the background.
//
// Submit hands a stored batch's addresses to the background check. One
// worker takes the waiting addresses in the order they were first submitted
// and checks them a group at a time, so that two overlapping batches cannot
// list the same address twice. Each group is checked with the exemptions as
// they stand when it is taken. The queue keeps addresses, not records, and
// holds at most kMaxWaiting of them; past that Submit waits for the worker
// (the agent's answer is delayed) rather than drop a check.
class AutoBlocker {
 public:
  static constexpr size_t kMaxWaiting = 65536;
  // Addresses checked together: one query of each kind for the group.
  static constexpr size_t kGroup = 1024;

  AutoBlocker(std::shared_ptr<store::BlockListStore> blocklist, std::shared_ptr<store::AllowListStore> allowlist,
              std::shared_ptr<store::AccessLogStore> logs, std::shared_ptr<store::AgentStore> agents);
  // Stops the worker; addresses not yet checked are dropped.
  ~AutoBlocker();

  // Queues the check of one stored batch; returns at once unless the queue
  // is full.
  void Submit(std::span<const models::AccessLog> batch);

 private:
  void run();

  std::shared_ptr<store::BlockListStore> blocklist_;
  std::shared_ptr<store::AllowListStore> allowlist_;
  std::shared_ptr<store::AccessLogStore> logs_;
  std::shared_ptr<store::AgentStore> agents_;
  SightingQueue queue_{kMaxWaiting};
  std::thread worker_;
};

}  // namespace qor::services
