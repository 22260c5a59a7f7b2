// The date text of every control: Date.prototype.toString in the six-field local-time form, on
// the real engine in several time zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/variant.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

// Dates render in six fields, local time, with the zone of the instant.
class ScriptControlDateTest : public ScriptControlTest {
 protected:
  // Changes the zone for the whole process: the 1 makes setenv replace an existing TZ, and tzset
  // makes the C library's local-time conversions take up the new value.
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    ScriptControlTest::SetUp();
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // SetZone changes the variable.
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) {
      savedZone_ = zone;
    }
  }
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      // An unset TZ means the system's default zone, which is not the same as an empty one, so the
      // variable is removed rather than written back as empty text.
      unsetenv("TZ");
    }
    tzset();
    ScriptControlTest::TearDown();
  }

 private:
  // Empty when TZ was not set at the start of the test.
  std::optional<std::string> savedZone_;
};

TEST_F(ScriptControlDateTest, DatesRenderInTheSixFieldForm) {
  struct Row {
    const char* zone;
    std::u16string code;
    std::u16string expected;
  };
  // Months count from 0, so 8 is September. Date.UTC(2015, 8, 5, 1, 2, 3) is 01:02:03 UTC, which
  // at +8 hours gives 09:02:03, with the day written as 5 and not 05. new Date(-1) is one
  // millisecond before the epoch and must round down to 07:59:59. The two New York rows differ
  // only by daylight saving: -0400 in July, -0500 in January.
  const std::vector<Row> rows = {
      {.zone = "Asia/Shanghai",
       .code = u"new Date(2015, 8, 15, 12, 34, 56)",
       .expected = u"Tue Sep 15 12:34:56 UTC+0800 2015"},
      {.zone = "Asia/Shanghai",
       .code = u"new Date(Date.UTC(2015, 8, 5, 1, 2, 3))",
       .expected = u"Sat Sep 5 09:02:03 UTC+0800 2015"},
      {.zone = "Asia/Shanghai",
       .code = u"new Date(0)",
       .expected = u"Thu Jan 1 08:00:00 UTC+0800 1970"},
      {.zone = "Asia/Shanghai",
       .code = u"new Date(-1)",
       .expected = u"Thu Jan 1 07:59:59 UTC+0800 1970"},
      {.zone = "UTC",
       .code = u"new Date(Date.UTC(2000, 1, 29, 23, 59, 59, 999))",
       .expected = u"Tue Feb 29 23:59:59 UTC+0000 2000"},
      {.zone = "America/New_York",
       .code = u"new Date(Date.UTC(2015, 6, 1, 16, 0, 0))",
       .expected = u"Wed Jul 1 12:00:00 UTC-0400 2015"},
      {.zone = "America/New_York",
       .code = u"new Date(Date.UTC(2015, 0, 1, 17, 0, 0))",
       .expected = u"Thu Jan 1 12:00:00 UTC-0500 2015"},
      {.zone = "Asia/Kolkata",
       .code = u"new Date(Date.UTC(2015, 0, 1, 0, 0, 0))",
       .expected = u"Thu Jan 1 05:30:00 UTC+0530 2015"},
      {.zone = "Asia/Shanghai", .code = u"new Date(NaN)", .expected = u"NaN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + Narrow(row.code));
    // The zone is in place before the control is made, so each control sees a single zone.
    SetZone(row.zone);
    auto control = NewControl(u"ScriptControl", u"JScript");
    ASSERT_NE(control, nullptr);
    Call(*control, u"ExecuteStatement",
         {Variant(u"function timea() { return " + row.code + u"; }")});
    // Three routes to the same text: a Date returned by Run and made into text as a result, an
    // explicit toString, and concatenation, where a Date prefers its string form to its number.
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"timea")}).value, Variant(row.expected));
    EXPECT_EQ(Eval(*control, row.code + u".toString()"), Variant(row.expected));
    EXPECT_EQ(Eval(*control, u"'' + " + row.code), Variant(row.expected));
  }
}

TEST_F(ScriptControlDateTest, TheDateTextReadsTheDateWhateverScriptsChange) {
  SetZone("Asia/Shanghai");
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  // If the text were built through this replaceable method, the next line would show the epoch,
  // Thu Jan 1 08:00:00 UTC+0800 1970, instead of the September date.
  Eval(*control, u"Date.prototype.getTime = function () { return 0; }");
  EXPECT_EQ(Eval(*control, u"String(new Date(2015, 8, 15, 12, 34, 56))"),
            Variant(u"Tue Sep 15 12:34:56 UTC+0800 2015"));
  // Not a Date: the built-in rejects it.
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"Date.prototype.toString.call({})")}).hr,
            DISP_E_EXCEPTION);
  // Object.keys lists only enumerable properties, so 0 means that toString is as hidden from
  // for-in loops as a built-in method. The assignment to getTime above keeps that property's
  // hidden state and adds nothing.
  EXPECT_EQ(Eval(*control, u"Object.keys(Date.prototype).length"), Variant(std::int32_t{0}));
}

}  // namespace
}  // namespace kelvaro::platform
