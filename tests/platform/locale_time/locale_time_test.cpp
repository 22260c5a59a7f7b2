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
#include "records.h"

namespace kelvaro::platform {
namespace {

using test::LcTime;

// Exercises the locale query and the date and time formatters, which share one buffer contract:
// the result counts the terminating NUL, size 0 asks for the length needed, and 0 means failure
// with the buffer left alone. Buffers are filled with a known character before a call, so stray
// writes can be seen. DateText and TimeText wrap the formatters for the picture tables, while the
// later tests call them directly for sizes, bad arguments and the current time. The bytes above
// 0x7F in some pictures stand for two-byte characters.
TEST(GetLocaleInfoTest, ClockTypeFollowsLcTime) {
  struct Row {
    const char* locale;
    // "1" means a 24-hour clock and "0" a 12-hour one.
    const char* expected;
  } rows[] = {{.locale = "C", .expected = "1"},
              {.locale = "POSIX", .expected = "1"},
              {.locale = "C.UTF-8", .expected = "1"},
              {.locale = "en_US.UTF-8", .expected = "0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    LcTime lc(row.locale);
    // Without this check, a locale that is not installed would look like a wrong answer from the
    // function.
    ASSERT_TRUE(lc.ok()) << "locale missing: run scripts/install-deps.sh";
    char buffer[4] = {' ', ' ', ' ', ' '};
    // The result 2 is one digit plus the NUL, so the last of the four bytes must still be a space
    // afterwards.
    EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, 4), 2);
    EXPECT_STREQ(buffer, row.expected);
    EXPECT_EQ(buffer[3], ' ');
    // A buffer of exactly 2 is enough, and LOCALE_USER_DEFAULT is accepted just as 0 is.
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ITIME, buffer, 2), 2);
    EXPECT_STREQ(buffer, row.expected);
  }
}

TEST(GetLocaleInfoTest, BufferSizeRules) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, nullptr, 0), 2);  // size needed
  // With size 0 the call is a question about length, so the buffer is not written even though one
  // is given.
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, 0), 2);
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, 1), 0);  // too small
  // Null is fine only together with size 0; a null buffer that claims room for four bytes is an
  // error.
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, nullptr, 4), 0);
  EXPECT_EQ(GetLocaleInfoA(0, LOCALE_ITIME, buffer, -1), 0);
  EXPECT_EQ(GetLocaleInfoA(0, 0x0024, buffer, 4), 0);             // an item we do not know
  EXPECT_EQ(GetLocaleInfoA(0x0409, LOCALE_ITIME, buffer, 4), 0);  // a locale we do not have
  // One comparison covers all the calls above. The length is given because the four bytes have no
  // NUL among them.
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

// Formats with a buffer large enough for the pictures used here and turns a result of 0 into
// "<failed>", which no row expects. That keeps a failure apart from an empty picture, which
// succeeds with a length of 1, the NUL alone.
std::string DateText(const SYSTEMTIME& t, const char* picture) {
  char buffer[200];
  std::memset(buffer, '#', sizeof buffer);
  const std::int32_t n = GetDateFormatA(0, 0, &t, picture, buffer, sizeof buffer);
  if (n == 0) {
    return "<failed>";
  }
  // The reported length must agree with the text written, NUL included; this way each row of the
  // table checks it too.
  EXPECT_EQ(n, static_cast<std::int32_t>(std::strlen(buffer) + 1));
  return buffer;
}

