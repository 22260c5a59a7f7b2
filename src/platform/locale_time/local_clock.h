// The local clock: the system's real-time clock (or a test's own in its place), and the local
// calendar time of an instant.
//
// Time zones come from the C library (the TZ variable or the system zone). Every function is safe
// to call from several threads at once, as long as nobody changes TZ meanwhile.
#pragma once

#include <cstdint>

#include "platform/locale_time/system_time.h"

namespace kelvaro::platform {

// One reading of the system's real-time clock: whole seconds since 1970-01-01 00:00:00 UTC
// (rounded down, also before 1970) and the milliseconds into that second (0 to 999). Both come
// from the same reading, so they never straddle a second boundary.
struct ClockReading {
  std::int64_t unixSeconds = 0;
  std::int32_t milliseconds = 0;
};

ClockReading ReadSystemClock();

// The clock that ReadSystemClock, GetLocalTime and a null record of the format functions read:
// the system's real-time clock unless a test puts its own in place. nullptr puts the system clock
// back. Swap it only while no other thread reads the clock.
using ClockSource = ClockReading (*)();
void SetClockSource(ClockSource source);

// The local calendar time of an instant. False when the C library cannot represent it; the
// record is then left as it was. Milliseconds outside 0..999 are refused the same way.
[[nodiscard]] bool UnixTimeToLocalTime(std::int64_t unixSeconds, std::int32_t milliseconds,
                                       SYSTEMTIME* out);

// The current local time, from one clock reading.
void GetLocalTime(SYSTEMTIME* out);

}  // namespace kelvaro::platform
