// Automation dates as days: a double whose whole part is the day since 1899-12-30 and whose
// fraction is the time of that day. The one place that takes such a value apart and puts it
// together again, and that knows the days it may name (0100-01-01 to 9999-12-31).
//
// The trap: before day 0 the value is negative but its fraction still counts FORWARD from that
// day's midnight. -1.25 is 1899-12-29 06:00, not 1899-12-28 18:00; on a straight time line it
// lies at -0.75. Arithmetic on the value itself is wrong either side of day 0; split it first.
#pragma once

#include <cmath>
#include <cstdint>

namespace kelvaro::platform {

inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int64_t kMillisecondsPerDay = kSecondsPerDay * 1000;

// Day 0 of the automation date, 1899-12-30, counted from 1970-01-01: an automation day is a Unix
// day plus this.
inline constexpr std::int64_t kAutomationDayOfUnixEpoch = 25569;

// The first and the last day an automation date may name, both included.
inline constexpr std::int64_t kFirstAutomationDay = -657434;  // 0100-01-01
inline constexpr std::int64_t kLastAutomationDay = 2958465;   // 9999-12-31

// Whether `value` falls on one of those days, whatever its time: from the first day's midnight
// up to, not including, the midnight after the last day. NaN does not.
inline bool IsWithinAutomationDays(double value) {
  return value > static_cast<double>(kFirstAutomationDay - 1) &&
         value < static_cast<double>(kLastAutomationDay + 1);
}

struct AutomationDayParts {
  double day = 0;       // the whole part, toward zero: a whole number
  double fraction = 0;  // the time of that day, 0 <= fraction < 1, from its midnight forward
};

// Exact for every finite value: the whole part comes off a number of the same magnitude.
inline AutomationDayParts SplitAutomationDate(double value) {
  const double day = std::trunc(value);
  return {.day = day, .fraction = std::fabs(value - day)};
}

// The reverse of SplitAutomationDate: `day` a whole number, 0 <= fraction < 1.
inline double JoinAutomationDate(double day, double fraction) {
  return day >= 0 ? day + fraction : day - fraction;
}

// The value as days on a straight time line (-1.25 is -0.75), on which days and seconds add, and
// back.
inline double AutomationDateToLinearDays(double value) {
  const AutomationDayParts parts = SplitAutomationDate(value);
  return parts.day + parts.fraction;
}

inline double LinearDaysToAutomationDate(double days) {
  const double day = std::floor(days);
  return JoinAutomationDate(day, days - day);
}

}  // namespace kelvaro::platform
