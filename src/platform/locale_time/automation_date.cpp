#include "platform/locale_time/automation_date.h"

#include <cmath>

#include "platform/base/automation_day.h"
#include "platform/base/civil_date.h"

namespace kelvaro::platform {

std::int32_t VariantTimeToSystemTime(double variantTime, SYSTEMTIME* out) {
  // A value that far out names no day even after rounding; turned away here, its day is never
  // cast to an integer it does not fit.
  if (out == nullptr || !std::isfinite(variantTime) ||
      std::fabs(variantTime) > static_cast<double>(kLastAutomationDay + 2)) {
    return 0;
  }
  const AutomationDayParts parts = SplitAutomationDate(variantTime);
  auto day = static_cast<std::int64_t>(parts.day);
  std::int64_t ms = std::llround(parts.fraction * static_cast<double>(kMillisecondsPerDay));
  // The fraction always counts forward from the day's midnight, also for negative days, so a
  // rounding up to a whole day moves to the next calendar day either way.
  if (ms >= kMillisecondsPerDay) {
    ms -= kMillisecondsPerDay;
    ++day;
  }
  if (day < kFirstAutomationDay || day > kLastAutomationDay) {
    return 0;
  }
  const std::int64_t unixDay = day - kAutomationDayOfUnixEpoch;
  const CivilDate date = CivilFromDays(unixDay);
  SYSTEMTIME r;
  r.wYear = static_cast<std::uint16_t>(date.year);
  r.wMonth = static_cast<std::uint16_t>(date.month);
  r.wDayOfWeek = static_cast<std::uint16_t>(DayOfWeek(unixDay));
  r.wDay = static_cast<std::uint16_t>(date.day);
  r.wHour = static_cast<std::uint16_t>(ms / 3'600'000);
  r.wMinute = static_cast<std::uint16_t>(ms / 60'000 % 60);
  r.wSecond = static_cast<std::uint16_t>(ms / 1000 % 60);
  r.wMilliseconds = static_cast<std::uint16_t>(ms % 1000);
  *out = r;
  return 1;
}

std::int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* out) {
  if (time == nullptr || out == nullptr || !DateFieldsValid(*time) || !TimeFieldsValid(*time)) {
    return 0;
  }
  const std::int64_t day =
      DaysFromCivil(time->wYear, time->wMonth, time->wDay) + kAutomationDayOfUnixEpoch;
  const std::int64_t ms = time->wHour * 3'600'000LL + time->wMinute * 60'000LL +
                          time->wSecond * 1000LL + time->wMilliseconds;
  *out = JoinAutomationDate(static_cast<double>(day),
                            static_cast<double>(ms) / static_cast<double>(kMillisecondsPerDay));
  return 1;
}

}  // namespace kelvaro::platform
