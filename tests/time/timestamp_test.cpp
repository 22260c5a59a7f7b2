// Runs once per time zone (TZ = Asia/Shanghai, UTC, America/New_York): the expected local times
// below are keyed by zone.
#include "time/timestamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/lc_time.h"
#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/base/automation_day.h"
#include "platform/locale_time/locale_time.h"
#include "platform/script/script_control.h"
#include "platform/script/script_heap.h"

namespace kelvaro {
namespace {

// Reads the environment afresh on each call, so it follows a ScopedZone while one is alive. A zone
// missing from an expectation table, as when TZ is unset, is recorded as a failure by
// EXPECTED_FOR_ZONE.
std::string Zone() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr ? tz : "";
}

// The expected text for the zone this process runs in; skips the test in a zone not listed.
#define EXPECTED_FOR_ZONE(map)                             \
  [&]() -> std::string {                                   \
    const auto found = (map).find(Zone());                 \
    if (found == (map).end()) {                            \
      ADD_FAILURE() << "no expectation for TZ=" << Zone(); \
      return std::string();                                \
    }                                                      \
    return found->second;                                  \
  }()

using ByZone = std::map<std::string, std::string>;

using platform::kFirstAutomationDay;
using platform::kLastAutomationDay;
using platform::kSecondsPerDay;
using test::LcTime;

// The cast drops the fraction of a millisecond, so for times after 1970 a value taken before a
// call cannot be greater than the stamp that call makes. The tests rely on this when they bracket
// a stamp between two readings.
std::int64_t NowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Checked before std::stoll, which throws on text without a number but accepts leading spaces, a
// sign and trailing text. Empty text counts as not being digits, so a failed conversion cannot
// pass.
bool AllDigits(const Text& text) {
  for (char c : text.view()) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return !text.empty();
}

// The expected local time, worked out by the C library instead of the code under test. The formats
// used here give at most 19 characters, so the 64-byte buffer is enough; strftime leaves the
// buffer's contents unspecified when the text does not fit.
std::string LocalText(std::int64_t unixSeconds, const char* format) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// Each test gets its own lc_, made before SetUp runs. A test that needs the 12-hour clock lays a
// second LcTime over it, and the 24-hour clock is back once that one is destroyed.
class TimestampTest : public ::testing::Test {
 protected:
  // The thirteen-digit conversions need the registered script control and give empty text without
  // it. FakeClockTest inherits this function, and GoogleTest calls it for that suite too, so
  // registration has to bear being repeated.
  static void SetUpTestSuite() { platform::RegisterScriptControlClasses(); }
  void SetUp() override { ASSERT_TRUE(lc_.ok()); }
  LcTime lc_{"C"};  // a 24-hour clock unless a test says otherwise
};

// ---- CurrentTimestamp ----

TEST_F(TimestampTest, TimestampFromClockWritesSecondsThenThreeDigitsOfMilliseconds) {
  // The rows follow one rule: the seconds as text, then the milliseconds as three digits, then
  // zeros on the right up to thirteen characters; the ten-digit form is the first ten of these. So
  // 5 s and 7 ms give "5" + "007" + nine zeros, and -5 s gives "-5" + "007" + eight zeros, because
  // the sign takes a place. Eleven digits of seconds make fourteen characters, which are not cut
  // unless ten are asked for.
  struct Row {
    // Milliseconds outside 0 to 999 are brought into range before anything is written: 1442291697
    // s with -993 ms becomes 1442291696 s and 7 ms, and 0 s with -1 ms becomes -1 s and 999 ms.
    platform::ClockReading reading;
    bool tenDigits;
    const char* expected;
  } rows[] = {
      {.reading = {1442291696, 7}, .tenDigits = false, .expected = "1442291696007"},
      {.reading = {1442291696, 7}, .tenDigits = true, .expected = "1442291696"},
      {.reading = {1442291696, 45}, .tenDigits = false, .expected = "1442291696045"},
      {.reading = {1442291696, 999}, .tenDigits = false, .expected = "1442291696999"},
      {.reading = {1442291696, 0}, .tenDigits = false, .expected = "1442291696000"},
      {.reading = {1442291695, 1007},
       .tenDigits = false,
       .expected = "1442291696007"},  // milliseconds carried into the seconds
      {.reading = {1442291697, -993}, .tenDigits = false, .expected = "1442291696007"},
      // Short seconds are padded after the milliseconds; long ones are kept whole.
      {.reading = {5, 7}, .tenDigits = false, .expected = "5007000000000"},
      {.reading = {5, 7}, .tenDigits = true, .expected = "5007000000"},
      {.reading = {99999999999, 1}, .tenDigits = false, .expected = "99999999999001"},
      {.reading = {99999999999, 1}, .tenDigits = true, .expected = "9999999999"},
      // Before 1970, and the widest seconds written as digits; past them the exponent form.
      {.reading = {-5, 7}, .tenDigits = false, .expected = "-500700000000"},
      {.reading = {-5, 7}, .tenDigits = true, .expected = "-500700000"},
      {.reading = {0, -1}, .tenDigits = false, .expected = "-199900000000"},
      {.reading = {9999999999999, 1}, .tenDigits = false, .expected = "9999999999999001"},
      {.reading = {10000000000000, 1}, .tenDigits = false, .expected = "1e+1300100000"},
      {.reading = {-9999999999999, 0}, .tenDigits = true, .expected = "-999999999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(TimestampFromClock(row.reading, row.tenDigits).bytes(), row.expected);
  }
}

TEST_F(TimestampTest, CurrentTimestampIsUnixTimeInEveryZone) {
  // The two stamps are taken between two readings of the system clock, so the test needs no
  // tolerance, however slowly it runs.
  const std::int64_t before = NowMilliseconds();
  const Text thirteen = CurrentTimestamp();
  const Text ten = CurrentTimestamp(true);
  const std::int64_t after = NowMilliseconds();
  ASSERT_EQ(TextLength(thirteen), 13);
  ASSERT_TRUE(AllDigits(thirteen)) << thirteen.bytes();
  ASSERT_EQ(TextLength(ten), 10);
  ASSERT_TRUE(AllDigits(ten)) << ten.bytes();
  // Reached only with thirteen digits, because the assertions above end the test otherwise;
  // std::stoll would throw on text that is not a number.
  const std::int64_t ms = std::stoll(thirteen.bytes());
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  const std::int64_t seconds = std::stoll(ten.bytes());
  // The ten-digit stamp is cut, not rounded, so the bound is cut the same way: with 1442291696999
  // before the call, a stamp of 1442291696 is still right.
  EXPECT_GE(seconds, before / 1000);
  EXPECT_LE(seconds, after / 1000);
}

// A clock for the tests: every reading moves it on by one millisecond.
std::atomic<std::int64_t> fakeNow{0};
// Counts readings apart from the time, so that a test can tell one reading from two even where the
// resulting text would be the same.
std::atomic<int> fakeReads{0};
// A plain function installed by its address, hence the program-wide state. fetch_add returns the
// value before the step, so the first reading after SetClock is exactly the time that was set and
// the second is one millisecond later.
platform::ClockReading FakeClock() {
  ++fakeReads;
  const std::int64_t ms = fakeNow.fetch_add(1);
  return {ms / 1000, static_cast<std::int32_t>(ms % 1000)};
}

// Replaces the system clock for the length of one test. TearDown must take FakeClock out again,
// since other tests in the same process compare stamps with the system clock.
class FakeClockTest : public TimestampTest {
 protected:
  void SetUp() override {
    TimestampTest::SetUp();
    platform::SetClockSource(&FakeClock);
  }
  void TearDown() override { platform::SetClockSource(nullptr); }
  // Sets the time and clears the count together. Because each reading moves the clock on, a test
  // that expects an exact time has to call this again before the next reading.
  static void SetClock(std::int64_t unixMilliseconds) {
    fakeNow = unixMilliseconds;
    fakeReads = 0;
  }
};

// With seconds and milliseconds from two readings, a second ending between them would put the
// value almost a second ahead: 1442291697999 here.
TEST_F(FakeClockTest, CurrentTimestampReadsTheClockOnce) {
  SetClock(1442291696999);
  EXPECT_EQ(CurrentTimestamp().bytes(), "1442291696999");
  EXPECT_EQ(fakeReads.load(), 1);
  // Needed again: the reading above moved the clock to 1442291697000, and the ten-digit stamp
  // would then be 1442291697.
  SetClock(1442291696999);
  EXPECT_EQ(CurrentTimestamp(true).bytes(), "1442291696");
  EXPECT_EQ(fakeReads.load(), 1);
}

// At 12:34:56.007 in Shanghai (the same instant elsewhere).
TEST_F(FakeClockTest, MillisecondsSevenAreWritten007) {
  SetClock(1442291696007);
  const Text stamp = CurrentTimestamp();
  EXPECT_EQ(stamp.bytes(), "1442291696007");
  EXPECT_EQ(TextRight(stamp, 3).bytes(), "007");
  const ByZone expected = {{"Asia/Shanghai", "2015-9-15 12:34:56"},
                           {"UTC", "2015-9-15 04:34:56"},
                           {"America/New_York", "2015-9-15 00:34:56"}};
  // The two lengths are written differently: thirteen digits give a month and day without a
  // leading zero, ten digits pad both to two places.
  const ByZone expected10 = {{"Asia/Shanghai", "2015-09-15 12:34:56"},
                             {"UTC", "2015-09-15 04:34:56"},
                             {"America/New_York", "2015-09-15 00:34:56"}};
  EXPECT_EQ(TimestampToText(stamp).bytes(), EXPECTED_FOR_ZONE(expected));
  // This stamp comes from a second reading, at 008 ms. Cutting it to ten digits leaves the same
  // second, so the expected time does not change.
  EXPECT_EQ(TimestampToText(CurrentTimestamp(true)).bytes(), EXPECTED_FOR_ZONE(expected10));
}

TEST_F(FakeClockTest, CurrentDateTimeIsCutToTheSecond) {
  // The last millisecond of a second tells cutting from rounding: a rounded time would read
  // 12:34:57 in Shanghai instead of 12:34:56.000.
  SetClock(1442291696999);
  const ByZone expected = {{"Asia/Shanghai", "2015-09-15 12:34:56.000"},
                           {"UTC", "2015-09-15 04:34:56.000"},
                           {"America/New_York", "2015-09-15 00:34:56.000"}};
  platform::SYSTEMTIME time;
  ASSERT_EQ(platform::VariantTimeToSystemTime(CurrentDateTime(), &time), 1);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear, time.wMonth,
                time.wDay, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
  EXPECT_EQ(std::string(text), EXPECTED_FOR_ZONE(expected));
}

// ---- TimestampToText, 10 digits ----

TEST_F(TimestampTest, TenDigitRoundTripGivesTheLocalTime) {
  // Both clock types are tried. The inner LcTime hides the fixture's "C" until the end of each
  // pass.
  for (const char* locale : {"C", "en_US.UTF-8"}) {
    SCOPED_TRACE(locale);
    LcTime lc(locale);
    ASSERT_TRUE(lc.ok()) << "locale missing: run scripts/install-deps.sh";
    const Text stamp = CurrentTimestamp(true);
    const std::int64_t seconds = std::stoll(stamp.bytes());
    const char* format = LocaleClockType() == 0 ? "%Y-%m-%d %I:%M:%S" : "%Y-%m-%d %H:%M:%S";
    EXPECT_EQ(TimestampToText(stamp).bytes(), LocalText(seconds, format));
  }
}

TEST_F(TimestampTest, TenDigitKnownInstants) {
  // Each stamp is ten characters long, and that length alone selects this path: "abcdefghij" and
  // nine spaces followed by a 1 come here too. In clock12 midnight reads as 12 and the afternoon
  // loses its mark, so 00:34:56 becomes 12:34:56 and 19:00:00 becomes 07:00:00.
  struct Row {
    const char* stamp;
    ByZone clock24;
    ByZone clock12;
  } rows[] = {
      {.stamp = "1442291696",
       .clock24 = {{"Asia/Shanghai", "2015-09-15 12:34:56"},
                   {"UTC", "2015-09-15 04:34:56"},
                   {"America/New_York", "2015-09-15 00:34:56"}},
       .clock12 = {{"Asia/Shanghai", "2015-09-15 12:34:56"},
                   {"UTC", "2015-09-15 04:34:56"},
                   {"America/New_York", "2015-09-15 12:34:56"}}},
      // New York's spring change: 01:59:59 EST is followed by 03:00:00 EDT.
      {.stamp = "1710053999",
       .clock24 = {{"Asia/Shanghai", "2024-03-10 14:59:59"},
                   {"UTC", "2024-03-10 06:59:59"},
                   {"America/New_York", "2024-03-10 01:59:59"}},
       .clock12 = {{"Asia/Shanghai", "2024-03-10 02:59:59"},
                   {"UTC", "2024-03-10 06:59:59"},
                   {"America/New_York", "2024-03-10 01:59:59"}}},
      {.stamp = "1710054000",
       .clock24 = {{"Asia/Shanghai", "2024-03-10 15:00:00"},
                   {"UTC", "2024-03-10 07:00:00"},
                   {"America/New_York", "2024-03-10 03:00:00"}},
       .clock12 = {{"Asia/Shanghai", "2024-03-10 03:00:00"},
                   {"UTC", "2024-03-10 07:00:00"},
                   {"America/New_York", "2024-03-10 03:00:00"}}},
      // The autumn change: 01:59:59 EDT is followed by 01:00:00 EST.
      {.stamp = "1730613599",
       .clock24 = {{"Asia/Shanghai", "2024-11-03 13:59:59"},
                   {"UTC", "2024-11-03 05:59:59"},
                   {"America/New_York", "2024-11-03 01:59:59"}},
       .clock12 = {{"Asia/Shanghai", "2024-11-03 01:59:59"},
                   {"UTC", "2024-11-03 05:59:59"},
                   {"America/New_York", "2024-11-03 01:59:59"}}},
      {.stamp = "1730613600",
       .clock24 = {{"Asia/Shanghai", "2024-11-03 14:00:00"},
                   {"UTC", "2024-11-03 06:00:00"},
                   {"America/New_York", "2024-11-03 01:00:00"}},
       .clock12 = {{"Asia/Shanghai", "2024-11-03 02:00:00"},
                   {"UTC", "2024-11-03 06:00:00"},
                   {"America/New_York", "2024-11-03 01:00:00"}}},
      // Text that does not begin with a number reads as 0: the epoch.
      {.stamp = "abcdefghij",
       .clock24 = {{"Asia/Shanghai", "1970-01-01 08:00:00"},
                   {"UTC", "1970-01-01 00:00:00"},
                   {"America/New_York", "1969-12-31 19:00:00"}},
       .clock12 = {{"Asia/Shanghai", "1970-01-01 08:00:00"},
                   {"UTC", "1970-01-01 12:00:00"},
                   {"America/New_York", "1969-12-31 07:00:00"}}},
      {.stamp = "         1",
       .clock24 =  // ToInteger skips leading spaces
       {{"Asia/Shanghai", "1970-01-01 08:00:01"},
        {"UTC", "1970-01-01 00:00:01"},
        {"America/New_York", "1969-12-31 19:00:01"}},
       .clock12 = {{"Asia/Shanghai", "1970-01-01 08:00:01"},
                   {"UTC", "1970-01-01 12:00:01"},
                   {"America/New_York", "1969-12-31 07:00:01"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stamp);
    EXPECT_EQ(TimestampToText(row.stamp).bytes(), EXPECTED_FOR_ZONE(row.clock24));
    // Made after the 24-hour check and destroyed at the end of the pass, so the next row starts
    // under the fixture's locale again.
    LcTime twelve("en_US.UTF-8");
    ASSERT_TRUE(twelve.ok());
    EXPECT_EQ(TimestampToText(row.stamp).bytes(), EXPECTED_FOR_ZONE(row.clock12));
  }
}

// ---- TimestampToText, thirteen digits and the script path ----

TEST_F(TimestampTest, ThirteenDigitKnownInstants) {
  // The milliseconds are dropped, not rounded: a stamp ending in 696999 still reads :56. Hours,
  // minutes and seconds keep two digits although the month and day do not.
  struct Row {
    const char* stamp;
    ByZone expected;
  } rows[] = {
      {.stamp = "1442291696007",
       .expected = {{"Asia/Shanghai", "2015-9-15 12:34:56"},
                    {"UTC", "2015-9-15 04:34:56"},
                    {"America/New_York", "2015-9-15 00:34:56"}}},
      {.stamp = "1441427696999",
       .expected =  // a one-digit day
       {{"Asia/Shanghai", "2015-9-5 12:34:56"},
        {"UTC", "2015-9-5 04:34:56"},
        {"America/New_York", "2015-9-5 00:34:56"}}},
      {.stamp = "1710053999000",
       .expected = {{"Asia/Shanghai", "2024-3-10 14:59:59"},
                    {"UTC", "2024-3-10 06:59:59"},
                    {"America/New_York", "2024-3-10 01:59:59"}}},
      {.stamp = "1710054000000",
       .expected = {{"Asia/Shanghai", "2024-3-10 15:00:00"},
                    {"UTC", "2024-3-10 07:00:00"},
                    {"America/New_York", "2024-3-10 03:00:00"}}},
      {.stamp = "1730613599000",
       .expected = {{"Asia/Shanghai", "2024-11-3 13:59:59"},
                    {"UTC", "2024-11-3 05:59:59"},
                    {"America/New_York", "2024-11-3 01:59:59"}}},
      {.stamp = "1730613600000",
       .expected = {{"Asia/Shanghai", "2024-11-3 14:00:00"},
                    {"UTC", "2024-11-3 06:00:00"},
                    {"America/New_York", "2024-11-3 01:00:00"}}},
      // The empty text reads as 0 and takes the script path: the Unix epoch.
      {.stamp = "",
       .expected = {{"Asia/Shanghai", "1970-1-1 08:00:00"},
                    {"UTC", "1970-1-1 00:00:00"},
                    {"America/New_York", "1969-12-31 19:00:00"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stamp);
    EXPECT_EQ(TimestampToText(row.stamp).bytes(), EXPECTED_FOR_ZONE(row.expected));
  }
  // The script path does not depend on the locale's clock.
  LcTime twelve("en_US.UTF-8");
  ASSERT_TRUE(twelve.ok());
  // The New York row shows the difference best: 00:34:56 stays as it is here, while the ten-digit
  // path writes 12:34:56 for the same second under this locale.
  EXPECT_EQ(TimestampToText("1442291696007").bytes(), EXPECTED_FOR_ZONE(rows[0].expected));
}

// Plain digits are written directly; a leading space is still a number to the engine but sends
// the same instant through the script path, so the two paths can be compared instant by instant:
// the last second of a minute, DST changes, the epoch, the year 9999, and a spread of instants.
TEST_F(TimestampTest, DirectTextIsWhatTheScriptPathGives) {
  // The direct path is not tied to thirteen digits, so "0", "59999" and a fifteen-digit stamp are
  // compared as well.
  std::vector<std::string> stamps = {"1442291696007", "1710053999000",  "1710053999999",
                                     "1710054000000", "1730613599000",  "1730613599500",
                                     "1730613600000", "1735689599999",  "0",
                                     "59999",         "253402300799999"};
  // A fixed start value gives the same 200 instants on each run, so a failure can be repeated. The
  // unsigned arithmetic wraps at 64 bits, which the language defines. The low bits of such a
  // sequence repeat after few steps, which is why they are shifted out before the remainder is
  // taken.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 200; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Thirteen digits (ten would take the seconds path), 2001 to about 2100, and a :59 second
    // among every few.
    std::int64_t ms = 1000000000000 + static_cast<std::int64_t>((state >> 11) % 3102444800000u);
    if (i % 4 == 0) {
      // Moves the instant to second 59 of its own minute and keeps its milliseconds. For example
      // 1442291696007 goes to the minute start 1442291640000, then to 1442291699000, and ends as
      // 1442291699007.
      ms = ms / 60000 * 60000 + 59000 + ms % 1000;
    }
    stamps.push_back(std::to_string(ms));
  }
  for (const std::string& stamp : stamps) {
    SCOPED_TRACE(stamp);
    const Text direct = TimestampToText(Text(stamp));
    // Two failed conversions would both be empty and compare equal, so the comparison below proves
    // something only when this holds.
    EXPECT_FALSE(direct.empty());
    EXPECT_EQ(direct.bytes(), TimestampToText(Text(" " + stamp)).bytes());
  }
}

// Every ordinary second is written without a script heap, the last one of a minute too; the
// rows above show that it reads as the script path reads it.
TEST_F(TimestampTest, OrdinarySecondsNeedNoScriptHeap) {
  // The count of heaps is taken around all four conversions: one that ran a script would raise it.
  // The check for non-empty text keeps a conversion that simply gave up from passing.
  const platform::ScriptHeapCounts before = platform::CountScriptHeaps();
  for (const char* stamp : {"1710053999000", "1442291699999", "1442291640000", "1483228799500"}) {
    SCOPED_TRACE(stamp);
    EXPECT_FALSE(TimestampToText(stamp).empty());
  }
  EXPECT_EQ(platform::CountScriptHeaps().created, before.created);
}

// Switches the process's zone for one test and puts the old one back.
class ScopedZone {
 public:
  // The old zone is saved before setenv replaces it. localtime_r is not required to look at TZ
  // again by itself, so tzset must follow each change. The environment belongs to the whole
  // process: no other thread may read it or convert times while the zone is being switched.
  explicit ScopedZone(const char* zone) : saved_(Zone()) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    setenv("TZ", saved_.c_str(), 1);
    tzset();
  }
  // A copy would put the saved zone back a second time, possibly while another zone was meant to
  // be in force.
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::string saved_;
};

// Where the zone data counts leap seconds, the leap second is written as second 60, as the
// engine writes it, and the seconds around it as they are.
TEST_F(TimestampTest, ALeapSecondIsWrittenAsTheEngineWritesIt) {
  ScopedZone zone("right/UTC");
  // The last leap second so far came at the end of 2016; with leap seconds counted, the clock
  // reads 1483228826 for it.
  std::int64_t leap = 0;
  // Searches the minute from 1483228800, which is 2017-01-01 00:00:00 UTC when leap seconds are
  // not counted. With them counted, the 26 earlier ones move the second numbered 60 to 1483228826.
  // Without such zone data no second here reads 60, leap stays 0 and the test is skipped.
  for (std::int64_t t = 1483228800; t < 1483228800 + 60; ++t) {
    if (LocalText(t, "%S") == "60") {
      leap = t;
    }
  }
  if (leap == 0) {
    GTEST_SKIP() << "no zone data with leap seconds (right/UTC)";
  }
  auto text = [](std::int64_t seconds) {
    // Appending "500" turns seconds into a thirteen-digit stamp half a second later, which must
    // still be written as the same second.
    return TimestampToText(Text(std::to_string(seconds) + "500")).bytes();
  };
  EXPECT_EQ(text(leap - 1), "2016-12-31 23:59:59");
  EXPECT_EQ(text(leap), "2016-12-31 23:59:60");
  EXPECT_EQ(text(leap + 1), "2017-1-1 00:00:00");
}

TEST_F(TimestampTest, ScriptPathFailsQuietly) {
  // Not a number: an invalid date, whose text has fewer than six fields.
  EXPECT_EQ(TimestampToText("hello").bytes(), "");
  EXPECT_EQ(TimestampToText("12345678901234567890123").bytes(), "");  // beyond the date range
  // Text that would close the script's string literal stays inside it.
  EXPECT_EQ(TimestampToText("0');d.setTime(86400000);('").bytes(), "");
  // The backslash must be escaped as well as the apostrophe. If only the apostrophe were, the
  // script would see an escaped backslash followed by an apostrophe that closes the literal, and
  // the setTime call would run and give a date instead of empty text.
  EXPECT_EQ(TimestampToText("0\\');d.setTime(86400000);//").bytes(), "");
  EXPECT_EQ(TimestampToText("1\n2").bytes(), "");
  // The failing conversions above must also undo any apartment initialisation they made, so the
  // count is back at zero.
  EXPECT_EQ(platform::ApartmentInitCount(), 0);
}

TEST_F(TimestampTest, ScriptPathWithoutTheControlGivesTheEmptyText) {
  // The registration is shared by the whole process, so it has to be restored below for later
  // tests. The checks in between are EXPECT and not ASSERT because an early return would skip
  // that.
  platform::UnregisterClass(u"ScriptControl");
  // This stamp is plain digits and needs no script heap, yet it too gives empty text without the
  // class: the direct path fails where the script path would.
  EXPECT_EQ(TimestampToText("1442291696007").bytes(), "");
  EXPECT_EQ(platform::ApartmentInitCount(), 0);
  platform::RegisterScriptControlClasses();
  EXPECT_NE(TimestampToText("1442291696007").bytes(), "");
}

TEST_F(TimestampTest, LeavesTheCallersApartmentAsItWas) {
  // The count stands at 1 before the conversions. One that uninitialised without having
  // initialised would leave 0, and one that forgot to uninitialise would leave 2 or more.
  ASSERT_TRUE(platform::Succeeded(platform::CoInitialize(nullptr)));
  EXPECT_NE(TimestampToText("1442291696007").bytes(), "");
  EXPECT_NE(TimestampToText("1442291696").bytes(), "");
  EXPECT_EQ(platform::ApartmentInitCount(), 1);
  platform::CoUninitialize();
  EXPECT_EQ(platform::ApartmentInitCount(), 0);
}

// A log line takes its date and time and its milliseconds from one timestamp.
TEST_F(TimestampTest, LogLineTimeFromOneTimestampOfTheRealClock) {
  const Text now = CurrentTimestamp();
  const std::int64_t ms = std::stoll(now.bytes());
  // The dash in %-m and %-d, a glibc extension, drops the leading zero, to match the
  // thirteen-digit form.
  EXPECT_EQ(TimestampToText(now).bytes(), LocalText(ms / 1000, "%Y-%-m-%-d %H:%M:%S"));
  EXPECT_EQ(std::stoi(TextRight(now, 3).bytes()), ms % 1000);
}

TEST_F(TimestampTest, ConcurrentCallsOnWorkerThreads) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&bad] {
      for (int i = 0; i < 25; ++i) {
        const Text stamp = CurrentTimestamp();
        const Text text = TimestampToText(stamp);
        const Text tenText = TimestampToText(CurrentTimestamp(true));
        // The shortest thirteen-digit result, such as 2015-9-5 12:34:56, has 17 characters and the
        // ten-digit one has 19, so an empty result counts as bad. The clock type shows that the
        // worker threads see the fixture's locale as well.
        if (TextLength(text) < 16 || TextLength(tenText) != 19 || LocaleClockType() != 1) {
          ++bad;
        }
      }
    });
  }
  // The threads hold a reference to bad, so they must all be joined before it is read and goes out
  // of scope.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

// ---- LocaleClockType ----

TEST_F(TimestampTest, LocaleClockType) {
  EXPECT_EQ(LocaleClockType(), 1);
  {
    LcTime twelve("en_US.UTF-8");
    ASSERT_TRUE(twelve.ok()) << "locale missing: run scripts/install-deps.sh";
    EXPECT_EQ(LocaleClockType(), 0);
  }
  EXPECT_EQ(LocaleClockType(), 1);
}

// ---- FormatDateTime ----

TEST_F(TimestampTest, FormatDateTimePictures) {
  // 2015-09-05 13:04:06
  const DateTime t = 42252.0 + (13 * 3600 + 4 * 60 + 6) / double{kSecondsPerDay};
  // What a part becomes when its text is too long. The rows below place the limit: 49 characters
  // are written, 50 are not, as in a 50-byte buffer that also needs a terminating zero.
  const std::string spaces(50, ' ');
  // The date and time parts are judged separately and joined without a separator, so a picture has
  // to bring its own space: "yyy" and "s s" give "2015" and "6 6", together "20156 6". The picture
  // "d" is too short and vanishes, while "d  " has three bytes and gives the day with its spaces.
  // force24 makes hh write 13 where it would otherwise write 01.
  struct Row {
    const char* date;
    const char* time;
    bool force24;
    std::string expected;
  } rows[] = {
      {.date = "yyyy-MM-dd ",
       .time = "HH:mm:ss",
       .force24 = false,
       .expected = "2015-09-05 13:04:06"},
      {.date = "yyyy-MM-dd ",
       .time = "hh:mm:ss",
       .force24 = false,
       .expected = "2015-09-05 01:04:06"},
      {.date = "yyyy-MM-dd ",
       .time = "hh:mm:ss",
       .force24 = true,
       .expected = "2015-09-05 13:04:06"},
      {.date = "dddd, d MMMM yyyy",
       .time = " h:mm tt",
       .force24 = false,
       .expected = "Saturday, 5 September 2015 1:04 PM"},
      // A picture of two bytes or fewer leaves its part empty.
      {.date = "yy", .time = "HH", .force24 = false, .expected = ""},
      {.date = "", .time = "", .force24 = false, .expected = ""},
      {.date = "d", .time = "HH:mm", .force24 = false, .expected = "13:04"},
      {.date = "yyyy", .time = "ss", .force24 = false, .expected = "2015"},
      {.date = "yyy", .time = "s s", .force24 = false, .expected = "20156 6"},
      // A part that does not fit the 50-byte buffer stays 50 spaces.
      {.date = "'0123456789012345678901234567890123456789012345678'",
       .time = "",
       .force24 = false,
       .expected = "0123456789012345678901234567890123456789012345678"},
      {.date = "'01234567890123456789012345678901234567890123456789'",
       .time = "HH",
       .force24 = false,
       .expected = spaces},
      {.date = "d  ",
       .time = "'01234567890123456789012345678901234567890123456789' HH",
       .force24 = false,
       .expected = "5  " + spaces},
      {.date = "yyyy-MM-dd ",
       .time = "'01234567890123456789012345678901234567890123456789'",
       .force24 = false,
       .expected = "2015-09-05 " + spaces},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.date) + "|" + row.time);
    EXPECT_EQ(FormatDateTime(t, row.date, row.time, row.force24).bytes(), row.expected);
  }
}

