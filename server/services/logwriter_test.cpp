// The log writer's group commit: every batch is written exactly once and
// gets its own outcome, with no more groups written at once than the store
// takes.

#include "server/services/logwriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
class Recorder : public store::AccessLogStore {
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

// Holds its first Append until released, and records the size of every
// group it is handed.
class Gate final : public Recorder {
 public:
  Gate() : Recorder(1) {}
  Result<void> Append(std::span<std::vector<models::AccessLog>* const> batches) override {
    {
      std::unique_lock lock(mu_);
      groups_.push_back(batches.size());
      entered_.notify_all();
      open_.wait(lock, [&] { return released_; });
    }
    return Recorder::Append(batches);
  }
  void awaitFirst() {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return !groups_.empty(); });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    open_.notify_all();
  }
  std::vector<size_t> groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_, open_;
  std::vector<size_t> groups_;  // guarded by mu_
  bool released_ = false;       // guarded by mu_
};

TEST(LogWriter, SubmitReturnsAtOnceAndEverythingWaitingGoesIntoTheNextTransaction) {
  auto store = std::make_shared<Gate>();
  LogWriter writer(store);
  constexpr int kBatches = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> done;  // guarded by mu
  auto submit = [&](int64_t id) {
    writer.Submit(std::vector<models::AccessLog>(2, {.Action = "allow", .Bytes = id}),
                  [&, id](const Result<void>& r, std::vector<models::AccessLog>& rows) {
                    std::lock_guard lock(mu);
                    if (r && rows.size() == 2 && rows[0].Bytes == id) done.push_back(id);
                    cv.notify_all();
                  });
  };
  // One thread submits every batch while the first transaction is held.
  submit(0);
  store->awaitFirst();
  for (int id = 1; id < kBatches; ++id) submit(id);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(done.empty());
  }
  store->release();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done.size() == kBatches; });
  EXPECT_EQ(store->groups(), (std::vector<size_t>{1, kBatches - 1}));
  EXPECT_EQ(store->stored().size(), 2u * kBatches);
}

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
