/*
 * Checks that a place comes back only with the last copy of its hold, and that a hold may outlive
 * the limiter's owner.
 */
#include "server/services/inflight.h"

#include <gtest/gtest.h>

namespace qor::services {
namespace {

TEST(InFlight, PlacesPerKeyComeBackWithTheirHolds) {
  auto limit = std::make_shared<InFlight>(2);
  auto a1 = limit->Take("a");
  auto a2 = limit->Take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limit->Take("a")) << "a third place";
  EXPECT_TRUE(limit->Take("b")) << "another key is not held up";
  auto copy = a1;
  a1.reset();
  EXPECT_FALSE(limit->Take("a")) << "a copy still holds the place";
  copy.reset();
  auto a3 = limit->Take("a");
  EXPECT_TRUE(a3);
  // a2 and a3 count; the two refused calls for "a" left the number unchanged.
  EXPECT_EQ(limit->Held("a"), 2u);
  a2.reset();
  a3.reset();
  EXPECT_EQ(limit->Held("a"), 0u);
  // A hold outlives the limiter's other owners.
  auto held = limit->Take("c");
  limit.reset();
  held.reset();
}

}  // namespace
}  // namespace qor::services
