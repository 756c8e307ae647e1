/*
 * Checks formatting and parsing of instants under several time zones. Each test picks its zone
 * through SetZone, which changes the environment of the whole process, and the fixture saves the
 * earlier setting before the test and puts it back afterwards. Most expectations are built from
 * the single instant kBase.
 */
#include "pkg/common/times.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace qor {
namespace {

using namespace std::chrono;

// Runs each test in a fixed zone and restores the process's zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  // localtime_r is not required to look at TZ again, so tzset makes the new zone take effect.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty text, so that TearDown can restore either.
  bool had_ = false;
  std::string old_;
};

// 2024-05-01 02:20:30 UTC
constexpr sys_seconds kBase{seconds{1714530030}};

TEST_F(ZoneTest, FormatsInLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    const char* stored;
    const char* rfc;
  } cases[] = {
      {"Asia/Shanghai", kBase + milliseconds(500), "2024-05-01 10:20:30.5+08:00",
       "2024-05-01T10:20:30.5+08:00"},
      {"Asia/Shanghai", kBase, "2024-05-01 10:20:30+08:00", "2024-05-01T10:20:30+08:00"},
      {"UTC", kBase + nanoseconds(1), "2024-05-01 02:20:30.000000001+00:00",
       "2024-05-01T02:20:30.000000001Z"},
      {"UTC", kBase + microseconds(120), "2024-05-01 02:20:30.00012+00:00",
       "2024-05-01T02:20:30.00012Z"},
      // Daylight saving time: the offset follows the instant.
      {"America/New_York", kBase, "2024-04-30 22:20:30-04:00", "2024-04-30T22:20:30-04:00"},
      {"America/New_York", sys_days{2024y / January / 15} + hours(12), "2024-01-15 07:00:00-05:00",
       "2024-01-15T07:00:00-05:00"},
      {"Asia/Kolkata", kBase, "2024-05-01 07:50:30+05:30", "2024-05-01T07:50:30+05:30"},
  };
  // Each case is checked in both directions, so its two texts must also parse back to the exact
  // instant, down to a single nanosecond.
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatStored(c.t), c.stored) << c.tz;
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc) << c.tz;
    EXPECT_EQ(ParseStored(c.stored), c.t) << c.stored;
    EXPECT_EQ(ParseRFC3339(c.rfc), c.t) << c.rfc;
  }
}

// The zone is deliberately not UTC: were a missing offset read as local time, the second check
// would be eight hours off. The tenth fraction digit in the third check is dropped, not rounded.
TEST_F(ZoneTest, ParsesTolerantForms) {
  SetZone("Asia/Shanghai");
  EXPECT_EQ(ParseStored("2024-05-01T02:20:30Z"), Time(kBase));
  EXPECT_EQ(ParseStored("2024-05-01 02:20:30"), Time(kBase));  // no offset: UTC
  EXPECT_EQ(ParseRFC3339("2024-05-01t10:20:30.1234567891+08:00"),
            kBase + nanoseconds(123456789));
  EXPECT_EQ(ParseRFC3339("2024-05-01T02:20:30z"), Time(kBase));
  EXPECT_EQ(ParseStored("2200-12-31 23:59:59.999999999+00:00"),
            Time(sys_days{2201y / January / 1}) - nanoseconds(1));
}

TEST_F(ZoneTest, RejectsMalformed) {
  SetZone("UTC");
  // The last two texts are well formed but lie outside the range of 64-bit nanoseconds; the others
  // fail on their shape or on a field value.
  for (const char* bad : {"", "2024-05-01", "2024-13-01 10:20:30+08:00",
                          "2024-02-30 10:20:30+08:00", "2024-05-01 24:00:00+08:00",
                          "2024-05-01 10:20:30.+08:00", "2024-05-01 10:20:30+0800",
                          "2024-05-01 10:20:30+08:00x", "2024/05/01 10:20:30+08:00",
                          "2024-05-01 10:20:30 +08:00",
                          "0001-01-01 00:00:00+00:00", "9999-12-31 23:59:59+00:00"}) {
    EXPECT_FALSE(ParseStored(bad).has_value()) << bad;
  }
  // RFC 3339 wants the 'T' and an explicit zone.
  EXPECT_FALSE(ParseRFC3339("2024-05-01 10:20:30Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2024-05-01T10:20:30").has_value());
}

// The order holds for texts sharing one offset. "30+08:00" sorts before "30.45+08:00" because '+'
// precedes '.', and ".45" sorts before ".5" although it has more digits.
TEST_F(ZoneTest, StoredTextOrdersLikeInstants) {
  SetZone("Asia/Shanghai");
  Time a = kBase;
  Time b = kBase + milliseconds(450);
  Time c = kBase + milliseconds(500);
  Time d = kBase + seconds(1);
  EXPECT_LT(FormatStored(a), FormatStored(b));
  EXPECT_LT(FormatStored(b), FormatStored(c));
  EXPECT_LT(FormatStored(c), FormatStored(d));
}

}  // namespace
}  // namespace qor
