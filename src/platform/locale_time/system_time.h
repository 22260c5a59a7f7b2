// SYSTEMTIME: the calendar record that the local clock, the automation dates and the date and
// time pictures share, and the checks of its fields.
#pragma once

#include <cstdint>

#include "platform/base/civil_date.h"

namespace kelvaro::platform {

// A calendar date and time to the millisecond. wDayOfWeek counts from Sunday = 0.
struct SYSTEMTIME {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
  friend bool operator==(const SYSTEMTIME&, const SYSTEMTIME&) = default;
};

// The fields the automation dates and the pictures take: a year of 100 to 9999, a month of 1 to
// 12 and a day that month has; an hour below 24, minutes and seconds below 60, milliseconds below
// 1000. The day of the week is never read.
inline bool DateFieldsValid(const SYSTEMTIME& t) {
  return t.wYear >= 100 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth);
}

inline bool TimeFieldsValid(const SYSTEMTIME& t) {
  return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

}  // namespace kelvaro::platform
