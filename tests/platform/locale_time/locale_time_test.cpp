// Runs with TZ=Asia/Shanghai (UTC+8 all year).
#include "platform/locale_time/locale_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "common/lc_time.h"

namespace kelvaro::platform {
namespace {

SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0, int dow = 0) {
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

std::string Show(const SYSTEMTIME& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return text;
}

// The system clock in whole seconds. (std::time may read a coarser clock that lags behind by a
// few milliseconds, and so may name the second before the one the clock is in.)
std::time_t SystemSeconds() {
  using namespace std::chrono;
  return static_cast<std::time_t>(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

using test::LcTime;

TEST(ReadSystemClockTest, SecondsAndMillisecondsComeFromOneReading) {
  for (int i = 0; i < 2000; ++i) {
    const std::time_t before = SystemSeconds();
    const ClockReading r = ReadSystemClock();
    const std::time_t after = SystemSeconds();
    ASSERT_GE(r.unixSeconds, before);
    ASSERT_LE(r.unixSeconds, after);
    ASSERT_GE(r.milliseconds, 0);
    ASSERT_LE(r.milliseconds, 999);
  }
}

TEST(UnixTimeToLocalTimeTest, KnownInstantsInShanghai) {
  struct Row {
    std::int64_t seconds;
    int ms;
    SYSTEMTIME expected;
  } rows[] = {
      {.seconds = 0, .ms = 0, .expected = Make(1970, 1, 1, 8, 0, 0, 0, 4)},
      {.seconds = 1442291696, .ms = 7, .expected = Make(2015, 9, 15, 12, 34, 56, 7, 2)},
      {.seconds = -1, .ms = 999, .expected = Make(1970, 1, 1, 7, 59, 59, 999, 4)},
      {.seconds = 2147483647, .ms = 0, .expected = Make(2038, 1, 19, 11, 14, 7, 0, 2)},
      {.seconds = 4102444800,
       .ms = 0,
       .expected = Make(2100, 1, 1, 8, 0, 0, 0, 5)},  // past the 32-bit range
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    SYSTEMTIME t;
    ASSERT_TRUE(UnixTimeToLocalTime(row.seconds, row.ms, &t));
    EXPECT_EQ(Show(t), Show(row.expected));
  }
  SYSTEMTIME untouched = Make(2001, 2, 3);
  EXPECT_FALSE(UnixTimeToLocalTime(0, 1000, &untouched));
  EXPECT_FALSE(UnixTimeToLocalTime(0, -1, &untouched));
  EXPECT_FALSE(UnixTimeToLocalTime(std::numeric_limits<std::int64_t>::max(), 0, &untouched));
  EXPECT_EQ(Show(untouched), Show(Make(2001, 2, 3)));
}

TEST(GetLocalTimeTest, MatchesTheCLibrarysLocalTime) {
  const std::time_t before = SystemSeconds();
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::time_t after = SystemSeconds();
  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    matched = now.wYear == tm.tm_year + 1900 && now.wMonth == tm.tm_mon + 1 &&
              now.wDay == tm.tm_mday && now.wHour == tm.tm_hour && now.wMinute == tm.tm_min &&
              now.wSecond == tm.tm_sec && now.wDayOfWeek == tm.tm_wday;
  }
  EXPECT_TRUE(matched) << Show(now);
  EXPECT_LE(now.wMilliseconds, 999);
}

ClockReading PinnedClock() {
  return {1442291696, 7};
}

TEST(SetClockSourceTest, EveryClockReaderUsesTheSource) {
  SetClockSource(&PinnedClock);
  const ClockReading reading = ReadSystemClock();
  SYSTEMTIME now;
  GetLocalTime(&now);
  char date[20];
  char time[20];
  const std::int32_t dateLength = GetDateFormatA(0, 0, nullptr, "yyyy-MM-dd", date, 20);
  const std::int32_t timeLength = GetTimeFormatA(0, 0, nullptr, "HH:mm:ss", time, 20);
  SetClockSource(nullptr);
  EXPECT_EQ(reading.unixSeconds, 1442291696);
  EXPECT_EQ(reading.milliseconds, 7);
  EXPECT_EQ(Show(now), Show(Make(2015, 9, 15, 12, 34, 56, 7, 2)));
  ASSERT_EQ(dateLength, 11);
  ASSERT_EQ(timeLength, 9);
  EXPECT_STREQ(date, "2015-09-15");
  EXPECT_STREQ(time, "12:34:56");
  EXPECT_GT(ReadSystemClock().unixSeconds, 1442291696);  // the system clock is back
}

TEST(GetLocaleInfoTest, ClockTypeFollowsLcTime) {
  struct Row {
    const char* locale;
    const char* expected;
  } rows[] = {{.locale = "C", .expected = "1"},
              {.locale = "POSIX", .expected = "1"},
              {.locale = "C.UTF-8", .expected = "1"},
              {.locale = "en_US.UTF-8", .expected = "0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    LcTime lc(row.locale);
    ASSERT_TRUE(lc.ok()) << "locale missing: run scripts/install-deps.sh";
    char buffer[4] = {' ', ' ', ' ', ' '};
    EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, 4), 2);
    EXPECT_STREQ(buffer, row.expected);
    EXPECT_EQ(buffer[3], ' ');
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ITIME, buffer, 2), 2);
    EXPECT_STREQ(buffer, row.expected);
  }
}

