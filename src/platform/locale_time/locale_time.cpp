#include "platform/locale_time/locale_time.h"

#include <langinfo.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/civil_date.h"

namespace kelvaro::platform {
namespace {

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

// A date field of `run` letters c (d, M or y).
void AppendDateField(std::string& out, const SYSTEMTIME& t, char c, int run) {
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
}

// A time field of `run` letters c (h, H, m, s or t).
void AppendTimeField(std::string& out, const SYSTEMTIME& t, char c, int run, bool force24Hour) {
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
}

// Literal text after an opening apostrophe, up to the closing one, which it passes; '' stands
// for one apostrophe anywhere. Returns where the picture goes on.
const char* AppendLiteral(std::string& out, const char* p) {
  if (*p == '\'') {
    out += '\'';
    return p + 1;
  }
  while (*p != '\0') {
    if (*p == '\'') {
      if (p[1] == '\'') {
        out += '\'';
        p += 2;
        continue;
      }
      return p + 1;
    }
    if (static_cast<unsigned char>(*p) >= 0x80 && p[1] != '\0') {
      out += *p++;
    }
    out += *p++;
  }
  return p;
}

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
      p = AppendLiteral(out, p + 1);
      continue;
    }
    int run = 1;
    while (p[run] == c) {
      ++run;
    }
    const bool dateLetter = c == 'd' || c == 'M' || c == 'y';
    const bool timeLetter = c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't';
    if (kind == Picture::Date && dateLetter) {
      AppendDateField(out, t, c, run);
    } else if (kind == Picture::Time && timeLetter) {
      AppendTimeField(out, t, c, run, force24Hour);
    } else {
      out.append(static_cast<std::size_t>(run), c);
    }
    p += run;
  }
  return out;
}

}  // namespace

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
