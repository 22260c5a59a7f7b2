/*
 * Checks the conversion between automation dates, whose fraction counts forward from midnight even
 * on negative days, and linear days, which increase steadily with time. A value is split into a
 * day and a fraction, joined again, and converted to and from the linear scale. Further tests
 * cover fractions that binary cannot hold exactly, and the first and last days allowed.
 */
#include "platform/base/automation_day.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/base/civil_date.h"

namespace kelvaro::platform {
namespace {

// Every value here is exact in binary, so the parts compare equal.
TEST(AutomationDayTest, SplitJoinAndLinearDays) {
  struct Case {
    const char* name;
    double value;
    double day;
    double fraction;
    double linear;  // on the straight time line
    double joined;  // what the parts join back to
  };
  // For -1.25 the whole part gives day -1 and the size of the rest gives fraction 0.25. On the
  // linear scale that is -1 + 0.25 = -0.75, but joining subtracts the fraction on a negative day:
  // -1 - 0.25 = -1.25. Adding it instead would name a different time.
  const Case cases[] = {
      {.name = "day 0 midnight", .value = 0.0, .day = 0, .fraction = 0, .linear = 0, .joined = 0},
      {.name = "day 0 06:00",
       .value = 0.25,
       .day = 0,
       .fraction = 0.25,
       .linear = 0.25,
       .joined = 0.25},
      // The whole part of -0.25 is day 0 as well, so it names 1899-12-30 06:00 like 0.25 and
      // joins back to that.
      {.name = "negative fraction of day 0",
       .value = -0.25,
       .day = 0,
       .fraction = 0.25,
       .linear = 0.25,
       .joined = 0.25},
      {.name = "day 1 noon", .value = 1.5, .day = 1, .fraction = 0.5, .linear = 1.5, .joined = 1.5},
      // Before day 0 the fraction still counts forward from the day's midnight.
      {.name = "day -1 06:00",
       .value = -1.25,
       .day = -1,
       .fraction = 0.25,
       .linear = -0.75,
       .joined = -1.25},
      {.name = "day -1 18:00",
       .value = -1.75,
       .day = -1,
       .fraction = 0.75,
       .linear = -0.25,
       .joined = -1.75},
      {.name = "day -2 midnight",
       .value = -2.0,
       .day = -2,
       .fraction = 0,
       .linear = -2,
       .joined = -2.0},
      {.name = "first day noon",
       .value = kFirstAutomationDay - 0.5,
       .day = kFirstAutomationDay,
       .fraction = 0.5,
       .linear = kFirstAutomationDay + 0.5,
       .joined = kFirstAutomationDay - 0.5},
      {.name = "last day 18:00",
       .value = kLastAutomationDay + 0.75,
       .day = kLastAutomationDay,
       .fraction = 0.75,
       .linear = kLastAutomationDay + 0.75,
       .joined = kLastAutomationDay + 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AutomationDayParts parts = SplitAutomationDate(c.value);
    EXPECT_EQ(parts.day, c.day);
    EXPECT_EQ(parts.fraction, c.fraction);
    // Compared with `joined` rather than `value`, because the two differ for -0.25, which comes
    // back as 0.25.
    EXPECT_EQ(JoinAutomationDate(parts.day, parts.fraction), c.joined);
    EXPECT_EQ(AutomationDateToLinearDays(c.value), c.linear);
    EXPECT_EQ(LinearDaysToAutomationDate(c.linear), c.joined);
  }
}

// A fraction that is not exact in binary still comes off without loss, on either side of day 0
// and at the far ends of the range.
TEST(AutomationDayTest, SplitLosesNothing) {
  // The list needs a single element type, so the two bounds are converted to double explicitly.
  for (const double day :
       {0.0, 1.0, -1.0, 42262.0, double{kFirstAutomationDay}, double{kLastAutomationDay}}) {
    for (const double fraction : {0.1, 1.0 / 3.0, 0.999999999}) {
      SCOPED_TRACE(testing::Message() << day << " + " << fraction);
      // Joining may round: day -1 with 0.1 gives -1.1, whose split fraction is slightly off 0.1.
      // So the test compares the rejoined value with this one, not the fraction with the one it
      // started from.
      const double value = JoinAutomationDate(day, fraction);
      const AutomationDayParts parts = SplitAutomationDate(value);
      EXPECT_EQ(parts.day, day);
      EXPECT_EQ(JoinAutomationDate(parts.day, parts.fraction), value);
      // The fraction is never negative, on negative days either, and never reaches 1, which would
      // belong to the next day.
      EXPECT_GE(parts.fraction, 0.0);
      EXPECT_LT(parts.fraction, 1.0);
    }
  }
}

TEST(AutomationDayTest, TheBoundsAreTheFirstAndLastDays) {
  EXPECT_EQ(DaysFromCivil(100, 1, 1) + kAutomationDayOfUnixEpoch, kFirstAutomationDay);
  EXPECT_EQ(DaysFromCivil(9999, 12, 31) + kAutomationDayOfUnixEpoch, kLastAutomationDay);
  // 1899-12-30 is day 0, which fixes the constant as the number of days from that date to the Unix
  // epoch, where DaysFromCivil starts counting.
  EXPECT_EQ(DaysFromCivil(1899, 12, 30) + kAutomationDayOfUnixEpoch, 0);
  EXPECT_EQ(kMillisecondsPerDay, 86'400'000);

  struct Case {
    const char* name;
    double value;
    bool within;
  };
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Times within the first day run downwards from kFirstAutomationDay, so the lower limit is that
  // day minus 1, exclusive: minus 0.999999 is within, minus 1.0 is already the day before. The
  // upper limit is the last day plus 1, also exclusive.
  const Case cases[] = {
      {.name = "day 0", .value = 0.0, .within = true},
      {.name = "first day's midnight", .value = kFirstAutomationDay, .within = true},
      {.name = "first day's last instant", .value = kFirstAutomationDay - 0.999999, .within = true},
      {.name = "the day before the first", .value = kFirstAutomationDay - 1.0, .within = false},
      {.name = "the day before the first, noon",
       .value = kFirstAutomationDay - 1.5,
       .within = false},
      {.name = "last day's midnight", .value = kLastAutomationDay, .within = true},
      {.name = "last day's last instant", .value = kLastAutomationDay + 0.999999, .within = true},
      {.name = "the day after the last", .value = kLastAutomationDay + 1.0, .within = false},
      {.name = "far out", .value = 1e300, .within = false},
      {.name = "infinity", .value = kInfinity, .within = false},
      {.name = "minus infinity", .value = -kInfinity, .within = false},
      {.name = "NaN", .value = std::nan(""), .within = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ordered comparisons with NaN are false, so a check written as "not below and not above"
    // would let it through; the NaN row guards against that.
    EXPECT_EQ(IsWithinAutomationDays(c.value), c.within);
  }
}

}  // namespace
}  // namespace kelvaro::platform
