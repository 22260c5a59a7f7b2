#include "platform/locale_time/automation_date.h"

#include <cmath>

#include "platform/base/civil_date.h"

namespace kelvaro::platform {
namespace {

constexpr std::int64_t kOleFirstDay = -657434;  // 0100-01-01
constexpr std::int64_t kOleLastDay = 2958465;   // 9999-12-31
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

}  // namespace

std::int32_t VariantTimeToSystemTime(double variantTime, SYSTEMTIME* out) {
  if (out == nullptr || !std::isfinite(variantTime) ||
      std::fabs(variantTime) > static_cast<double>(kOleLastDay + 2)) {
    return 0;
  }
  std::int64_t day = static_cast<std::int64_t>(std::trunc(variantTime));
  // Exact: the whole part is taken off a number of the same magnitude.
  const double fraction = std::fabs(variantTime - static_cast<double>(day));
  std::int64_t ms = std::llround(fraction * static_cast<double>(kMillisecondsPerDay));
  // The fraction always counts forward from the day's midnight, also for negative days, so a
  // rounding up to a whole day moves to the next calendar day either way.
  if (ms >= kMillisecondsPerDay) {
    ms -= kMillisecondsPerDay;
    ++day;
  }
  if (day < kOleFirstDay || day > kOleLastDay) {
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
  const double fraction = static_cast<double>(ms) / static_cast<double>(kMillisecondsPerDay);
  const auto whole = static_cast<double>(day);
  *out = day >= 0 ? whole + fraction : whole - fraction;
  return 1;
}

}  // namespace kelvaro::platform