// The counterpart of DateText for times, with flags passed on so that a row can force the 24-hour
// clock.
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
  // Needed to tell "y" from "yy": 2005 gives 5 and 05, whereas 2015 gives 15 for both.
  const SYSTEMTIME y2005 = Make(2005, 11, 25);
  // A run of letters longer than the longest known form counts as that form, so "ddddd" still
  // gives Saturday. Two apostrophes in a row give one, inside quotes or outside: in "''d''" the d
  // is unquoted and becomes 5. A quote left open runs to the end. After a lead byte such as 0x81
  // the next byte is copied unread, so in "\x81d" the d stays a d.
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
  // Midnight and noon are the edges of the 12-hour clock: hours 0 and 12 both show as 12, and only
  // the A or P separates them.
  const SYSTEMTIME midnight = Make(2015, 9, 5, 0, 0, 9);
  const SYSTEMTIME noon = Make(2015, 9, 5, 12, 30, 0);
  // Runs longer than two act as two, so "hhh" gives 01. TIME_FORCE24HOURFORMAT makes h count like
  // H but keeps its width: "hh" gives 13 and "h" gives 0 at midnight. The AM or PM marker is still
  // written if the picture asks for it.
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
  // Both formatters have the same signature, so a function pointer lets one loop hold them to the
  // same rules.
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
    // 12 for the date, whose picture ends in a space, and 9 for the time.
    const auto needed = static_cast<std::int32_t>(std::strlen(row.expected) + 1);
    EXPECT_EQ(row.format(0, 0, &t, row.picture, nullptr, 0), needed);
    std::string buffer(50, ' ');
    // One byte short: the text itself would fit, but its NUL would not. The call must fail without
    // writing a shortened text.
    EXPECT_EQ(row.format(0, 0, &t, row.picture, buffer.data(), needed - 1), 0);
    EXPECT_EQ(buffer, std::string(50, ' '));
    // Then, one at a time: a null buffer with a size, a negative size, a null picture and a locale
    // that is not supported. The other arguments stay valid, so each failure has one cause.
    EXPECT_EQ(row.format(0, 0, &t, row.picture, nullptr, 50), 0);
    EXPECT_EQ(row.format(0, 0, &t, row.picture, buffer.data(), -5), 0);
    EXPECT_EQ(row.format(0, 0, &t, nullptr, buffer.data(), 50), 0);
    EXPECT_EQ(row.format(0x0409, 0, &t, row.picture, buffer.data(), 50), 0);
    EXPECT_EQ(buffer, std::string(50, ' '));
    EXPECT_EQ(row.format(0, 0, &t, row.picture, buffer.data(), needed), needed);
    EXPECT_STREQ(buffer.c_str(), row.expected);
    // An exact fit must not write past its NUL: for the date, the remaining 38 of the 50 bytes are
    // still spaces.
    EXPECT_EQ(buffer.substr(static_cast<std::size_t>(needed)), std::string(50 - needed, ' '));
  }
}

TEST(FormatFunctionsTest, InvalidRecordsAndFlagsFail) {
  std::string buffer(50, ' ');
  // Each record is wrong in one half only: 30 February with a valid noon, and hour 24 on a valid
  // day.
  const SYSTEMTIME badDate = Make(2015, 2, 30, 12, 0, 0);
  const SYSTEMTIME badTime = Make(2015, 2, 3, 24, 0, 0);
  EXPECT_EQ(GetDateFormatA(0, 0, &badDate, "yyyy", buffer.data(), 50), 0);
  EXPECT_EQ(GetTimeFormatA(0, 0, &badTime, "HH", buffer.data(), 50), 0);
  // The flag calls use the record whose bad half this function does not read, so the flag alone
  // can cause the failure.
  EXPECT_EQ(GetDateFormatA(0, 1, &badTime, "yyyy", buffer.data(), 50), 0);  // DATE_SHORTDATE
  EXPECT_EQ(GetTimeFormatA(0, 2, &badDate, "HH", buffer.data(), 50), 0);    // TIME_NOSECONDS
  // Compared here, before the successful calls below write to the same buffer.
  EXPECT_EQ(buffer, std::string(50, ' '));
  // Each function checks only the fields it writes.
  EXPECT_EQ(GetDateFormatA(0, 0, &badTime, "yyyy", buffer.data(), 50), 5);
  // Hour 12 is valid, so 30 February does not matter: two digits and the NUL make 3. Likewise the
  // date call above returns 5 in spite of hour 24.
  EXPECT_EQ(GetTimeFormatA(0, 0, &badDate, "HH", buffer.data(), 50), 3);
}

TEST(FormatFunctionsTest, NullRecordMeansNow) {
  const std::time_t before = SystemSeconds();
  char date[20];
  char time[20];
  ASSERT_EQ(GetDateFormatA(0, 0, nullptr, "yyyyMMdd", date, 20), 9);
  ASSERT_EQ(GetTimeFormatA(0, 0, nullptr, "HHmm", time, 20), 5);
  const std::time_t after = SystemSeconds();
  // Midnight may pass between the two readings, so every second in the span contributes its date.
  // The list mostly holds one date repeated, and two different ones around midnight.
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    allowed.emplace_back(text);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), std::string(date)), allowed.end()) << date;
  // Only the length of the time is checked, four digits for "HHmm", since its value depends on the
  // moment of the call.
  EXPECT_EQ(std::strlen(time), 4u);
}

}  // namespace
}  // namespace kelvaro::platform
