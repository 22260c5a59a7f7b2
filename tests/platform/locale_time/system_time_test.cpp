// The checks of a calendar record's fields.
#include "platform/locale_time/system_time.h"

#include <gtest/gtest.h>

#include "records.h"

namespace kelvaro::platform {
namespace {

// Runs one table of records through DateFieldsValid and TimeFieldsValid. Both functions see each
// record, including those that are wrong only in the other's fields, which shows that the two
// checks are independent. The formatters rely on this split, as each of them refuses a record only
// for the fields it writes.
TEST(SystemTimeTest, FieldChecks) {
  struct Row {
    // Shown in the trace when a row fails, since many records differ by a single number.
    const char* name;
    SYSTEMTIME record;
    // The two answers are kept apart: hour 24 on 5 September has a valid date but not a valid
    // time.
    bool dateValid;
    bool timeValid;
  };
  // Limits are tried on both sides where it matters: years 100 and 9999 pass, 99 and 10000 fail.
  // Each failing row breaks one field only, so a missing check cannot hide behind another. For
  // leap years, 2016 passes by the rule of four, 1900 fails as a century, and 2000 passes because
  // 400 divides it.
  const Row rows[] = {
      {.name = "an ordinary instant",
       .record = Make(2015, 9, 5, 13, 4, 6, 7),
       .dateValid = true,
       .timeValid = true},
      {.name = "the first day", .record = Make(100, 1, 1), .dateValid = true, .timeValid = true},
      {.name = "the last millisecond",
       .record = Make(9999, 12, 31, 23, 59, 59, 999),
       .dateValid = true,
       .timeValid = true},
      {.name = "year 99", .record = Make(99, 12, 31), .dateValid = false, .timeValid = true},
      {.name = "year 10000", .record = Make(10000, 1, 1), .dateValid = false, .timeValid = true},
      {.name = "month 0", .record = Make(2015, 0, 1), .dateValid = false, .timeValid = true},
      {.name = "month 13", .record = Make(2015, 13, 1), .dateValid = false, .timeValid = true},
      {.name = "day 0", .record = Make(2015, 9, 0), .dateValid = false, .timeValid = true},
      {.name = "31 September", .record = Make(2015, 9, 31), .dateValid = false, .timeValid = true},
      {.name = "29 February of a leap year",
       .record = Make(2016, 2, 29),
       .dateValid = true,
       .timeValid = true},
      {.name = "29 February of 1900",
       .record = Make(1900, 2, 29),
       .dateValid = false,
       .timeValid = true},
      {.name = "29 February of 2000",
       .record = Make(2000, 2, 29),
       .dateValid = true,
       .timeValid = true},
      {.name = "hour 24", .record = Make(2015, 9, 5, 24), .dateValid = true, .timeValid = false},
      {.name = "minute 60",
       .record = Make(2015, 9, 5, 0, 60),
       .dateValid = true,
       .timeValid = false},
      {.name = "second 60 (no leap seconds)",
       .record = Make(2015, 9, 5, 0, 0, 60),
       .dateValid = true,
       .timeValid = false},
      {.name = "millisecond 1000",
       .record = Make(2015, 9, 5, 0, 0, 0, 1000),
       .dateValid = true,
       .timeValid = false},
      {.name = "a day of the week out of range is not read",
       .record = Make(2015, 9, 5, 0, 0, 0, 0, 9),
       .dateValid = true,
       .timeValid = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT lets the second check run even if the first fails, and the record is printed because
    // the trace gives only the row's name.
    EXPECT_EQ(DateFieldsValid(row.record), row.dateValid) << Show(row.record);
    EXPECT_EQ(TimeFieldsValid(row.record), row.timeValid) << Show(row.record);
  }
}

}  // namespace
}  // namespace kelvaro::platform