TEST_F(TimestampTest, FormatDateTimeOfAnInvalidDateIsEmpty) {
  // The finite values just outside the range lie one day beyond each end. The checks after the
  // loop take the ends themselves: the first day at midnight and the last day at noon are still
  // valid.
  const double invalid[] = {
      std::nan(""), INFINITY, -INFINITY, kLastAutomationDay + 1.0, kFirstAutomationDay - 1.0,
      1e300};
  for (double value : invalid) {
    SCOPED_TRACE(value);
    EXPECT_EQ(FormatDateTime(value, "yyyy-MM-dd ", "HH:mm:ss").bytes(), "");
    EXPECT_EQ(FormatDateTime(value, "", "").bytes(), "");
  }
  EXPECT_EQ(FormatDateTime(kFirstAutomationDay, "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "0100-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(kLastAutomationDay + 0.5, "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "9999-12-31 12:00:00");
}

// ---- DateTime operations ----

TEST_F(TimestampTest, TextToDateTime) {
  // Day 25569 is 1970-01-01 counted from 1899-12-30; the eight hours are a third of a day. The
  // text names no zone, so the result is the same in each zone the test runs in.
  const DateTime epoch = 25569.0 + 8.0 / 24.0;
  // Below day 0 the whole part is negative but the fraction still counts forward from midnight:
  // -1.25 is 06:00 on 1899-12-29, not 18:00 on the day before. The value 0 is returned both for
  // unreadable text and for midnight of 1899-12-30.
  struct Row {
    const char* text;
    DateTime expected;
  } rows[] = {
      {.text = "1970-01-01 08:00:00", .expected = epoch},
      {.text = "1970.01.01 08:00:00", .expected = epoch},
      {.text = "1970/1/1 8:00:00", .expected = epoch},
      {.text = "  1970-1-1   8:0:0  ", .expected = epoch},
      {.text = "1970-01-01 08:00", .expected = epoch},
      {.text = "1970-01-01", .expected = 25569.0},
      {.text = "1899-12-30 00:00:00", .expected = 0.0},
      {.text = "1899-12-29 06:00:00", .expected = -1.25},
      {.text = "2000-02-29 12:00:00", .expected = 36585.5},
      {.text = "9999-12-31 00:00:00", .expected = kLastAutomationDay},
      {.text = "0100-01-01 00:00:00", .expected = kFirstAutomationDay},
      // Not a date and time, or one that does not exist: 0.
      {.text = "", .expected = 0.0},
      {.text = "1970-01-01T08:00:00", .expected = 0.0},
      {.text = "1970-01.01 08:00:00", .expected = 0.0},
      {.text = "1970-01-01 08:00:00 x", .expected = 0.0},
      {.text = "1970-01-01 08", .expected = 0.0},
      {.text = "1970-02-30 08:00:00", .expected = 0.0},
      {.text = "1970-01-01 24:00:00", .expected = 0.0},
      {.text = "1970-01-01 08:60:00", .expected = 0.0},
      {.text = "12345-01-01", .expected = 0.0},
      {.text = "99-01-01", .expected = 0.0},
      {.text = "1970-001-01", .expected = 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // 1e-9 of a day is about 0.09 ms, far less than the one second that the text can express.
    EXPECT_NEAR(TextToDateTime(row.text), row.expected, 1e-9);
  }
}

TEST_F(TimestampTest, AddSecondsAndSecondsBetween) {
  const DateTime epoch = TextToDateTime("1970-01-01 08:00:00");
  EXPECT_EQ(AddSeconds(epoch, 0), epoch);
  // Plain arithmetic on the day count, with no zone involved: starting from 08:00, the result is
  // Shanghai's local time wherever the test runs.
  EXPECT_EQ(FormatDateTime(AddSeconds(epoch, 1442291696), "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "2015-09-15 12:34:56");
  EXPECT_EQ(FormatDateTime(AddSeconds(epoch, -1), "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "1970-01-01 07:59:59");
  EXPECT_EQ(FormatDateTime(AddSeconds(epoch, 2147483647), "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "2038-01-19 11:14:07");
  // On both sides of day 0, where the stored fraction of a negative day counts forward.
  EXPECT_EQ(FormatDateTime(AddSeconds(-1.25, 3600), "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "1899-12-29 07:00:00");
  // 0.25 is 06:00 on day 0; seven hours earlier is 23:00 on day -1, stored as -1 minus 23/24.
  // Adding the seconds straight to the stored value would land on a different time.
  EXPECT_EQ(FormatDateTime(AddSeconds(0.25, -7 * 3600), "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "1899-12-29 23:00:00");
  // -0.5 has whole part 0 and so means noon of 1899-12-30, the same as 0.5. One day earlier is
  // noon of 1899-12-29, which is stored as -1.5.
  EXPECT_EQ(FormatDateTime(AddSeconds(-0.5, -kSecondsPerDay), "yyyy-MM-dd ", "HH:mm:ss").bytes(),
            "1899-12-29 12:00:00");

  // The pairs around day 0 show why the stored values cannot simply be subtracted: 01:00 on day 0
  // and 23:00 on day -1 are stored two whole days apart, although only 7200 seconds lie between
  // them. In the last row the difference is 2147483648, one more than a signed 32-bit number
  // holds, so it comes out negative.
  struct Row {
    const char* later;
    const char* earlier;
    double expected;
  } rows[] = {
      {.later = "2015-09-15 12:34:56", .earlier = "1970-01-01 08:00:00", .expected = 1442291696},
      {.later = "1970-01-01 08:00:00", .earlier = "2015-09-15 12:34:56", .expected = -1442291696},
      {.later = "1970-01-01 08:00:03", .earlier = "1970-01-01 08:00:00", .expected = 3},
      {.later = "1970-01-01 08:00:00", .earlier = "1970-01-01 08:00:03", .expected = -3},
      {.later = "1970-01-01 08:00:00", .earlier = "1970-01-01 08:00:00", .expected = 0},
      {.later = "1899-12-30 01:00:00", .earlier = "1899-12-29 23:00:00", .expected = 7200},
      {.later = "1899-12-29 06:00:00", .earlier = "1899-12-28 18:00:00", .expected = 43200},
      {.later = "2038-01-19 11:14:08",
       .earlier = "1970-01-01 08:00:00",
       .expected = -2147483648.0},  // kept in 32 bits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.later) + " - " + row.earlier);
    EXPECT_EQ(SecondsBetween(TextToDateTime(row.later), TextToDateTime(row.earlier)), row.expected);
  }
  // Every whole number of seconds over a day counts in full, either way round.
  for (std::int32_t n = -kSecondsPerDay; n <= kSecondsPerDay; n += 7) {
    const DateTime later = AddSeconds(epoch, n);
    // Most seconds are not exact fractions of a day in binary, so a difference may fall just short
    // of a whole number; cutting it would lose a second. ASSERT ends the test at the first
    // mismatch instead of reporting thousands.
    ASSERT_EQ(SecondsBetween(later, epoch), n);
    ASSERT_EQ(SecondsBetween(epoch, later), -n);
  }
  // A value that is no date, on either side, gives 0, the same as two equal times.
  EXPECT_EQ(SecondsBetween(std::nan(""), epoch), 0);
  EXPECT_EQ(SecondsBetween(epoch, INFINITY), 0);
}

TEST_F(TimestampTest, CurrentDateTimeIsTheLocalTimeInWholeSeconds) {
  const std::int64_t before = NowMilliseconds() / 1000;
  const DateTime now = CurrentDateTime();
  const std::int64_t after = NowMilliseconds() / 1000;
  const Text text = FormatDateTime(now, "yyyy-MM-dd ", "HH:mm:ss");
  bool matched = false;
  // The clock may pass into a new second between the readings, so a match with any second from
  // before to after is accepted.
  for (std::int64_t s = before; s <= after; ++s) {
    matched = matched || text.bytes() == LocalText(s, "%Y-%m-%d %H:%M:%S");
  }
  EXPECT_TRUE(matched) << text.bytes();
  // A present-day date held as a double is exact to about a microsecond, well within the 1 ms
  // allowed, while a time that had kept half a second would miss by 0.5.
  const double seconds = now * double{kSecondsPerDay};
  EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
}

}  // namespace
}  // namespace kelvaro