TEST(GetLocaleInfoTest, BufferSizeRules) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, nullptr, 0), 2);  // size needed
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, 0), 2);
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, 1), 0);  // too small
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, nullptr, 4), 0);
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, -1), 0);
  EXPECT_EQ(GetLocaleInfoA(0, 0x0024, buffer, 4), 0);             // an item we do not know
  EXPECT_EQ(GetLocaleInfoA(0x0409, LOCALE_ITIME, buffer, 4), 0);  // a locale we do not have
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(VariantTimeToSystemTimeTest, Conversions) {
  struct Row {
    double value;
    SYSTEMTIME expected;
  } rows[] = {
      {.value = 0.0, .expected = Make(1899, 12, 30, 0, 0, 0, 0, 6)},
      {.value = 1.5, .expected = Make(1899, 12, 31, 12, 0, 0, 0, 0)},
      {.value = -1.0, .expected = Make(1899, 12, 29, 0, 0, 0, 0, 5)},
      // Before day 0 the fraction still counts forward from midnight.
      {.value = -1.25, .expected = Make(1899, 12, 29, 6, 0, 0, 0, 5)},
      {.value = -0.5, .expected = Make(1899, 12, 30, 12, 0, 0, 0, 6)},
      {.value = -2.75, .expected = Make(1899, 12, 28, 18, 0, 0, 0, 4)},
      {.value = 25569.0, .expected = Make(1970, 1, 1, 0, 0, 0, 0, 4)},
      {.value = 42262.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0,
       .expected = Make(2015, 9, 15, 12, 34, 56, 0, 2)},
      {.value = 42262.0 + (12 * 3600 + 34 * 60 + 56 + 0.007) / 86400.0,
       .expected = Make(2015, 9, 15, 12, 34, 56, 7, 2)},
      {.value = 36585.0, .expected = Make(2000, 2, 29, 0, 0, 0, 0, 2)},
      {.value = -657434.0, .expected = Make(100, 1, 1, 0, 0, 0, 0, 5)},
      {.value = -657434.5, .expected = Make(100, 1, 1, 12, 0, 0, 0, 5)},
      {.value = 2958465.0, .expected = Make(9999, 12, 31, 0, 0, 0, 0, 5)},
      {.value = 2958465.0 + 86399.999 / 86400.0,
       .expected = Make(9999, 12, 31, 23, 59, 59, 999, 5)},
      // Rounded to the millisecond; a rounding to midnight moves on to the next day.
      {.value = 0.5 + 0.0004 / 86400.0, .expected = Make(1899, 12, 30, 12, 0, 0, 0, 6)},
      {.value = 0.5 + 0.0006 / 86400.0, .expected = Make(1899, 12, 30, 12, 0, 0, 1, 6)},
      {.value = 0.9999999999, .expected = Make(1899, 12, 31, 0, 0, 0, 0, 0)},
      {.value = -0.9999999999, .expected = Make(1899, 12, 31, 0, 0, 0, 0, 0)},
      {.value = -1.9999999999, .expected = Make(1899, 12, 30, 0, 0, 0, 0, 6)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    SYSTEMTIME t;
    ASSERT_EQ(VariantTimeToSystemTime(row.value, &t), 1);
    EXPECT_EQ(Show(t), Show(row.expected));
  }
}

TEST(VariantTimeToSystemTimeTest, OutOfRangeFailsAndLeavesTheRecord) {
  const double bad[] = {-657435.0,
                        -657435.5,  // 0099-12-31 12:00
                        2958466.0,
                        2958465.9999999999,  // rounds to 10000-01-01
                        1e300,
                        -1e300,
                        std::nan(""),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    SCOPED_TRACE(value);
    SYSTEMTIME t = Make(2001, 2, 3, 4, 5, 6, 7, 6);
    EXPECT_EQ(VariantTimeToSystemTime(value, &t), 0);
    EXPECT_EQ(Show(t), Show(Make(2001, 2, 3, 4, 5, 6, 7, 6)));
  }
  EXPECT_EQ(VariantTimeToSystemTime(0.0, nullptr), 0);
}

TEST(SystemTimeToVariantTimeTest, RoundTripsToTheMillisecond) {
  const SYSTEMTIME samples[] = {
      Make(1899, 12, 30),
      Make(1899, 12, 29, 6),
      Make(1899, 12, 29, 23, 59, 59, 999),
      Make(100, 1, 1, 0, 0, 0, 1),
      Make(1970, 1, 1, 8),
      Make(2015, 9, 15, 12, 34, 56, 7),
      Make(2024, 2, 29, 23, 59, 59, 999),
      Make(9999, 12, 31, 23, 59, 59, 999),
  };
  for (const SYSTEMTIME& sample : samples) {
    SCOPED_TRACE(Show(sample));
    double value = 0;
    ASSERT_EQ(SystemTimeToVariantTime(&sample, &value), 1);
    SYSTEMTIME back;
    ASSERT_EQ(VariantTimeToSystemTime(value, &back), 1);
    back.wDayOfWeek = 0;
    EXPECT_EQ(Show(back), Show(sample));
  }
  double value = 0;
  const SYSTEMTIME before = Make(1899, 12, 29, 6);
  ASSERT_EQ(SystemTimeToVariantTime(&before, &value), 1);
  EXPECT_DOUBLE_EQ(value, -1.25);
}

TEST(SystemTimeToVariantTimeTest, EveryMillisecondOfADayRoundTrips) {
  for (std::int64_t day : {-657434LL, -3LL, 0LL, 42262LL, 2958465LL}) {
    for (int ms = 0; ms < 86'400'000; ms += 997) {
      SYSTEMTIME t;
      const double whole = static_cast<double>(day);
      const double fraction = ms / 86'400'000.0;
      const double value = day >= 0 ? whole + fraction : whole - fraction;
      ASSERT_EQ(VariantTimeToSystemTime(value, &t), 1) << day << " " << ms;
      const int got = ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
      ASSERT_EQ(got, ms) << day;
      double again = 0;
      ASSERT_EQ(SystemTimeToVariantTime(&t, &again), 1);
      ASSERT_EQ(again, value) << day << " " << ms;
    }
  }
}

TEST(SystemTimeToVariantTimeTest, InvalidFieldsFail) {
  const SYSTEMTIME bad[] = {
      Make(2015, 2, 29),       Make(1900, 2, 29),          Make(2015, 4, 31),
      Make(2015, 0, 1),        Make(2015, 13, 1),          Make(2015, 1, 0),
      Make(99, 12, 31),        Make(10000, 1, 1),          Make(2015, 1, 1, 24),
      Make(2015, 1, 1, 0, 60), Make(2015, 1, 1, 0, 0, 60), Make(2015, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& t : bad) {
    SCOPED_TRACE(Show(t));
    double value = 123.0;
    EXPECT_EQ(SystemTimeToVariantTime(&t, &value), 0);
    EXPECT_EQ(value, 123.0);
  }
  double value = 0;
  const SYSTEMTIME leap = Make(2000, 2, 29);
  EXPECT_EQ(SystemTimeToVariantTime(&leap, &value), 1);
}

std::string DateText(const SYSTEMTIME& t, const char* picture) {
  char buffer[200];
  std::memset(buffer, '#', sizeof buffer);
  const std::int32_t n = GetDateFormatA(0, 0, &t, picture, buffer, sizeof buffer);
  if (n == 0) {
    return "<failed>";
  }
  EXPECT_EQ(n, static_cast<std::int32_t>(std::strlen(buffer) + 1));
  return buffer;
}

std::string TimeText(const SYSTEMTIME& t, const char* picture, std::uint32_t flags = 0) {
  char buffer[200];
  std::memset(buffer, '#', sizeof buffer);
  const std::int32_t n = GetTimeFormatA(0, flags, &t, picture, buffer, sizeof buffer);
  if (n == 0) {
    return "<failed>";
  }
  EXPECT_EQ(n, static_cast<std::int32_t>(std::strlen(buffer) + 1));
  return buffer;
}

TEST(GetDateFormatTest, Pictures) {
  // A Saturday; the record's own day of the week is wrong on purpose and must not be read.
  const SYSTEMTIME t = Make(2015, 9, 5, 13, 4, 6, 7, /*dow=*/1);
  const SYSTEMTIME y2005 = Make(2005, 11, 25);
  struct Row {
    const SYSTEMTIME* time;
    const char* picture;
    const char* expected;
  } rows[] = {
      {.time = &t, .picture = "yyyy-MM-dd ", .expected = "2015-09-05 "},
      {.time = &t, .picture = "d|dd|ddd|dddd|ddddd", .expected = "5|05|Sat|Saturday|Saturday"},
      {.time = &t, .picture = "M|MM|MMM|MMMM|MMMMM", .expected = "9|09|Sep|September|September"},
      {.time = &t, .picture = "y|yy|yyy|yyyy|yyyyy", .expected = "15|15|2015|2015|2015"},
      {.time = &y2005, .picture = "y|yy|yyyy d/M", .expected = "5|05|2005 25/11"},
      {.time = &t,
       .picture = "hh:mm:ss tt H",
       .expected = "hh:mm:ss tt H"},  // time letters are copied
      {.time = &t, .picture = "'yyyy' yyyy", .expected = "yyyy 2015"},
      {.time = &t, .picture = "'it''s' d", .expected = "it's 5"},
      {.time = &t, .picture = "''d''", .expected = "'5'"},
      {.time = &t, .picture = "d 'open to the end", .expected = "5 open to the end"},
      {.time = &t, .picture = "", .expected = ""},
      {.time = &t, .picture = "dd.MM.yyyy, dddd!", .expected = "05.09.2015, Saturday!"},
      // Two-byte characters whose second byte looks like a picture letter stay whole.
      {.time = &t,
       .picture = "d\x81"
                  "d\xC4\xEA"
                  "M\x81"
                  "M",
       .expected = "5\x81"
                   "d\xC4\xEA"
                   "9\x81"
                   "M"},
      {.time = &t,
       .picture = "'\x81'' d",
       .expected = "\x81' 5"},  // the apostrophe after 0x81 is its second byte
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.picture);
    EXPECT_EQ(DateText(*row.time, row.picture), row.expected);
  }
}

TEST(GetTimeFormatTest, Pictures) {
  const SYSTEMTIME afternoon = Make(2015, 9, 5, 13, 4, 6, 7);
  const SYSTEMTIME midnight = Make(2015, 9, 5, 0, 0, 9);
  const SYSTEMTIME noon = Make(2015, 9, 5, 12, 30, 0);
  struct Row {
    const SYSTEMTIME* time;
    const char* picture;
    std::uint32_t flags;
    const char* expected;
  } rows[] = {
      {.time = &afternoon, .picture = "hh:mm:ss", .flags = 0, .expected = "01:04:06"},
      {.time = &afternoon, .picture = "HH:mm:ss", .flags = 0, .expected = "13:04:06"},
      {.time = &afternoon, .picture = "h H m s t tt", .flags = 0, .expected = "1 13 4 6 P PM"},
      {.time = &afternoon,
       .picture = "hhh HHH mmm sss ttt",
       .flags = 0,
       .expected = "01 13 04 06 PM"},
      {.time = &midnight, .picture = "h hh H HH t tt", .flags = 0, .expected = "12 12 0 00 A AM"},
      {.time = &noon, .picture = "h hh H t", .flags = 0, .expected = "12 12 12 P"},
      {.time = &afternoon,
       .picture = "hh:mm:ss tt",
       .flags = TIME_FORCE24HOURFORMAT,
       .expected = "13:04:06 PM"},
      {.time = &midnight, .picture = "h:mm", .flags = TIME_FORCE24HOURFORMAT, .expected = "0:00"},
      {.time = &afternoon,
       .picture = "yyyy-MM-dd d",
       .flags = 0,
       .expected = "yyyy-MM-dd d"},  // date letters are copied
      {.time = &afternoon, .picture = "'h' h 'o''clock'", .flags = 0, .expected = "h 1 o'clock"},
      {.time = &afternoon, .picture = "H\x81m", .flags = 0, .expected = "13\x81m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.picture);
    EXPECT_EQ(TimeText(*row.time, row.picture, row.flags), row.expected);
  }
}

TEST(FormatFunctionsTest, BufferTooSmallLeavesItAsItWas) {
  const SYSTEMTIME t = Make(2015, 9, 15, 12, 34, 56);
  using Format = std::int32_t (*)(std::uint32_t, std::uint32_t, const SYSTEMTIME*, const char*,
                                  char*, std::int32_t);
  struct Row {
    const char* name;
    Format format;
    const char* picture;
    const char* expected;
  } rows[] = {
      {.name = "date",
       .format = &GetDateFormatA,
       .picture = "yyyy-MM-dd ",
       .expected = "2015-09-15 "},
      {.name = "time", .format = &GetTimeFormatA, .picture = "HH:mm:ss", .expected = "12:34:56"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto needed = static_cast<std::int32_t>(std::strlen(row.expected) + 1);
    EXPECT_EQ(row.format(0, 0, &t, row.picture, nullptr, 0), needed);
    std::string buffer(50, ' ');
    EXPECT_EQ(row.format(0, 0, &t, row.picture, buffer.data(), needed - 1), 0);
    EXPECT_EQ(buffer, std::string(50, ' '));
    EXPECT_EQ(row.format(0, 0, &t, row.picture, nullptr, 50), 0);
    EXPECT_EQ(row.format(0, 0, &t, row.picture, buffer.data(), -5), 0);
    EXPECT_EQ(row.format(0, 0, &t, nullptr, buffer.data(), 50), 0);
    EXPECT_EQ(row.format(0x0409, 0, &t, row.picture, buffer.data(), 50), 0);
    EXPECT_EQ(buffer, std::string(50, ' '));
    EXPECT_EQ(row.format(0, 0, &t, row.picture, buffer.data(), needed), needed);
    EXPECT_STREQ(buffer.c_str(), row.expected);
    EXPECT_EQ(buffer.substr(static_cast<std::size_t>(needed)), std::string(50 - needed, ' '));
  }
}

TEST(FormatFunctionsTest, InvalidRecordsAndFlagsFail) {
  std::string buffer(50, ' ');
  const SYSTEMTIME badDate = Make(2015, 2, 30, 12, 0, 0);
  const SYSTEMTIME badTime = Make(2015, 2, 3, 24, 0, 0);
  EXPECT_EQ(GetDateFormatA(0, 0, &badDate, "yyyy", buffer.data(), 50), 0);
  EXPECT_EQ(GetTimeFormatA(0, 0, &badTime, "HH", buffer.data(), 50), 0);
  EXPECT_EQ(GetDateFormatA(0, 1, &badTime, "yyyy", buffer.data(), 50), 0);  // DATE_SHORTDATE
  EXPECT_EQ(GetTimeFormatA(0, 2, &badDate, "HH", buffer.data(), 50), 0);    // TIME_NOSECONDS
  EXPECT_EQ(buffer, std::string(50, ' '));
  // Each function checks only the fields it writes.
  EXPECT_EQ(GetDateFormatA(0, 0, &badTime, "yyyy", buffer.data(), 50), 5);
  EXPECT_EQ(GetTimeFormatA(0, 0, &badDate, "HH", buffer.data(), 50), 3);
}

TEST(FormatFunctionsTest, NullRecordMeansNow) {
  const std::time_t before = SystemSeconds();
  char date[20];
  char time[20];
  ASSERT_EQ(GetDateFormatA(0, 0, nullptr, "yyyyMMdd", date, 20), 9);
  ASSERT_EQ(GetTimeFormatA(0, 0, nullptr, "HHmm", time, 20), 5);
  const std::time_t after = SystemSeconds();
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    allowed.emplace_back(text);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), std::string(date)), allowed.end()) << date;
  EXPECT_EQ(std::strlen(time), 4u);
}

}  // namespace
}  // namespace kelvaro::platform
