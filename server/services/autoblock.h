#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "server/models/models.h"
#include "server/store/store.h"

namespace qor::services {

// Reason text of the entries the check adds.
inline constexpr std::string_view kAutoBlockReason = "自动封禁: 超过频率阈值";

// The automatic-blocking check of one stored log batch (only source_ip and
// action of the records are read). With the settings enabled, every distinct
// IPv4 source of the batch (only "block" records when only_block is set) that
// is not in an unblock grace period, has at least `threshold` stored records
// (of "block" records when only_block is set) created within the last
// window_sec seconds, and has no block-list entry in force, gets an entry
// with the reason above, auto_block set and an expiry block_min minutes ahead
// (none when block_min <= 0). An address whose earlier entry has expired can
// thus be listed again. A failed query counts as finding nothing; a failed
// insert is dropped. Returns the number of entries added (each one advances
// the policy version, through the store).
size_t CheckAutoBlock(store::BlockListStore& blocklist, store::AccessLogStore& logs,
                      std::span<const models::AccessLog> records);

// Runs the blocking check of stored log batches in the background.
//
// Submit hands a stored batch to the background check, never delaying the
// agent's answer. One worker takes the batches in the order they were
// submitted and checks them one after the other, so that two overlapping
// batches cannot list the same address twice. The queue has no bound: it
// holds batches already stored, and the writer that stores them is slower
// than the check.
class AutoBlocker {
 public:
  AutoBlocker(std::shared_ptr<store::BlockListStore> blocklist, std::shared_ptr<store::AccessLogStore> logs);
  // Stops the worker; batches not yet checked are dropped.
  ~AutoBlocker();

  // Queues the check of one stored batch; returns at once.
  void Submit(std::vector<models::AccessLog> batch);

 private:
  void run();

  std::shared_ptr<store::BlockListStore> blocklist_;
  std::shared_ptr<store::AccessLogStore> logs_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<models::AccessLog>> queue_;  // guarded by mu_
  bool stop_ = false;                                 // guarded by mu_
  std::thread worker_;
};

}  // namespace qor::services
