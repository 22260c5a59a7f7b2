// OLE automation dates to and from calendar records.
#include "platform/locale_time/automation_date.h"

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

#include "platform/base/automation_day.h"
#include "records.h"
namespace kelvaro::platform {
namespace {

// Table-driven tests convert automation dates, doubles that count days from 1899-12-30, to
// SYSTEMTIME records and back. The first two tests read doubles into records and check both the
// accepted range and the failures. The next two go record to double to record, so an error in one
// direction shows up against the other. The last feeds records with fields out of range. The
// conversions report 1 for success and 0 for failure, and a failed call must leave its output as
// it was.
TEST(VariantTimeToSystemTimeTest, Conversions) {
  struct Row {
    double value;
    SYSTEMTIME expected;
  } rows[] = {
      {.value = 0.0, .expected = Make(1899, 12, 30, 0, 0, 0, 0, 6)},
      {.value = 1.5, .expected = Make(1899, 12, 31, 12, 0, 0, 0, 0)},
      {.value = -1.0, .expected = Make(1899, 12, 29, 0, 0, 0, 0, 5)},
      // Before day 0 the fraction still counts forward from midnight.
      {.value = -1.25, .expected = Make(1899, 12, 29, 6, 0, 0, 0, 5)},
      {.value = -0.5, .expected = Make(1899, 12, 30, 12, 0, 0, 0, 6)},
      {.value = -2.75, .expected = Make(1899, 12, 28, 18, 0, 0, 0, 4)},
      {.value = 25569.0, .expected = Make(1970, 1, 1, 0, 0, 0, 0, 4)},
      {.value = 42262.0 + (12 * 3600 + 34 * 60 + 56) / double{kSecondsPerDay},
       .expected = Make(2015, 9, 15, 12, 34, 56, 0, 2)},
      {.value = 42262.0 + (12 * 3600 + 34 * 60 + 56 + 0.007) / double{kSecondsPerDay},
       .expected = Make(2015, 9, 15, 12, 34, 56, 7, 2)},
      {.value = 36585.0, .expected = Make(2000, 2, 29, 0, 0, 0, 0, 2)},
      {.value = kFirstAutomationDay, .expected = Make(100, 1, 1, 0, 0, 0, 0, 5)},
      {.value = kFirstAutomationDay - 0.5, .expected = Make(100, 1, 1, 12, 0, 0, 0, 5)},
      {.value = kLastAutomationDay, .expected = Make(9999, 12, 31, 0, 0, 0, 0, 5)},
      {.value = kLastAutomationDay + (kSecondsPerDay - 0.001) / double{kSecondsPerDay},
       .expected = Make(9999, 12, 31, 23, 59, 59, 999, 5)},
      // Rounded to the millisecond; a rounding to midnight moves on to the next day.
      {.value = 0.5 + 0.0004 / double{kSecondsPerDay},
       .expected = Make(1899, 12, 30, 12, 0, 0, 0, 6)},
      {.value = 0.5 + 0.0006 / double{kSecondsPerDay},
       .expected = Make(1899, 12, 30, 12, 0, 0, 1, 6)},
      {.value = 0.9999999999, .expected = Make(1899, 12, 31, 0, 0, 0, 0, 0)},
      {.value = -0.9999999999, .expected = Make(1899, 12, 31, 0, 0, 0, 0, 0)},
      {.value = -1.9999999999, .expected = Make(1899, 12, 30, 0, 0, 0, 0, 6)},
  };
  // Each value is traced, because many rows share a date and only the input tells which one
  // failed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    SYSTEMTIME t;
    // ASSERT rather than EXPECT: the record is worth reading only once the call has reported
    // success.
    ASSERT_EQ(VariantTimeToSystemTime(row.value, &t), 1);
    // Comparing the Show text covers all eight fields at once, the derived day of the week
    // included, and a mismatch prints both records in readable form.
    EXPECT_EQ(Show(t), Show(row.expected));
  }
}

TEST(VariantTimeToSystemTimeTest, OutOfRangeFailsAndLeavesTheRecord) {
  // The lower limit is not simply kFirstAutomationDay. Below day 0 the fraction adds time, so
  // kFirstAutomationDay - 0.5 is noon of the first day and converts in the table above; failure
  // starts a whole day lower. At the top, the limit applies after rounding to the millisecond.
  const double bad[] = {kFirstAutomationDay - 1.0,
                        kFirstAutomationDay - 1.5,  // 0099-12-31 12:00
                        kLastAutomationDay + 1.0,
                        kLastAutomationDay + 0.9999999999,  // rounds to 10000-01-01
                        1e300,
                        -1e300,
                        std::nan(""),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    SCOPED_TRACE(value);
    // A recognisable record is put in place first, so that even a partial write before the failure
    // is noticed.
    SYSTEMTIME t = Make(2001, 2, 3, 4, 5, 6, 7, 6);
    EXPECT_EQ(VariantTimeToSystemTime(value, &t), 0);
    EXPECT_EQ(Show(t), Show(Make(2001, 2, 3, 4, 5, 6, 7, 6)));
  }
  // The value 0.0 converts well elsewhere, so the null record alone accounts for this failure.
  EXPECT_EQ(VariantTimeToSystemTime(0.0, nullptr), 0);
}

TEST(SystemTimeToVariantTimeTest, RoundTripsToTheMillisecond) {
  const SYSTEMTIME samples[] = {
      Make(1899, 12, 30),
      Make(1899, 12, 29, 6),
      Make(1899, 12, 29, 23, 59, 59, 999),
      Make(100, 1, 1, 0, 0, 0, 1),
      Make(1970, 1, 1, 8),
      Make(2015, 9, 15, 12, 34, 56, 7),
      Make(2024, 2, 29, 23, 59, 59, 999),
      Make(9999, 12, 31, 23, 59, 59, 999),
  };
  for (const SYSTEMTIME& sample : samples) {
    SCOPED_TRACE(Show(sample));
    double value = 0;
    ASSERT_EQ(SystemTimeToVariantTime(&sample, &value), 1);
    SYSTEMTIME back;
    ASSERT_EQ(VariantTimeToSystemTime(value, &back), 1);
    // The conversion back fills in the day of the week, while the samples leave it at Make's
    // default of 0. Clearing it keeps the comparison to the date and time fields.
    back.wDayOfWeek = 0;
    EXPECT_EQ(Show(back), Show(sample));
  }
  double value = 0;
  // A round trip would also pass if both directions shared the same wrong encoding, so one value
  // is pinned. Six hours are 0.25 of a day, taken away from day -1: -1 - 0.25 = -1.25. Adding it
  // would give -0.75, which reads as 18:00 on day 0.
  const SYSTEMTIME before = Make(1899, 12, 29, 6);
  ASSERT_EQ(SystemTimeToVariantTime(&before, &value), 1);
  EXPECT_DOUBLE_EQ(value, -1.25);
}

TEST(SystemTimeToVariantTimeTest, EveryMillisecondOfADayRoundTrips) {
  for (std::int64_t day : {kFirstAutomationDay, std::int64_t{-3}, std::int64_t{0},
                           std::int64_t{42262}, kLastAutomationDay}) {
    // A step of 997 keeps the run short yet varies the millisecond field: 0, 997, 1994, 2991 give
    // .000, .997, .994, .991.
    for (int ms = 0; ms < kMillisecondsPerDay; ms += 997) {
      SYSTEMTIME t;
      const double whole = static_cast<double>(day);
      const double fraction = ms / double{kMillisecondsPerDay};
      // The fraction moves away from zero on both sides: a quarter into day -3 is -3.25, into day
      // 42262 it is 42262.25. Day 0 takes the plus branch, since 0.5 and -0.5 both read as noon
      // and the exact comparison below needs the positive form.
      const double value = day >= 0 ? whole + fraction : whole - fraction;
      ASSERT_EQ(VariantTimeToSystemTime(value, &t), 1) << day << " " << ms;
      // Folds the time fields back into milliseconds since midnight: 12:34:56.007 becomes 45296 *
      // 1000 + 7 = 45296007.
      const int got = ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
      ASSERT_EQ(got, ms) << day;
      double again = 0;
      ASSERT_EQ(SystemTimeToVariantTime(&t, &again), 1);
      // Exact equality on doubles is meant here: the way back must reproduce the very same value,
      // not just one that rounds to the same millisecond.
      ASSERT_EQ(again, value) << day << " " << ms;
    }
  }
}

TEST(SystemTimeToVariantTimeTest, InvalidFieldsFail) {
  // Each record has a single field out of range, so no other check can hide a missing one. 1900 is
  // divisible by 100 but not by 400 and has no 29 February.
  const SYSTEMTIME bad[] = {
      Make(2015, 2, 29),       Make(1900, 2, 29),          Make(2015, 4, 31),
      Make(2015, 0, 1),        Make(2015, 13, 1),          Make(2015, 1, 0),
      Make(99, 12, 31),        Make(10000, 1, 1),          Make(2015, 1, 1, 24),
      Make(2015, 1, 1, 0, 60), Make(2015, 1, 1, 0, 0, 60), Make(2015, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& t : bad) {
    SCOPED_TRACE(Show(t));
    // 123.0 is a marker that must survive the failed call.
    double value = 123.0;
    EXPECT_EQ(SystemTimeToVariantTime(&t, &value), 0);
    EXPECT_EQ(value, 123.0);
  }
  double value = 0;
  // The counterpart to 1900 above: 2000 is divisible by 400, so its 29 February is accepted.
  const SYSTEMTIME leap = Make(2000, 2, 29);
  EXPECT_EQ(SystemTimeToVariantTime(&leap, &value), 1);
}

}  // namespace
}  // namespace kelvaro::platform
