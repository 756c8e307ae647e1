#pragma once

// Records from the kernel: packets the firewall chain logged through NFLOG
// (dropped, or observed by a "log" rule), and new TCP connections accepted
// to ports the web server does not report (conntrack events). Both read
// non-blocking netlink sockets in the current network namespace, keep IPv4
// only, and record one entry per source, port (and log prefix) per second at
// most, so a flood costs the server no more than that.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/sources/source.h"

struct nflog_handle;
struct nflog_g_handle;
struct nfct_handle;

namespace qor::agent {

// At most one record per key per second.
class PerSecond {
 public:
  bool Admit(const std::string& key, int64_t second);

 private:
  int64_t second_ = 0;
  std::unordered_map<std::string, bool> seen_;
};

// The record for one logged packet: prefix "qor:ip" (a listed source,
// "block"), "qor:rule:<id>" ("block" by that rule), "qor:log:<id>" ("allow",
// observed by that rule); payload from its IPv4 header on. nullopt for other
// prefixes and for anything but IPv4 TCP/UDP.
std::optional<AccessRecord> DecodeLoggedPacket(std::string_view prefix, std::string_view payload);

class NflogSource : public RecordSource {
 public:
  static Result<std::unique_ptr<NflogSource>> Open(int group);
  ~NflogSource() override;
  std::string Name() const override { return "nflog"; }
  int Fd() const override { return fd_; }
  Status Collect(std::vector<AccessRecord>& out) override;

 private:
  NflogSource() = default;
  friend struct Callbacks;

  nflog_handle* handle_ = nullptr;
  nflog_g_handle* group_ = nullptr;
  int fd_ = -1;
  std::vector<AccessRecord>* sink_ = nullptr;
  PerSecond limit_;
};

class ConntrackSource : public RecordSource {
 public:
  static Result<std::unique_ptr<ConntrackSource>> Open();
  ~ConntrackSource() override;
  std::string Name() const override { return "conntrack"; }
  int Fd() const override { return fd_; }
  Status Collect(std::vector<AccessRecord>& out) override;
  // Ports the web server reports itself (80, 443, the block page's web
  // ports) are left out; connections redirected to the block page become
  // "block" records of the listed source.
  void OnPolicy(const Policy& policy) override;

  // What a new connection (orig_dst_port as the visitor asked, reply_src_port
  // where it was answered) becomes; nullopt when it is not recorded.
  std::optional<AccessRecord> Classify(uint32_t src, uint32_t dst, int orig_dst_port, int reply_src_port);

 private:
  ConntrackSource() = default;
  friend struct Callbacks;
  void refreshLocalAddresses();

  nfct_handle* handle_ = nullptr;
  int fd_ = -1;
  std::vector<AccessRecord>* sink_ = nullptr;
  std::set<int> web_ports_{80, 443};
  int block_page_port_ = 0;
  std::set<uint32_t> local_;  // network byte order
  int64_t local_checked_ = 0;
  PerSecond limit_;
};

}  // namespace qor::agent
