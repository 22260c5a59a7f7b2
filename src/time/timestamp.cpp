#include "time/timestamp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/base/automation_day.h"
#include "platform/base/civil_date.h"
#include "platform/script/script_control.h"
#include "support/automation_object.h"
#include "support/script_literal.h"

namespace kelvaro {
namespace {

// The picture texts of the 10-digit path.
constexpr const char* kDatePicture = "yyyy-MM-dd ";
constexpr const char* kTimePicture12 = "hh:mm:ss";
constexpr const char* kTimePicture24 = "HH:mm:ss";

// The 10-digit path: the local time of a count of Unix seconds, in the locale's clock.
Text LocalSecondsText(std::int32_t unixSeconds) {
  platform::SYSTEMTIME local;
  DateTime dateTime = 0;
  if (!platform::UnixTimeToLocalTime(unixSeconds, 0, &local) ||
      platform::SystemTimeToVariantTime(&local, &dateTime) != 1) {
    return Text();
  }
  const std::int32_t clockType = LocaleClockType();
  return FormatDateTime(dateTime, kDatePicture, clockType == 0 ? kTimePicture12 : kTimePicture24);
}

// The script path: the engine's text of the date, taken apart and put together again.
Text ScriptDateText(const Text& timestamp) {
  AutomationObject control;
  if (!control.Create(platform::kScriptControlShortProgId)) {
    return Text();
  }
  control.Write("Language", {platform::kScriptLanguageJScript});
  // Timestamps are digits, but nothing a caller hands in may become script code of its own.
  const Text script = ConcatText({"function timea(){var d,s;d=new Date();d.setTime(",
                                  ScriptStringLiteral(timestamp), ");return(d);}"});
  control.CallNumber("ExecuteStatement", {script});
  Variant date = control.CallVariant("Run", {"timea"});
  const Text text = VariantToText(date);
  VariantClear(date);
  control.Clear();
  if (TextLength(text) == 0) {
    return Text();
  }
  // Weekday, month abbreviation, day, time, zone and year.
  const TextArray fields = SplitText(text, " ");
  if (Count(fields) < 6) {
    return Text();
  }
  Text month = Item(fields, 2);
  for (std::int32_t i = 0; i < 12; ++i) {
    if (CompareText(month, Text(platform::ShortName(
                               platform::kMonthNames[static_cast<std::size_t>(i)]))) == 0) {
      month = ToText(i + 1);
      break;
    }
  }
  return ConcatText({Item(fields, 6), "-", month, "-", Item(fields, 3), " ", Item(fields, 4)});
}

// What the script path gives for a timestamp of plain digits, computed directly: the engine reads
// the digits as milliseconds and writes the local time of that instant, which the script path
// turns into year-month-day time. Nothing when the text is anything else, or when the second is
// a leap second (the engine would write 60), or without the engine's class: the script path
// answers those.
std::optional<Text> DirectDateText(const Text& timestamp) {
  const std::string_view s = timestamp.view();
  // Up to year 9999, well inside the engine's range of dates.
  constexpr std::int64_t kMaxMilliseconds = 253402300799999;
  if (s.empty() || s.size() > 15) {
    return std::nullopt;
  }
  std::int64_t milliseconds = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    milliseconds = milliseconds * 10 + (c - '0');
  }
  if (milliseconds > kMaxMilliseconds) {
    return std::nullopt;
  }
  // Without the engine's class there is no date text: the script path says so.
  platform::Clsid engine;
  if (platform::Failed(platform::CLSIDFromProgID(platform::kScriptControlShortProgId, engine))) {
    return std::nullopt;
  }
  platform::SYSTEMTIME local;
  if (!platform::UnixTimeToLocalTime(milliseconds / 1000, 0, &local)) {
    return std::nullopt;
  }
  // A leap second reads as second 59, as the second before it does; an ordinary 59 follows 58.
  // Only the leap second itself goes the script path, which makes a script heap.
  if (local.wSecond == 59) {
    platform::SYSTEMTIME before;
    if (!platform::UnixTimeToLocalTime(milliseconds / 1000 - 1, 0, &before) ||
        before.wSecond == 59) {
      return std::nullopt;
    }
  }
  // Year, month and day as they are, the time's three fields in two digits at least.
  char text[48];
  char* at = text;
  const auto put = [&](unsigned value, bool twoDigits) {
    if (twoDigits && value < 10) {
      *at++ = '0';
    }
    at = std::to_chars(at, text + sizeof text, value).ptr;
  };
  put(local.wYear, false);
  *at++ = '-';
  put(local.wMonth, false);
  *at++ = '-';
  put(local.wDay, false);
  *at++ = ' ';
  put(local.wHour, true);
  *at++ = ':';
  put(local.wMinute, true);
  *at++ = ':';
  put(local.wSecond, true);
  return Text(std::string_view(text, static_cast<std::size_t>(at - text)));
}

// Reads one to maxDigits digits at pos; false when there are none or more follow.
bool ReadNumber(std::string_view s, std::size_t& pos, std::size_t maxDigits, int& value) {
  std::size_t digits = 0;
  value = 0;
  while (pos < s.size() && digits < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits > 0 && (pos >= s.size() || s[pos] < '0' || s[pos] > '9');
}

}  // namespace

Text TimestampFromClock(const platform::ClockReading& reading, bool tenDigits) {
  std::int64_t seconds = reading.unixSeconds + reading.milliseconds / 1000;
  std::int32_t milliseconds = reading.milliseconds % 1000;
  if (milliseconds < 0) {
    milliseconds += 1000;
    --seconds;
  }
  // Whole seconds of fewer than 14 digits are written as their digits by the general form of
  // ToText(double) too: the stamp is put together here without the conversions.
  constexpr std::int64_t kPlainSeconds = 10'000'000'000'000;
  if (seconds > -kPlainSeconds && seconds < kPlainSeconds) {
    char digits[32];
    char* at = std::to_chars(digits, digits + 20, seconds).ptr;
    *at++ = static_cast<char>('0' + milliseconds / 100);
    *at++ = static_cast<char>('0' + milliseconds / 10 % 10);
    *at++ = static_cast<char>('0' + milliseconds % 10);
    const std::size_t width = tenDigits ? 10 : 13;
    std::string stamp(
        digits, std::min(static_cast<std::size_t>(at - digits), tenDigits ? width : sizeof digits));
    if (stamp.size() < width) {
      stamp.append(width - stamp.size(), '0');
    }
    return Text(std::move(stamp));
  }
  Text millisecondsText = ToText(milliseconds);
  millisecondsText =
      ConcatText({RepeatText(3 - TextLength(millisecondsText), "0"), millisecondsText});
  Text stamp = ConcatText({ToText(static_cast<double>(seconds)), millisecondsText});
  if (tenDigits) {
    stamp = TextLeft(stamp, 10);
    return ConcatText({stamp, RepeatText(10 - TextLength(stamp), "0")});
  }
  return ConcatText({stamp, RepeatText(13 - TextLength(stamp), "0")});
}

Text CurrentTimestamp(bool tenDigits) {
  return TimestampFromClock(platform::ReadSystemClock(), tenDigits);
}

Text TimestampToText(const Text& timestamp) {
  const platform::ApartmentScope apartment;
  if (TextLength(timestamp) == 10) {
    return LocalSecondsText(ToInteger(timestamp));
  }
  if (const std::optional<Text> direct = DirectDateText(timestamp)) {
    return *direct;
  }
  return ScriptDateText(timestamp);
}

std::int32_t LocaleClockType() {
  std::string buffer = SpaceText(4).bytes();
  platform::GetLocaleInfoA(platform::LOCALE_NEUTRAL, platform::LOCALE_ITIME, buffer.data(), 4);
  return ToInteger(Text(buffer));
}

Text FormatDateTime(DateTime dateTime, const Text& datePicture, const Text& timePicture,
                    bool force24Hour) {
  platform::SYSTEMTIME time;
  if (platform::VariantTimeToSystemTime(dateTime, &time) != 1) {
    return Text();
  }
  constexpr std::int32_t kBufferSize = 50;
  Text datePart;
  if (TextLength(datePicture) >= 3) {
    std::string buffer = SpaceText(kBufferSize).bytes();
    platform::GetDateFormatA(platform::LOCALE_NEUTRAL, 0, &time, datePicture.c_str(), buffer.data(),
                             kBufferSize);
    datePart = Text(buffer);  // up to the terminating zero, or all 50 spaces when it failed
  }
  Text timePart;
  if (TextLength(timePicture) >= 3) {
    std::string buffer = SpaceText(kBufferSize).bytes();
    platform::GetTimeFormatA(platform::LOCALE_NEUTRAL,
                             force24Hour ? platform::TIME_FORCE24HOURFORMAT : 0, &time,
                             timePicture.c_str(), buffer.data(), kBufferSize);
    timePart = Text(buffer);
  }
  return ConcatText({datePart, timePart});
}

DateTime CurrentDateTime() {
  const platform::ClockReading now = platform::ReadSystemClock();
  platform::SYSTEMTIME local;
  DateTime dateTime = 0;
  if (!platform::UnixTimeToLocalTime(now.unixSeconds, 0, &local) ||
      platform::SystemTimeToVariantTime(&local, &dateTime) != 1) {
    return 0;
  }
  return dateTime;
}

DateTime TextToDateTime(const Text& text) {
  std::string_view s = text.view();
  while (!s.empty() && s.front() == ' ') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == ' ') {
    s.remove_suffix(1);
  }
  platform::SYSTEMTIME time;
  std::size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!ReadNumber(s, pos, 4, year) || pos >= s.size()) {
    return 0;
  }
  const char separator = s[pos];
  if (separator != '-' && separator != '.' && separator != '/') {
    return 0;
  }
  ++pos;
  if (!ReadNumber(s, pos, 2, month) || pos >= s.size() || s[pos] != separator) {
    return 0;
  }
  ++pos;
  if (!ReadNumber(s, pos, 2, day)) {
    return 0;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ') {
      return 0;
    }
    while (pos < s.size() && s[pos] == ' ') {
      ++pos;
    }
    if (!ReadNumber(s, pos, 2, hour) || pos >= s.size() || s[pos] != ':') {
      return 0;
    }
    ++pos;
    if (!ReadNumber(s, pos, 2, minute)) {
      return 0;
    }
    if (pos < s.size()) {
      if (s[pos] != ':') {
        return 0;
      }
      ++pos;
      if (!ReadNumber(s, pos, 2, second) || pos != s.size()) {
        return 0;
      }
    }
  }
  time.wYear = static_cast<std::uint16_t>(year);
  time.wMonth = static_cast<std::uint16_t>(month);
  time.wDay = static_cast<std::uint16_t>(day);
  time.wHour = static_cast<std::uint16_t>(hour);
  time.wMinute = static_cast<std::uint16_t>(minute);
  time.wSecond = static_cast<std::uint16_t>(second);
  DateTime dateTime = 0;
  if (platform::SystemTimeToVariantTime(&time, &dateTime) != 1) {
    return 0;
  }
  return dateTime;
}

DateTime AddSeconds(DateTime dateTime, std::int32_t n) {
  if (n == 0 || !std::isfinite(dateTime)) {
    return dateTime;
  }
  const double seconds =
      platform::AutomationDateToLinearDays(dateTime) * platform::kSecondsPerDay + n;
  return platform::LinearDaysToAutomationDate(seconds / platform::kSecondsPerDay);
}

double SecondsBetween(DateTime later, DateTime earlier) {
  if (!std::isfinite(later) || !std::isfinite(earlier) || later == earlier) {
    return 0;
  }
  // The nudge makes up for the rounding of the day fractions; it goes away from zero so that
  // a negative difference of whole seconds is not cut short by one.
  constexpr double kNudge = 5.787037037037037e-6;
  const double seconds = (platform::AutomationDateToLinearDays(later) -
                          platform::AutomationDateToLinearDays(earlier)) *
                         platform::kSecondsPerDay;
  return ToInteger(seconds >= 0 ? seconds + kNudge : seconds - kNudge);
}

}  // namespace kelvaro
