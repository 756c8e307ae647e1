#include "server/services/autoblock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/common/geo.h"

namespace qor::services {

namespace {

// Bounds that keep window and lifetime arithmetic inside the clock's range
// (about 190 years each way); larger settings behave as these.
constexpr int64_t kMaxWindowSec = int64_t{6'000'000'000};
constexpr int64_t kMaxBlockMin = int64_t{100'000'000};

bool Exempt(std::string_view ip, const Exemptions& exempt) {
  std::optional<uint32_t> a = common::ParseIPv4(ip);
  return !a || (*a >> 24) == 127 || exempt.own.contains(*a);
}

}  // namespace

std::unordered_set<uint32_t> HostAddresses() {
  std::unordered_set<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    out.insert(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

Exemptions CurrentExemptions(store::AgentStore& agents) {
  return Exemptions{HostAddresses(), agents.DisabledClientIDs().value_or(std::vector<std::string>{})};
}

std::string AutoBlockedBy(const models::AutoBlockConfig& cfg) {
  std::string who = fmt::format("自动封禁 (阈值 {} 次/{} 秒", cfg.Threshold, cfg.WindowSec);
  if (cfg.OnlyBlock) who += ", 仅拦截记录";
  return who + ")";
}

size_t CheckAutoBlock(store::BlockListStore& blocklist, store::AllowListStore& allowlist,
                      store::AccessLogStore& logs, std::span<const Sighting> sightings, const Exemptions& exempt) {
  models::AutoBlockConfig cfg = blocklist.AutoBlockSettings();
  if (!cfg.Enabled) return 0;

  std::vector<std::string> candidates;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& s : sightings) {
      if (cfg.OnlyBlock && !s.block) continue;
      if (seen.insert(s.ip).second && !Exempt(s.ip, exempt)) candidates.push_back(s.ip);
    }
  }
  if (candidates.empty()) return 0;

  auto drop = [&](const std::unordered_set<std::string>& out) {
    std::erase_if(candidates, [&](const std::string& ip) { return out.contains(ip); });
  };
  if (auto graced = blocklist.GracedAmong(candidates, Now()); graced && !graced->empty()) {
    drop(*graced);
    if (candidates.empty()) return 0;
  }

  // An address the allowlist covers for every agent is never listed. A
  // failed read leaves the candidates as they are: the agents accept
  // allowlisted sources ahead of any block all the same.
  if (auto allowed = allowlist.ActiveByID(Now()); allowed && !allowed->empty()) {
    std::erase_if(candidates, [&](const std::string& ip) {
      return std::any_of(allowed->begin(), allowed->end(),
                         [&](const models::AllowedIP& a) { return a.Global && store::Covers(a.IP, ip); });
    });
    if (candidates.empty()) return 0;
  }

  // An address with an entry in force is left alone whatever its count, so
  // it is ruled out before counting: the outcome is the same as counting
  // first, and addresses that stay listed under a flood cost no count. Only
  // entries in force count: an address whose entry has expired may be listed
  // again.
  if (auto listed = blocklist.ListedAmong(candidates, Now()); listed && !listed->empty()) {
    drop(*listed);
    if (candidates.empty()) return 0;
  }

  int64_t window = std::clamp<int64_t>(cfg.WindowSec, 0, kMaxWindowSec);
  std::optional<std::string> action;
  if (cfg.OnlyBlock) action = "block";
  auto counts = logs.CountBySource(candidates, Now() - std::chrono::seconds(window), action, exempt.clients)
                    .value_or(std::unordered_map<std::string, int64_t>{});

  size_t added = 0;
  for (const auto& ip : candidates) {
    auto it = counts.find(ip);
    if ((it == counts.end() ? 0 : it->second) < cfg.Threshold) continue;
    models::BlockedIP entry;
    entry.IP = ip;
    entry.Reason = std::string(kAutoBlockReason);
    entry.AutoBlock = true;
    entry.CreatedBy = AutoBlockedBy(cfg);
    Time now = Now();
    if (cfg.BlockMin > 0) entry.ExpireAt = now + std::chrono::minutes(std::min(cfg.BlockMin, kMaxBlockMin));
    entry.CreatedAt = now;
    if (blocklist.Add(entry)) ++added;
  }
  return added;
}

void SightingQueue::Push(std::span<const models::AccessLog> batch) {
  std::unique_lock lock(mu_);
  for (const auto& rec : batch) {
    if (!common::IsIPv4(rec.SourceIP)) continue;
    bool block = rec.Action == "block";
    // Another batch may queue the address while this one waits for room.
    auto waiting = index_.end();
    room_.wait(lock, [&] {
      waiting = index_.find(rec.SourceIP);
      return closed_ || waiting != index_.end() || order_.size() < capacity_;
    });
    if (closed_) return;
    if (waiting != index_.end()) {
      waiting->second->block = waiting->second->block || block;
      continue;
    }
    auto& entry = order_.emplace_back(Sighting{rec.SourceIP, block});
    index_.emplace(entry.ip, std::prev(order_.end()));
    ready_.notify_one();
  }
}

std::vector<Sighting> SightingQueue::Take(size_t max) {
  std::vector<Sighting> out;
  {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !order_.empty(); });
    if (closed_) return out;
    while (!order_.empty() && out.size() < max) {
      index_.erase(order_.front().ip);
      out.push_back(std::move(order_.front()));
      order_.pop_front();
    }
  }
  room_.notify_all();
  return out;
}

void SightingQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

size_t SightingQueue::Size() {
  std::lock_guard lock(mu_);
  return order_.size();
}

AutoBlocker::AutoBlocker(std::shared_ptr<store::BlockListStore> blocklist,
                         std::shared_ptr<store::AllowListStore> allowlist, std::shared_ptr<store::AccessLogStore> logs,
                         std::shared_ptr<store::AgentStore> agents)
    : blocklist_(std::move(blocklist)), allowlist_(std::move(allowlist)), logs_(std::move(logs)), agents_(std::move(agents)) {
  worker_ = std::thread([this] { run(); });
}

AutoBlocker::~AutoBlocker() {
  queue_.Close();
  if (worker_.joinable()) worker_.join();
}

void AutoBlocker::Submit(std::span<const models::AccessLog> batch) { queue_.Push(batch); }

void AutoBlocker::run() {
  for (;;) {
    std::vector<Sighting> group = queue_.Take(kGroup);
    if (group.empty()) return;
    CheckAutoBlock(*blocklist_, *allowlist_, *logs_, group, CurrentExemptions(*agents_));
  }
}

}  // namespace qor::services
