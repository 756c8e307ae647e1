/*
 * Checks the strict dotted reader, then the network reader built over it, then containment between
 * parsed networks. The containment cases dereference parse results without checking them, so they
 * depend on the reader accepting those literals.
 */
#include "pkg/common/ipnet.h"

#include <gtest/gtest.h>

namespace qor::common {
namespace {

// The strict form access-log lines carry: nothing but the four fields.
TEST(IPv4Net, DottedAddressesOnly) {
  EXPECT_EQ(ParseDottedIPv4("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(ParseDottedIPv4("255.255.255.255"), 0xffffffffu);
  // The address 0 is a valid result and must stay distinct from nullopt.
  EXPECT_EQ(ParseDottedIPv4("0.0.0.0"), 0u);
  // In "1.2.3.1000" the last field stops after three digits with the value 100, and the left-over
  // "0" causes the refusal.
  for (std::string_view bad : {"", " 1.2.3.4", "1.2.3.4 ", "::ffff:1.2.3.4", "01.2.3.4", "1.2.3.256", "1.2.3",
                               "1.2.3.4.", "1.2.3.4/8", "1.2.3.4-", "1.2.3.1000"})
    EXPECT_EQ(ParseDottedIPv4(bad), std::nullopt) << bad;
}

TEST(IPv4Net, ReadsAddressesAndNetworks) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t base;
    int prefix;
  } cases[] = {
      {"1.2.3.4", true, 0x01020304, 32},
      {" 1.2.3.4 ", true, 0x01020304, 32},
      {"::ffff:1.2.3.4", true, 0x01020304, 32},
      {"10.1.2.3/8", true, 0x0a000000, 8},
      {"0.0.0.0/0", true, 0, 0},
      {"1.2.3.4/32", true, 0x01020304, 32},
      {"1.2.3.4/33", false, 0, 0},
      {"1.2.3.4/", false, 0, 0},
      {"1.2.3/24", false, 0, 0},
      {"::ffff:1.2.3.4/120", false, 0, 0},
      {"10.0.0.0/+8", false, 0, 0},
      {"2001:db8::1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto n = ParseIPv4Net(c.text);
    // ASSERT ends the test on a mismatch, so the dereferences below never touch an empty optional.
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(n->base, c.base) << c.text;
    EXPECT_EQ(n->prefix, c.prefix) << c.text;
  }
}

TEST(IPv4Net, ContainsAddressesAndSmallerNetworks) {
  auto net = *ParseIPv4Net("10.0.0.0/8");
  EXPECT_TRUE(net.Contains(*ParseIPv4Net("10.200.1.1")));
  EXPECT_TRUE(net.Contains(*ParseIPv4Net("10.1.0.0/16")));
  EXPECT_TRUE(net.Contains(net));
  EXPECT_FALSE(net.Contains(*ParseIPv4Net("11.0.0.1")));
  EXPECT_FALSE(net.Contains(*ParseIPv4Net("0.0.0.0/0")));
  EXPECT_FALSE(ParseIPv4Net("10.0.0.1")->Contains(net));
  // Prefix 0 takes the special case in Mask, since shifting a 32-bit value by 32 is undefined.
  EXPECT_TRUE(ParseIPv4Net("0.0.0.0/0")->Contains(*ParseIPv4Net("192.0.2.1")));
}

}  // namespace
}  // namespace qor::common
