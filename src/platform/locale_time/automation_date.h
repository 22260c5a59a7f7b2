// OLE automation dates: the calendar record to and from the day count a VARIANT date holds.
#pragma once

#include <cstdint>

#include "platform/locale_time/system_time.h"

namespace kelvaro::platform {

// Days since 1899-12-30 00:00, the fraction being the time of day. Before that day the value is
// negative but the fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.

// Converts to a calendar record, rounded to the nearest millisecond (a rounding that reaches
// midnight moves to the next day). Returns 1 for 0100-01-01 00:00:00.000 up to
// 9999-12-31 23:59:59.999 and 0 otherwise (NaN and infinities among them), leaving `out` as it
// was.
[[nodiscard]] std::int32_t VariantTimeToSystemTime(double variantTime, SYSTEMTIME* out);

// The reverse; wDayOfWeek is ignored. Returns 0 for a record outside that range or with a field
// out of its range (month 1-12, a day the month has, hour < 24, minute and second < 60,
// milliseconds < 1000), leaving `out` as it was.
[[nodiscard]] std::int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* out);

}  // namespace kelvaro::platform
