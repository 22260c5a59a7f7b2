#include "platform/locale_time/locale_time.h"

#include <langinfo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/civil_date.h"

namespace kelvaro::platform {
namespace {

constexpr std::int64_t kOleFirstDay = -657434;  // 0100-01-01
constexpr std::int64_t kOleLastDay = 2958465;   // 9999-12-31
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

bool DateFieldsValid(const SYSTEMTIME& t) {
  return t.wYear >= 100 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth);
}

bool TimeFieldsValid(const SYSTEMTIME& t) {
  return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

bool KnownLocale(std::uint32_t locale) {
  return locale == LOCALE_NEUTRAL || locale == LOCALE_INVARIANT || locale == LOCALE_USER_DEFAULT ||
         locale == LOCALE_SYSTEM_DEFAULT;
}

// Whether a strftime format writes the hour on a 12-hour clock.
bool UsesTwelveHourClock(const char* format) {
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      continue;
    }
    ++p;
    while (*p != '\0' && std::strchr("_-0^#", *p) != nullptr) {
      ++p;
    }
    while (*p >= '0' && *p <= '9') {
      ++p;
    }
    if (*p == 'E' || *p == 'O') {
      ++p;
    }
    if (*p == '\0') {
      break;
    }
    if (*p == 'I' || *p == 'l' || *p == 'r') {
      return true;
    }
  }
  return false;
}

// Copies a result with its terminator into the caller's buffer by the platform's size rules.
std::int32_t CopyOut(const std::string& value, char* buffer, std::int32_t size) {
  const auto needed = static_cast<std::int32_t>(value.size() + 1);
  if (size == 0) {
    return needed;
  }
  if (size < needed || buffer == nullptr) {
    return 0;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return needed;
}

void AppendNumber(std::string& out, unsigned value, int minDigits) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < minDigits) {
    out.append(static_cast<std::size_t>(minDigits) - digits.size(), '0');
  }
  out += digits;
}

enum class Picture { Date, Time };

// Renders one picture; the fields it reads have been checked already.
std::string Render(const SYSTEMTIME& t, const char* picture, Picture kind, bool force24Hour) {
  std::string out;
  const char* p = picture;
  while (*p != '\0') {
    const char c = *p;
    // Pictures are in the ANSI code page (936): a byte of 0x80 or above starts a two-byte
    // character, whose second byte may look like a picture letter and must not be read as one.
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += *p++;
      if (*p != '\0') {
        out += *p++;
      }
      continue;
    }
    if (c == '\'') {
      ++p;
      // Literal text up to the closing apostrophe; '' stands for one apostrophe anywhere.
      if (*p == '\'') {
        out += '\'';
        ++p;
        continue;
      }
      while (*p != '\0') {
        if (*p == '\'') {
          if (p[1] == '\'') {
            out += '\'';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        if (static_cast<unsigned char>(*p) >= 0x80 && p[1] != '\0') {
          out += *p++;
        }
        out += *p++;
      }
      continue;
    }
    int run = 1;
    while (p[run] == c) {
      ++run;
    }
    const bool dateLetter = c == 'd' || c == 'M' || c == 'y';
    const bool timeLetter = c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't';
    if (kind == Picture::Date && dateLetter) {
      if (c == 'd') {
        if (run <= 2) {
          AppendNumber(out, t.wDay, run);
        } else {
          const std::int64_t day = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
          const std::string_view name = kDayNames[DayOfWeek(day)];
          out += run == 3 ? ShortName(name) : name;
        }
      } else if (c == 'M') {
        if (run <= 2) {
          AppendNumber(out, t.wMonth, run);
        } else {
          const std::string_view name = kMonthNames[t.wMonth - 1];
          out += run == 3 ? ShortName(name) : name;
        }
      } else if (run <= 2) {
        AppendNumber(out, t.wYear % 100u, run);
      } else {
        AppendNumber(out, t.wYear, 4);
      }
    } else if (kind == Picture::Time && timeLetter) {
      const int digits = run >= 2 ? 2 : 1;
      switch (c) {
        case 'h': {
          unsigned hour = t.wHour;
          if (!force24Hour) {
            hour %= 12;
            if (hour == 0) {
              hour = 12;
            }
          }
          AppendNumber(out, hour, digits);
          break;
        }
        case 'H':
          AppendNumber(out, t.wHour, digits);
          break;
        case 'm':
          AppendNumber(out, t.wMinute, digits);
          break;
        case 's':
          AppendNumber(out, t.wSecond, digits);
          break;
        default:  // 't'
          out += t.wHour < 12 ? (run >= 2 ? "AM" : "A") : (run >= 2 ? "PM" : "P");
          break;
      }
    } else {
      out.append(static_cast<std::size_t>(run), c);
    }
    p += run;
  }
  return out;
}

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

std::atomic<ClockSource> clockSource{&ReadRealTimeClock};

}  // namespace

ClockReading ReadSystemClock() {
  return clockSource.load(std::memory_order_acquire)();
}

void SetClockSource(ClockSource source) {
  clockSource.store(source != nullptr ? source : &ReadRealTimeClock, std::memory_order_release);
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
  UnixTimeToLocalTime(now.unixSeconds, now.milliseconds, out);
}

std::int32_t GetLocaleInfoA(std::uint32_t locale, std::uint32_t item, char* buffer,
                            std::int32_t size) {
  if (!KnownLocale(locale) || item != LOCALE_ITIME || size < 0) {
    return 0;
  }
  // nl_langinfo reads the calling thread's locale (the global one unless uselocale changed it).
  const char* format = nl_langinfo(T_FMT);
  const bool twelveHour = format != nullptr && UsesTwelveHourClock(format);
  return CopyOut(twelveHour ? "0" : "1", buffer, size);
}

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

std::int32_t GetDateFormatA(std::uint32_t locale, std::uint32_t flags, const SYSTEMTIME* date,
                            const char* picture, char* buffer, std::int32_t size) {
  if (!KnownLocale(locale) || flags != 0 || picture == nullptr || size < 0) {
    return 0;
  }
  SYSTEMTIME t;
  if (date != nullptr) {
    t = *date;
  } else {
    GetLocalTime(&t);
  }
  if (!DateFieldsValid(t)) {
    return 0;
  }
  return CopyOut(Render(t, picture, Picture::Date, false), buffer, size);
}

std::int32_t GetTimeFormatA(std::uint32_t locale, std::uint32_t flags, const SYSTEMTIME* time,
                            const char* picture, char* buffer, std::int32_t size) {
  if (!KnownLocale(locale) || (flags & ~TIME_FORCE24HOURFORMAT) != 0 || picture == nullptr ||
      size < 0) {
    return 0;
  }
  SYSTEMTIME t;
  if (time != nullptr) {
    t = *time;
  } else {
    GetLocalTime(&t);
  }
  if (!TimeFieldsValid(t)) {
    return 0;
  }
  const bool force24Hour = (flags & TIME_FORCE24HOURFORMAT) != 0;
  return CopyOut(Render(t, picture, Picture::Time, force24Hour), buffer, size);
}

}  // namespace kelvaro::platform
