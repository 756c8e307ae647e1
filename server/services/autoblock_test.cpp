// The queue of addresses awaiting the automatic-blocking check: one entry
// per address with its flags merged, oldest first, and a bound that holds
// producers up instead of dropping addresses.

#include "server/services/autoblock.h"

#include <future>

#include <gtest/gtest.h>

namespace qor::services {
namespace {

using namespace std::chrono_literals;

std::vector<models::AccessLog> Batch(std::initializer_list<std::pair<const char*, const char*>> records) {
  std::vector<models::AccessLog> out;
  for (const auto& [ip, action] : records) out.push_back({.SourceIP = ip, .Action = action});
  return out;
}

std::vector<std::pair<std::string, bool>> Flat(const std::vector<Sighting>& group) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& s : group) out.emplace_back(s.ip, s.block);
  return out;
}

TEST(SightingQueue, OneEntryPerAddressWithItsFlagsMerged) {
  SightingQueue q(100);
  q.Push(Batch({{"10.0.0.1", "allow"}, {"2001:db8::1", "block"}, {"", "block"}, {"10.0.0.2", "block"},
                {"10.0.0.1", "allow"}}));
  // A later batch: an address already waiting keeps its place; "block" seen
  // in any batch sticks.
  q.Push(Batch({{"10.0.0.3", "allow"}, {"10.0.0.1", "block"}, {"10.0.0.2", "allow"}}));
  EXPECT_EQ(q.Size(), 3u);
  std::vector<std::pair<std::string, bool>> want = {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.3", false}};
  EXPECT_EQ(Flat(q.Take(2)), std::vector(want.begin(), want.begin() + 2));
  // Taken addresses queue afresh when named again.
  q.Push(Batch({{"10.0.0.1", "allow"}}));
  EXPECT_EQ(Flat(q.Take(10)), (std::vector<std::pair<std::string, bool>>{{"10.0.0.3", false}, {"10.0.0.1", false}}));
}

TEST(SightingQueue, FullQueueHoldsTheProducerUntilThereIsRoom) {
  SightingQueue q(2);
  q.Push(Batch({{"10.0.0.1", "block"}, {"10.0.0.2", "allow"}}));
  auto blocked = std::async(std::launch::async, [&] { q.Push(Batch({{"10.0.0.2", "block"}, {"10.0.0.3", "block"}})); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "a new address waits for room";
  // An address already waiting merges without waiting.
  auto merged = std::async(std::launch::async, [&] { q.Push(Batch({{"10.0.0.1", "allow"}})); });
  EXPECT_EQ(merged.wait_for(2s), std::future_status::ready);

  EXPECT_EQ(Flat(q.Take(1)), (std::vector<std::pair<std::string, bool>>{{"10.0.0.1", true}}));
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(Flat(q.Take(10)), (std::vector<std::pair<std::string, bool>>{{"10.0.0.2", true}, {"10.0.0.3", true}}));

  // Closing releases a waiting producer and the consumer.
  q.Push(Batch({{"10.0.0.4", "block"}, {"10.0.0.5", "block"}}));
  auto held = std::async(std::launch::async, [&] { q.Push(Batch({{"10.0.0.6", "block"}})); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  q.Close();
  EXPECT_EQ(held.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(q.Take(10).empty());
}

}  // namespace
}  // namespace qor::services
