/*
 * Checks the conversion between day counts from 1 January 1970 and calendar dates in both
 * directions, along with weekdays, leap years and the name tables. A fixed table pins known dates
 * to known counts, so an error that cancels itself out on the way there and back still shows. A
 * walk over the whole range then checks that the two conversions undo each other and that dates
 * advance one step at a time. The walk relies on DaysInMonth for the month ends, and the leap year
 * table checks its February.
 */
#include "platform/base/civil_date.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/base/automation_day.h"

namespace kelvaro::platform {
namespace {

TEST(CivilDateTest, DaysAndDatesCorrespond) {
  struct Case {
    const char* name;
    std::int64_t days;
    CivilDate date;
    // Counted from Sunday as 0, the index into kDayNames. Negative day counts must round down
    // here: for -25508, (-25508 + 4) % 7 is -3 in C++, while the expected weekday is 4.
    unsigned dayOfWeek;
  };
  const Case cases[] = {
      {.name = "Unix epoch",
       .days = 0,
       .date = {.year = 1970, .month = 1, .day = 1},
       .dayOfWeek = 4},
      {.name = "day before the epoch",
       .days = -1,
       .date = {.year = 1969, .month = 12, .day = 31},
       .dayOfWeek = 3},
      {.name = "automation day 0",
       .days = -kAutomationDayOfUnixEpoch,
       .date = {.year = 1899, .month = 12, .day = 30},
       .dayOfWeek = 6},
      {.name = "first automation day",
       .days = kFirstAutomationDay - kAutomationDayOfUnixEpoch,
       .date = {.year = 100, .month = 1, .day = 1},
       .dayOfWeek = 5},
      {.name = "last automation day",
       .days = kLastAutomationDay - kAutomationDayOfUnixEpoch,
       .date = {.year = 9999, .month = 12, .day = 31},
       .dayOfWeek = 5},
      {.name = "leap day of a leap century",
       .days = 11016,
       .date = {.year = 2000, .month = 2, .day = 29},
       .dayOfWeek = 2},
      {.name = "day after February of a common century",
       .days = -25508,
       .date = {.year = 1900, .month = 3, .day = 1},
       .dayOfWeek = 4},
      {.name = "end of February in a common year",
       .days = 20147,
       .date = {.year = 2025, .month = 2, .day = 28},
       .dayOfWeek = 5},
      {.name = "start of March in a leap year",
       .days = 19783,
       .date = {.year = 2024, .month = 3, .day = 1},
       .dayOfWeek = 5},
      {.name = "end of a year",
       .days = 16800,
       .date = {.year = 2015, .month = 12, .day = 31},
       .dayOfWeek = 4},
      {.name = "year 2038",
       .days = 24855,
       .date = {.year = 2038, .month = 1, .day = 19},
       .dayOfWeek = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CivilDate date = CivilFromDays(c.days);
    EXPECT_EQ(date.year, c.date.year);
    EXPECT_EQ(date.month, c.date.month);
    EXPECT_EQ(date.day, c.date.day);
    EXPECT_EQ(DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(DayOfWeek(c.days), c.dayOfWeek);
  }
}

// Every day of the automation date's range goes there and back, and the next day is the next
// date: no day is skipped or counted twice at a month, year or era boundary.
TEST(CivilDateTest, EveryDayOfTheRangeRoundTripsAndFollowsTheLast) {
  const std::int64_t first = DaysFromCivil(100, 1, 1);
  const std::int64_t last = DaysFromCivil(9999, 12, 31);
  // Starting one day early, on 31 December 99, gives the first day of the range a predecessor, so
  // it is checked as a step into a new year.
  CivilDate previous = CivilFromDays(first - 1);
  for (std::int64_t days = first; days <= last; ++days) {
    const CivilDate date = CivilFromDays(days);
    // ASSERT rather than EXPECT: the loop runs over about 3.6 million days, and one early error
    // could otherwise repeat on all the later ones.
    ASSERT_EQ(DaysFromCivil(date.year, date.month, date.day), days);
    // This test alone would accept 30 February after the 29th. The month step below catches that,
    // since it demands that the previous day was the last one DaysInMonth allows.
    const bool nextDay =
        date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
    const bool nextMonth = date.year == previous.year && date.month == previous.month + 1 &&
                           date.day == 1 &&
                           previous.day == DaysInMonth(previous.year, previous.month);
    const bool nextYear = date.year == previous.year + 1 && date.month == 1 && date.day == 1 &&
                          previous.month == 12 && previous.day == 31;
    ASSERT_TRUE(nextDay || nextMonth || nextYear) << days;
    previous = date;
  }
}

TEST(CivilDateTest, LeapYears) {
  struct Case {
    const char* name;
    std::int64_t year;
    bool leap;
  };
  const Case cases[] = {
      {.name = "divisible by 4", .year = 2024, .leap = true},
      {.name = "not divisible by 4", .year = 2023, .leap = false},
      {.name = "century", .year = 1900, .leap = false},
      {.name = "fourth century", .year = 2000, .leap = true},
      {.name = "first year of the range", .year = 100, .leap = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLeapYear(c.year), c.leap);
    // February is the one month whose length depends on the year, so 1900 must give 28 and 2000
    // must give 29.
    EXPECT_EQ(DaysInMonth(c.year, 2), c.leap ? 29u : 28u);
  }
}

TEST(CivilDateTest, NamesAndShortNames) {
  EXPECT_EQ(kDayNames[DayOfWeek(0)], "Thursday");
  EXPECT_EQ(ShortName(kDayNames[0]), "Sun");
  EXPECT_EQ(ShortName(kDayNames[3]), "Wed");
  // Months are numbered from 1 in CivilDate but from 0 in this table, so September, month 9, is at
  // index 8.
  EXPECT_EQ(kMonthNames[8], "September");
  EXPECT_EQ(ShortName(kMonthNames[8]), "Sep");
  EXPECT_EQ(ShortName(kMonthNames[4]), "May");
}

}  // namespace
}  // namespace kelvaro::platform
