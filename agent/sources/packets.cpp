/*
 * Turns netlink messages about logged packets and new connections into access records. Each source
 * opens its socket in Open and registers a callback that carries a pointer to the source. Collect
 * points sink_ at the caller's vector, drains the socket, and clears sink_ again; meanwhile the
 * library calls the callback, which decodes or classifies the message and appends to sink_.
 * Records pass a per-second limit on the way. The callback keeps the raw pointer, so a source must
 * stay at its heap address while its handle is open.
 */
#include "agent/sources/packets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_log/libnetfilter_log.h>
}

namespace qor::agent {

namespace {

// Steady time does not jump when the system clock is set. It serves only to compare moments within
// this process and is not a time of day.
int64_t nowSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ipText(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{network_order};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The whole text must be a number: "12" gives 12, while "", "x", "12a" and a value too large for
// 64 bits are refused.
bool parseID(std::string_view text, uint64_t& id) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The Collect loops end when a read reports that nothing is left; on a blocking socket they would
// wait there instead.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Any change of second empties the set, so it never holds more than one second's keys. emplace
// reports true only for a key that was not there yet.
bool PerSecond::Admit(const std::string& key, int64_t second) {
  if (second != second_) {
    seen_.clear();
    second_ = second;
  }
  return seen_.emplace(key, true).second;
}

std::optional<AccessRecord> DecodeLoggedPacket(std::string_view prefix, std::string_view payload) {
  AccessRecord r;
  if (prefix == "qor:ip") {
    r.action = "block";
    r.rule_name = "IP封禁";
  } else if (prefix.starts_with("qor:rule:") && parseID(prefix.substr(9), r.rule_id)) {
    r.action = "block";
  } else if (prefix.starts_with("qor:log:") && parseID(prefix.substr(8), r.rule_id)) {
    r.action = "allow";
  } else {
    return std::nullopt;
  }
  // char may be signed; going through uint8_t keeps bytes from 0x80 up from turning negative in
  // the shifts and sums below.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
  if (payload.size() < 20 || (byte(0) >> 4) != 4) return std::nullopt;
  // The low four bits count 32-bit words: a first byte of 0x46 means 6 * 4 = 24 bytes, so the
  // ports start at byte 24.
  size_t ihl = (byte(0) & 15) * 4;
  uint8_t proto = byte(9);
  if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return std::nullopt;
  // TCP and UDP both begin with the source and destination port, two bytes each, so four bytes
  // after the header are enough for either.
  if (ihl < 20 || payload.size() < ihl + 4) return std::nullopt;
  uint32_t src;
  memcpy(&src, payload.data() + 12, 4);
  r.source_ip = ipText(src);
  // The port is big-endian: bytes 0x20 and 0xFB give 0x20 * 256 + 0xFB = 8443.
  r.dest_port = byte(ihl + 2) << 8 | byte(ihl + 3);
  r.protocol = proto == IPPROTO_TCP ? "tcp" : "udp";
  return r;
}

// Static functions that the C libraries can call, gathered in one struct so that both sources can
// name it as a friend and let it reach sink_ and limit_.
struct Callbacks {
  static int packet(nflog_g_handle*, nfgenmsg*, nflog_data* nfa, void* data) {
    auto* self = static_cast<NflogSource*>(data);
    char* payload = nullptr;
    int len = nflog_get_payload(nfa, &payload);
    const char* prefix = nflog_get_prefix(nfa);
    if (len <= 0 || !prefix || !self->sink_) return 0;
    auto r = DecodeLoggedPacket(prefix, std::string_view(payload, static_cast<size_t>(len)));
    if (!r) return 0;
    // The prefix is part of the key, so one source hitting one port under two rules in the same
    // second yields a record for each rule.
    std::string key = r->source_ip + ' ' + std::to_string(r->dest_port) + ' ' + prefix;
    if (self->limit_.Admit(key, nowSecond())) self->sink_->push_back(std::move(*r));
    return 0;
  }

  static int connection(nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
    auto* self = static_cast<ConntrackSource*>(data);
    if (!self->sink_ || nfct_get_attr_u8(ct, ATTR_L3PROTO) != AF_INET ||
        nfct_get_attr_u8(ct, ATTR_L4PROTO) != IPPROTO_TCP)
      return NFCT_CB_CONTINUE;
    // Addresses stay in network byte order, as local_ holds them; only the ports are converted.
    // The reply's source port differs from the original destination port when the connection was
    // redirected.
    auto r = self->Classify(nfct_get_attr_u32(ct, ATTR_IPV4_SRC), nfct_get_attr_u32(ct, ATTR_IPV4_DST),
                            ntohs(nfct_get_attr_u16(ct, ATTR_PORT_DST)),
                            ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC)));
    if (r) self->sink_->push_back(std::move(*r));
    return NFCT_CB_CONTINUE;
  }
};

// Each early return destroys the source, and its destructor releases whatever was opened up to
// then.
Result<std::unique_ptr<NflogSource>> NflogSource::Open(int group) {
  std::unique_ptr<NflogSource> s(new NflogSource());
  s->handle_ = nflog_open();
  if (!s->handle_) return Fail(std::string("无法打开 NFLOG: ") + strerror(errno));
  nflog_unbind_pf(s->handle_, AF_INET);
  if (nflog_bind_pf(s->handle_, AF_INET) < 0) return Fail(std::string("无法绑定 NFLOG: ") + strerror(errno));
  s->group_ = nflog_bind_group(s->handle_, static_cast<uint16_t>(group));
  if (!s->group_)
    return Fail("无法绑定 NFLOG 组 " + std::to_string(group) + ": " + strerror(errno));
  // The IP header and the ports are all a record needs.
  if (nflog_set_mode(s->group_, NFULNL_COPY_PACKET, 128) < 0)
    return Fail(std::string("无法设置 NFLOG 复制模式: ") + strerror(errno));
  nflog_callback_register(s->group_, &Callbacks::packet, s.get());
  s->fd_ = nflog_fd(s->handle_);
  setNonBlocking(s->fd_);
  // Asks for 1 MiB so that bursts between two Collect calls fit. The result is not checked, as a
  // smaller buffer still works.
  int size = 1 << 20;
  setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return s;
}

// The group belongs to the handle, so it goes first. Either may be null when Open failed halfway.
NflogSource::~NflogSource() {
  if (group_) nflog_unbind_group(group_);
  if (handle_) nflog_close(handle_);
}

Status NflogSource::Collect(std::vector<AccessRecord>& out) {
  sink_ = &out;
  alignas(8) char buf[1 << 16];
  while (true) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: the kernel dropped messages while we were away; the rest
    // still comes.
    if (n < 0 && errno == ENOBUFS) continue;
    // A drained socket ends here with EAGAIN, the normal way out of the loop.
    if (n <= 0) break;
    nflog_handle_packet(handle_, buf, static_cast<int>(n));
  }
  sink_ = nullptr;
  return {};
}

