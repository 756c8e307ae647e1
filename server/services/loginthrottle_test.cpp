/*
 * Drives the throttle with times computed from one start instant, so a minute passes without
 * sleeping, and checks the failure count, the window's end and the bound on addresses.
 */
#include "server/services/loginthrottle.h"

#include <gtest/gtest.h>

namespace qor::services {
namespace {

using namespace std::chrono_literals;

TEST(LoginThrottle, TenFailuresRefuseForTheRestOfTheMinute) {
  LoginThrottle t;
  auto start = LoginThrottle::Clock::now();
  for (int i = 0; i < 9; ++i) t.Failed("1.1.1.1", start + std::chrono::seconds(i));
  EXPECT_FALSE(t.Refused("1.1.1.1", start + 10s)) << "nine failures";
  t.Failed("1.1.1.1", start + 10s);
  EXPECT_TRUE(t.Refused("1.1.1.1", start + 10s));
  EXPECT_TRUE(t.Refused("1.1.1.1", start + 59s));
  EXPECT_FALSE(t.Refused("2.2.2.2", start + 10s)) << "per address";
  EXPECT_FALSE(t.Refused("1.1.1.1", start + 60s)) << "the window began at the first failure";
  t.Failed("1.1.1.1", start + 60s);
  EXPECT_FALSE(t.Refused("1.1.1.1", start + 61s)) << "a new window counts from one";

  // Failures spread over more than a minute never add up to ten.
  for (int i = 0; i < 20; ++i) t.Failed("3.3.3.3", start + std::chrono::seconds(i * 7));
  // Failures come every 7 s, so windows start at 0, 63 and 126 s; the first two reach nine
  // failures each and the last holds two.
  EXPECT_FALSE(t.Refused("3.3.3.3", start + 140s));

  // A success ends the window.
  for (int i = 0; i < 9; ++i) t.Failed("4.4.4.4", start);
  t.Succeeded("4.4.4.4");
  t.Failed("4.4.4.4", start);
  // Without the erase, this failure would have been the tenth in the same window.
  EXPECT_FALSE(t.Refused("4.4.4.4", start));
}

TEST(LoginThrottle, BoundedAddresses) {
  LoginThrottle t;
  auto start = LoginThrottle::Clock::now();
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses; ++i) t.Failed("a" + std::to_string(i), start);
  for (int i = 0; i < 10; ++i) t.Failed("late", start);
  EXPECT_FALSE(t.Refused("late", start)) << "no room while every window runs";
  // The first of these calls finds the map full, sweeps out every window begun at start, and
  // counts as one; the tenth reaches the limit.
  for (int i = 0; i < 10; ++i) t.Failed("late", start + 60s);
  EXPECT_TRUE(t.Refused("late", start + 60s)) << "ended windows make room";
}

}  // namespace
}  // namespace qor::services
