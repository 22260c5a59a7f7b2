#include "platform/locale_time/local_clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>

namespace kelvaro::platform {
namespace {

ClockReading ReadRealTimeClock() {
  using namespace std::chrono;
  const std::int64_t ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Floor division, so that an instant before 1970 still has 0..999 milliseconds.
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return ClockReading{seconds, static_cast<std::int32_t>(rest)};
}

// What ReadSystemClock reads: the real clock unless SetClockSource put another in its place.
std::atomic<ClockSource>& Source() {
  static std::atomic<ClockSource>& source = *new std::atomic<ClockSource>(&ReadRealTimeClock);
  return source;
}

}  // namespace

ClockReading ReadSystemClock() {
  return Source().load(std::memory_order_acquire)();
}

void SetClockSource(ClockSource source) {
  Source().store(source != nullptr ? source : &ReadRealTimeClock, std::memory_order_release);
}

bool UnixTimeToLocalTime(std::int64_t unixSeconds, std::int32_t milliseconds, SYSTEMTIME* out) {
  if (out == nullptr || milliseconds < 0 || milliseconds > 999) {
    return false;
  }
  if (unixSeconds < std::numeric_limits<std::time_t>::min() ||
      unixSeconds > std::numeric_limits<std::time_t>::max()) {
    return false;
  }
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    return false;
  }
  const std::int64_t year = static_cast<std::int64_t>(local.tm_year) + 1900;
  if (year < 0 || year > 65535) {
    return false;
  }
  SYSTEMTIME r;
  r.wYear = static_cast<std::uint16_t>(year);
  r.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
  r.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
  r.wDay = static_cast<std::uint16_t>(local.tm_mday);
  r.wHour = static_cast<std::uint16_t>(local.tm_hour);
  r.wMinute = static_cast<std::uint16_t>(local.tm_min);
  // A leap second, where the zone data has them, is shown as the last ordinary second.
  r.wSecond = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  r.wMilliseconds = static_cast<std::uint16_t>(milliseconds);
  *out = r;
  return true;
}

void GetLocalTime(SYSTEMTIME* out) {
  if (out == nullptr) {
    return;
  }
  const ClockReading now = ReadSystemClock();
  // A reading the C library cannot show leaves the record as it was: there is no failure to
  // report from here.
  static_cast<void>(UnixTimeToLocalTime(now.unixSeconds, now.milliseconds, out));
}

}  // namespace kelvaro::platform