Result<std::unique_ptr<ConntrackSource>> ConntrackSource::Open() {
  std::unique_ptr<ConntrackSource> s(new ConntrackSource());
  s->handle_ = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_NEW);
  if (!s->handle_) return Fail(std::string("无法打开 conntrack 事件: ") + strerror(errno));
  nfct_callback_register(s->handle_, NFCT_T_NEW, &Callbacks::connection, s.get());
  s->fd_ = nfct_fd(s->handle_);
  setNonBlocking(s->fd_);
  int size = 1 << 20;
  setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return s;
}

ConntrackSource::~ConntrackSource() {
  if (handle_) nfct_close(handle_);
}

Status ConntrackSource::Collect(std::vector<AccessRecord>& out) {
  sink_ = &out;
  // Returns when the socket has nothing more (EAGAIN on the non-blocking fd).
  for (int i = 0; i < 64; ++i) {
    // After 64 rounds Collect returns even if events keep coming; those not read yet wait in the
    // socket for the next call.
    if (nfct_catch(handle_) >= 0) continue;
    if (errno == ENOBUFS || errno == EINTR) continue;
    break;
  }
  sink_ = nullptr;
  return {};
}

// The set is rebuilt from the two fixed ports, so web ports of an earlier policy drop out. Port 0
// means that no block page is in use.
void ConntrackSource::OnPolicy(const Policy& policy) {
  web_ports_ = {80, 443};
  web_ports_.insert(policy.block_page.web_ports.begin(), policy.block_page.web_ports.end());
  block_page_port_ = policy.block_page.enabled ? policy.block_page.listen_port : 0;
}

// The address list is kept for 30 seconds, so a newly added address may go unnoticed that long.
// The time is noted before the query: if getifaddrs fails, the old set stays and the next try
// comes 30 seconds later.
void ConntrackSource::refreshLocalAddresses() {
  int64_t now = nowSecond();
  if (local_checked_ != 0 && now - local_checked_ < 30) return;
  local_checked_ = now;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  local_.clear();
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      local_.insert(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);
}

std::optional<AccessRecord> ConntrackSource::Classify(uint32_t src, uint32_t dst, int orig_dst_port,
                                                      int reply_src_port) {
  // Loopback traffic is the host talking to itself (the agent to a local
  // server among it), not a visitor.
  if ((ntohl(src) >> 24) == 127) return std::nullopt;
  refreshLocalAddresses();
  // Leaves out connections the host opens to others and those it merely forwards, since their
  // destination is not one of its own addresses.
  if (!local_.contains(dst)) return std::nullopt;
  AccessRecord r;
  r.source_ip = ipText(src);
  r.dest_port = orig_dst_port;
  r.protocol = "tcp";
  // With the block page on port 8081, a visit to port 80 answered from 8081 was redirected and
  // becomes "block". This test must come before the web port test, which would drop the same
  // connection as port 80.
  if (block_page_port_ != 0 && reply_src_port == block_page_port_ && orig_dst_port != block_page_port_) {
    // A listed source sent to the block page instead of the web port.
    r.action = "block";
    r.rule_name = "IP封禁";
  } else if (web_ports_.contains(orig_dst_port) || orig_dst_port == block_page_port_) {
    return std::nullopt;
  } else {
    r.action = "allow";
  }
  // The limit comes last, so connections left out above do not take up a key.
  if (!limit_.Admit(r.source_ip + ' ' + std::to_string(orig_dst_port), nowSecond())) return std::nullopt;
  return r;
}

}  // namespace qor::agent
