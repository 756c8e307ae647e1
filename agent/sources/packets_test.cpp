/*
 * Feeds hand-built IPv4 packets to the decoder and fixed seconds to the limiter, so neither a
 * netlink socket nor a real clock is needed.
 */
#include "agent/sources/packets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qor::agent {
namespace {

// An IPv4 header (no options) from 198.18.0.2 followed by a port pair.
std::string packet(uint8_t proto, uint16_t dport, uint8_t ihl_words = 5) {
  // Room for the header and the four port bytes only, the least the decoder accepts.
  std::string p(ihl_words * 4 + 4, '\0');
  p[0] = static_cast<char>(0x40 | ihl_words);
  p[9] = static_cast<char>(proto);
  p[12] = static_cast<char>(198), p[13] = 18, p[14] = 0, p[15] = 2;
  p[ihl_words * 4 + 2] = static_cast<char>(dport >> 8);
  p[ihl_words * 4 + 3] = static_cast<char>(dport & 0xff);
  return p;
}

TEST(DecodeLoggedPacket, PrefixesAndHeaders) {
  auto ip = DecodeLoggedPacket("qor:ip", packet(6, 22));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source_ip, "198.18.0.2");
  EXPECT_EQ(ip->dest_port, 22);
  EXPECT_EQ(ip->protocol, "tcp");
  EXPECT_EQ(ip->action, "block");
  EXPECT_EQ(ip->rule_id, 0u);
  EXPECT_EQ(ip->rule_name, "IP封禁");

  // Six header words put the destination port at bytes 26 and 27; a decoder that assumed 20 bytes
  // would read zeros instead of 53.
  auto rule = DecodeLoggedPacket("qor:rule:12", packet(17, 53, 6));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->protocol, "udp");
  EXPECT_EQ(rule->dest_port, 53) << "ports follow the header's options";
  EXPECT_EQ(rule->action, "block");
  EXPECT_EQ(rule->rule_id, 12u);

  auto observed = DecodeLoggedPacket("qor:log:4", packet(6, 8443));
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->action, "allow");
  EXPECT_EQ(observed->rule_id, 4u);

  EXPECT_FALSE(DecodeLoggedPacket("other", packet(6, 22)));
  EXPECT_FALSE(DecodeLoggedPacket("qor:rule:x", packet(6, 22)));
  EXPECT_FALSE(DecodeLoggedPacket("qor:ip", packet(1, 0))) << "ICMP";
  // 22 bytes pass the check for a minimal header but not the one for 20 + 4 bytes with ports.
  EXPECT_FALSE(DecodeLoggedPacket("qor:ip", packet(6, 22).substr(0, 22))) << "cut short";
  std::string v6 = packet(6, 22);
  // Version 6 with an unchanged header length, so only the version check can refuse it.
  v6[0] = 0x65;
  EXPECT_FALSE(DecodeLoggedPacket("qor:ip", v6));
}

// A key is refused only within its own second: neither another key nor the next second is affected
// by it.
TEST(PerSecond, OncePerKeyAndSecond) {
  PerSecond limit;
  EXPECT_TRUE(limit.Admit("a", 1));
  EXPECT_FALSE(limit.Admit("a", 1));
  EXPECT_TRUE(limit.Admit("b", 1));
  EXPECT_TRUE(limit.Admit("a", 2));
}

}  // namespace
}  // namespace qor::agent
