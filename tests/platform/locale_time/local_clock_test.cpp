// The local clock. Runs with TZ=Asia/Shanghai (UTC+8 all year).
#include "platform/locale_time/local_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/locale_time/locale_time.h"  // the format functions read the clock too
#include "records.h"

namespace kelvaro::platform {
namespace {

// Checks the path from a clock reading, in Unix seconds plus milliseconds, through the conversion
// to local time, to the functions that report the current time. Live readings cannot be predicted,
// so they are bracketed between two calls of SystemSeconds; fixed instants and a pinned clock
// allow exact comparisons. The clock source is shared state that outlives a test, so whoever sets
// it must put it back. Expected local times hold only under the UTC+8 zone.
TEST(ReadSystemClockTest, SecondsAndMillisecondsComeFromOneReading) {
  for (int i = 0; i < 2000; ++i) {
    const std::time_t before = SystemSeconds();
    const ClockReading r = ReadSystemClock();
    const std::time_t after = SystemSeconds();
    // When both bracketing calls fall in the same second, the two bounds leave a single permitted
    // value.
    ASSERT_GE(r.unixSeconds, before);
    ASSERT_LE(r.unixSeconds, after);
    ASSERT_GE(r.milliseconds, 0);
    ASSERT_LE(r.milliseconds, 999);
  }
}

TEST(UnixTimeToLocalTimeTest, KnownInstantsInShanghai) {
  struct Row {
    // Milliseconds count forward from the second, even before 1970: second -1 with 999 ms is one
    // millisecond before the epoch, 07:59:59.999 local time. 1442291696 is 04:34:56 UTC, hence
    // 12:34:56 here.
    std::int64_t seconds;
    int ms;
    SYSTEMTIME expected;
  } rows[] = {
      {.seconds = 0, .ms = 0, .expected = Make(1970, 1, 1, 8, 0, 0, 0, 4)},
      {.seconds = 1442291696, .ms = 7, .expected = Make(2015, 9, 15, 12, 34, 56, 7, 2)},
      {.seconds = -1, .ms = 999, .expected = Make(1970, 1, 1, 7, 59, 59, 999, 4)},
      {.seconds = 2147483647, .ms = 0, .expected = Make(2038, 1, 19, 11, 14, 7, 0, 2)},
      {.seconds = 4102444800,
       .ms = 0,
       .expected = Make(2100, 1, 1, 8, 0, 0, 0, 5)},  // past the 32-bit range
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    SYSTEMTIME t;
    ASSERT_TRUE(UnixTimeToLocalTime(row.seconds, row.ms, &t));
    EXPECT_EQ(Show(t), Show(row.expected));
  }
  // Milliseconds outside 0 to 999 are refused, not carried into the seconds, and so is a second
  // count whose year no record can hold. One record serves all three failures and is compared once
  // at the end.
  SYSTEMTIME untouched = Make(2001, 2, 3);
  EXPECT_FALSE(UnixTimeToLocalTime(0, 1000, &untouched));
  EXPECT_FALSE(UnixTimeToLocalTime(0, -1, &untouched));
  EXPECT_FALSE(UnixTimeToLocalTime(std::numeric_limits<std::int64_t>::max(), 0, &untouched));
  EXPECT_EQ(Show(untouched), Show(Make(2001, 2, 3)));
}

TEST(GetLocalTimeTest, MatchesTheCLibrarysLocalTime) {
  const std::time_t before = SystemSeconds();
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::time_t after = SystemSeconds();
  bool matched = false;
  // GetLocalTime read the clock somewhere between the two bounds, so a match with any second in
  // that span will do. Usually that is one second, or two when the clock ticks over during the
  // call.
  for (std::time_t t = before; t <= after && !matched; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // std::tm counts years from 1900 and months from 0, hence the two offsets; its weekday starts
    // at 0 for Sunday, as the record's does.
    matched = now.wYear == tm.tm_year + 1900 && now.wMonth == tm.tm_mon + 1 &&
              now.wDay == tm.tm_mday && now.wHour == tm.tm_hour && now.wMinute == tm.tm_min &&
              now.wSecond == tm.tm_sec && now.wDayOfWeek == tm.tm_wday;
  }
  EXPECT_TRUE(matched) << Show(now);
  EXPECT_LE(now.wMilliseconds, 999);
}

// A stopped clock: with UTC+8 it stands at 2015-09-15 12:34:56.007, a Tuesday.
ClockReading PinnedClock() {
  return {1442291696, 7};
}

TEST(SetClockSourceTest, EveryClockReaderUsesTheSource) {
  SetClockSource(&PinnedClock);
  const ClockReading reading = ReadSystemClock();
  SYSTEMTIME now;
  GetLocalTime(&now);
  char date[20];
  char time[20];
  // A null record asks for the current time, which brings the format functions to the clock source
  // too.
  const std::int32_t dateLength = GetDateFormatA(0, 0, nullptr, "yyyy-MM-dd", date, 20);
  const std::int32_t timeLength = GetTimeFormatA(0, 0, nullptr, "HH:mm:ss", time, 20);
  // The source is restored before anything is checked. A failing ASSERT leaves the test at once
  // and would otherwise hand the pinned clock to the tests that follow.
  SetClockSource(nullptr);
  EXPECT_EQ(reading.unixSeconds, 1442291696);
  EXPECT_EQ(reading.milliseconds, 7);
  EXPECT_EQ(Show(now), Show(Make(2015, 9, 15, 12, 34, 56, 7, 2)));
  // Lengths include the terminating NUL: 10 + 1 for the date, 8 + 1 for the time. They are
  // asserted first because the arrays hold no text if a call failed.
  ASSERT_EQ(dateLength, 11);
  ASSERT_EQ(timeLength, 9);
  EXPECT_STREQ(date, "2015-09-15");
  EXPECT_STREQ(time, "12:34:56");
  EXPECT_GT(ReadSystemClock().unixSeconds, 1442291696);  // the system clock is back
}

}  // namespace
}  // namespace kelvaro::platform
