#include "server/api/autoblock.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/api/policy.h"
#include "server/database/records.h"

namespace qor::api {

namespace {

// Bounds that keep window and lifetime arithmetic inside the clock's range
// (about 190 years each way); larger settings behave as these.
constexpr int64_t kMaxWindowSec = int64_t{6'000'000'000};
constexpr int64_t kMaxBlockMin = int64_t{100'000'000};

// Every address list is passed as one JSON array parameter and expanded with
// json_each, so each statement has one text and stays prepared.
const std::string kGraceSQL =
    "SELECT ip FROM ip_unblock_graces WHERE ip IN (SELECT value FROM json_each(?)) AND until > ?";
const std::string kCountSQL =
    "SELECT source_ip, count(*) FROM access_logs WHERE source_ip IN (SELECT value FROM json_each(?)) "
    "AND created_at >= ? GROUP BY source_ip";
const std::string kCountBlockSQL =
    "SELECT source_ip, count(*) FROM access_logs WHERE source_ip IN (SELECT value FROM json_each(?)) "
    "AND created_at >= ? AND action = ? GROUP BY source_ip";
const std::string kListedSQL =
    "SELECT ip FROM blocked_ips WHERE ip IN (SELECT value FROM json_each(?)) "
    "AND (expire_at IS NULL OR expire_at > ?)";

std::string JsonList(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return Dump(arr);
}

// The addresses of `sql`'s first column; empty when the query fails.
std::unordered_set<std::string> Addresses(db::Conn& conn, const std::string& sql, const db::Params& params) {
  std::unordered_set<std::string> out;
  auto r = db::Query(conn, sql, params, [&](const db::Row& row) { out.insert(row.Text(0)); });
  if (!r) out.clear();
  return out;
}

}  // namespace

size_t checkAutoBlock(db::Conn& conn, std::span<const models::AccessLog> records) {
  models::AutoBlockConfig cfg = db::GetAutoBlockConfig(conn);
  if (!cfg.Enabled) return 0;

  // Each address is examined once, at its first record that qualifies.
  std::vector<std::string> candidates;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& rec : records) {
      if (!common::IsIPv4(rec.SourceIP)) continue;
      if (cfg.OnlyBlock && rec.Action != "block") continue;
      if (seen.insert(rec.SourceIP).second) candidates.push_back(rec.SourceIP);
    }
  }
  if (candidates.empty()) return 0;

  auto graced = Addresses(conn, kGraceSQL, {JsonList(candidates), FormatStored(Now())});
  if (!graced.empty()) {
    std::erase_if(candidates, [&](const std::string& ip) { return graced.contains(ip); });
    if (candidates.empty()) return 0;
  }

  // An address with an entry in force is left alone whatever its count, so
  // it is ruled out before counting: the outcome is the same as counting
  // first, and addresses that stay listed under a flood cost no count. Only
  // entries in force count: an address whose entry has expired may be listed
  // again.
  auto listed = Addresses(conn, kListedSQL, {JsonList(candidates), FormatStored(Now())});
  if (!listed.empty()) {
    std::erase_if(candidates, [&](const std::string& ip) { return listed.contains(ip); });
    if (candidates.empty()) return 0;
  }

  std::unordered_map<std::string, int64_t> counts;
  {
    int64_t window = std::clamp<int64_t>(cfg.WindowSec, 0, kMaxWindowSec);
    std::string since = FormatStored(Now() - std::chrono::seconds(window));
    db::Params params{JsonList(candidates), since};
    if (cfg.OnlyBlock) params.emplace_back("block");
    auto r = db::Query(conn, cfg.OnlyBlock ? kCountBlockSQL : kCountSQL, params,
                       [&](const db::Row& row) { counts[row.Text(0)] = row.Int(1); });
    if (!r) counts.clear();
  }

  size_t added = 0;
  for (const auto& ip : candidates) {
    auto it = counts.find(ip);
    if ((it == counts.end() ? 0 : it->second) < cfg.Threshold) continue;
    models::BlockedIP entry;
    entry.IP = ip;
    entry.Reason = std::string(kAutoBlockReason);
    entry.AutoBlock = true;
    Time now = Now();
    if (cfg.BlockMin > 0) entry.ExpireAt = now + std::chrono::minutes(std::min(cfg.BlockMin, kMaxBlockMin));
    entry.CreatedAt = now;
    if (db::Insert(conn, entry)) ++added;
  }
  return added;
}

AutoBlocker::AutoBlocker(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyCache> policy)
    : db_(std::move(db)), policy_(std::move(policy)) {
  worker_ = std::thread([this] { run(); });
}

AutoBlocker::~AutoBlocker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void AutoBlocker::Submit(std::vector<models::AccessLog> batch) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(batch));
  }
  cv_.notify_one();
}

void AutoBlocker::run() {
  for (;;) {
    std::vector<models::AccessLog> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t added = 0;
    {
      auto conn = db_->Acquire();
      added = checkAutoBlock(conn, batch);
    }
    if (added > 0 && policy_) policy_->Invalidate();
  }
}

}  // namespace qor::api
