// The log writer's group commit: every batch is written exactly once and
// gets its own outcome, with no more groups written at once than the store
// takes.

#include "server/services/logwriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qor::services {
namespace {

using namespace std::chrono_literals;

// Records what the writer hands it: the concurrency it sees, and the rows of
// every successful Append (each row's Bytes names its batch). A group holding
// a batch marked to fail fails whole.
class Recorder final : public store::AccessLogStore {
 public:
  explicit Recorder(int writers) : writers_(writers) {}

  Result<void> Append(std::span<std::vector<models::AccessLog>* const> batches) override {
    int now = ++inside_;
    for (int seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(5ms);
    bool fail = false;
    for (auto* rows : batches) fail = fail || rows->front().Action == "fail";
    if (!fail) {
      std::lock_guard lock(mu_);
      for (auto* rows : batches) {
        for (auto& row : *rows) stored_.push_back(row.Bytes);
      }
    }
    --inside_;
    if (fail) return std::unexpected(Error{false, "refused"});
    return {};
  }
  int ConcurrentAppends() const override { return writers_; }

  int peak() const { return peak_; }
  std::vector<int64_t> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

  Result<void> DeleteBefore(Time) override { return unused(); }
  Result<void> DeleteAll() override { return unused(); }
  Result<std::vector<models::AccessLog>> List(const store::LogFilter&, int64_t, int64_t) override { return unused(); }
  Result<int64_t> Count(const store::LogFilter&) override { return unused(); }
  Result<std::vector<models::AccessLog>> Recent(int64_t) override { return unused(); }
  Result<store::LogTotals> Totals() override { return unused(); }
  Result<store::LogCounts> CountSince(Time) override { return unused(); }
  Result<int64_t> UniqueAddresses() override { return unused(); }
  Result<int64_t> UniqueAddressesFrom(Time) override { return unused(); }
  Result<std::vector<store::AddressCount>> TopAddressesFrom(Time, int) override { return unused(); }
  Result<std::vector<store::AddressGroup>> AddressGroupsSince(Time, int) override { return unused(); }
  Result<std::vector<store::UserAgentCount>> TopUserAgents(int) override { return unused(); }
  Result<std::vector<store::RegionCount>> TopRegions(int) override { return unused(); }
  Result<std::vector<store::HourCount>> CountByHour(Time, int) override { return unused(); }
  Result<store::AddressHistory> History(const std::string&, int64_t) override { return unused(); }
  Result<std::vector<store::CountryCount>> TopCountries(int) override { return unused(); }
  Result<std::unordered_map<std::string, int64_t>> CountBySource(const std::vector<std::string>&, Time,
                                                                 const std::optional<std::string>&,
                                                                 const std::vector<std::string>&) override {
    return unused();
  }

 private:
  static std::unexpected<Error> unused() { return std::unexpected(Error{false, "not used here"}); }

  const int writers_;
  std::atomic<int> inside_{0};
  std::atomic<int> peak_{0};
  std::mutex mu_;
  std::vector<int64_t> stored_;  // guarded by mu_
};

TEST(LogWriter, EveryBatchOnceWithItsOwnOutcomeAndNoMoreWritersThanTheStoreTakes) {
  for (int writers : {1, 2}) {
    auto store = std::make_shared<Recorder>(writers);
    LogWriter writer(store);
    constexpr int kCallers = 8, kBatches = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int b = 0; b < kBatches; ++b) {
          int64_t id = c * kBatches + b;
          // Every fifth batch is refused: its group fails, and the other
          // batches of the group are written on their own.
          bool fail = id % 5 == 0;
          std::vector<models::AccessLog> rows(3, {.Action = fail ? "fail" : "allow", .Bytes = id});
          if (writer.Store(rows).has_value() == fail) ++wrong;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong, 0) << writers;
    std::vector<int64_t> want;
    for (int64_t id = 0; id < kCallers * kBatches; ++id) {
      if (id % 5 != 0) want.insert(want.end(), 3, id);
    }
    auto got = store->stored();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << writers;
    EXPECT_EQ(store->peak(), writers);
  }
}

}  // namespace
}  // namespace qor::services
