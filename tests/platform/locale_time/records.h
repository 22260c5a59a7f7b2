// Calendar records for the tests of this folder, made in one line and shown field by field, and
// the system clock in whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/locale_time/system_time.h"

namespace kelvaro::platform {

inline SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0,
                       int dow = 0) {
  SYSTEMTIME t;
  t.wYear = static_cast<std::uint16_t>(y);
  t.wMonth = static_cast<std::uint16_t>(mo);
  t.wDay = static_cast<std::uint16_t>(d);
  t.wHour = static_cast<std::uint16_t>(h);
  t.wMinute = static_cast<std::uint16_t>(mi);
  t.wSecond = static_cast<std::uint16_t>(s);
  t.wMilliseconds = static_cast<std::uint16_t>(ms);
  t.wDayOfWeek = static_cast<std::uint16_t>(dow);
  return t;
}

inline std::string Show(const SYSTEMTIME& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return text;
}

// The system clock in whole seconds. (std::time may read a coarser clock that lags behind by a
// few milliseconds, and so may name the second before the one the clock is in.)
inline std::time_t SystemSeconds() {
  using namespace std::chrono;
  return static_cast<std::time_t>(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

}  // namespace kelvaro::platform
