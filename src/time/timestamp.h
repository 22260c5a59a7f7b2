// Timestamps and time text: the time stamps of the log, and the DateTime operations they use.
//
// A timestamp is a text of decimal digits counting from the Unix epoch (1970-01-01 00:00:00
// UTC) in every time zone: 13 digits are the whole seconds followed by exactly three digits of
// milliseconds, 10 digits are the whole seconds. TimestampToText renders the local time of the
// instant a timestamp denotes.
//
// A log line takes its date, time and milliseconds from ONE 13-digit timestamp:
//   const Text stamp = CurrentTimestamp();
//   ... TimestampToText(stamp) ... ":" ... TextRight(stamp, 3) ...
// so the milliseconds always belong to the second shown.
//
// All routines may run on several threads at once; TimestampToText holds an apartment
// (ApartmentScope) on the calling thread for the length of the call and uses a script control of
// its own.
#pragma once

#include <cstdint>

#include "platform/locale_time/locale_time.h"
#include "support/text.h"

namespace kelvaro {

// The current time as a timestamp: 13 digits, or 10 when `tenDigits` is true. Seconds and
// milliseconds come from one reading of the clock.
Text CurrentTimestamp(bool tenDigits = false);

// The timestamp text of one clock reading; CurrentTimestamp is this applied to the clock. The
// seconds are written as plain digits and the milliseconds as exactly three digits after them;
// then the 13-digit form is padded with "0" to at least 13 characters (a longer text is not cut),
// and the 10-digit form is cut or padded with "0" to exactly 10. Milliseconds outside 0..999 are
// carried into the seconds.
Text TimestampFromClock(const platform::ClockReading& reading, bool tenDigits = false);

// The local date and time of a timestamp, or the empty text.
// - A text of exactly 10 bytes is read with ToInteger as seconds (a text that does not begin with
//   a number gives 0, the epoch) and written "2015-09-15 12:34:56": month and day padded, hours
//   00-23, or 01-12 without an AM/PM marker when the locale has a 12-hour clock.
// - Any other text, the 13-digit form among them, is read as milliseconds by the script engine
//   and written "2015-9-15 12:34:56": month and day without leading zeros, the time as the
//   engine writes it. The empty text reads as 0, the epoch. A text the engine cannot read as a
//   number gives the empty text, as does a failure to create the script control.
Text TimestampToText(const Text& timestamp);

// The locale's clock type: 0 for a 12-hour clock, 1 for a 24-hour clock; 0 when the locale
// cannot be read.
std::int32_t LocaleClockType();

// dateTime formatted with a date picture and then a time picture (the picture language of
// platform/locale_time/locale_time.h). A picture of 2 bytes or fewer leaves its part empty; a part
// whose formatting fails (its text would not fit 49 bytes, say) is 50 spaces. The empty text when
// dateTime is not a valid date between 0100-01-01 and 9999-12-31.
Text FormatDateTime(DateTime dateTime, const Text& datePicture, const Text& timePicture,
                    bool force24Hour = false);

// ---- DateTime operations ----
// DateTime counts days since 1899-12-30 00:00 local time; before that day the value is negative
// but its fraction still counts forward from midnight. AddSeconds and SecondsBetween work on the
// time line that encoding stands for, so they are right on both sides of day 0.

// The current local date and time in whole seconds (0 if the clock cannot be read as a date).
DateTime CurrentDateTime();

// The DateTime a text writes: year, month and day separated by "-", "." or "/" (one kind in a
// text), then optionally one or more spaces and hours and minutes, with or without seconds,
// separated by ":". Spaces around the whole are allowed. Anything else, or a date or time that
// does not exist, gives 0 (1899-12-30 00:00:00).
DateTime TextToDateTime(const Text& text);

// dateTime moved by n seconds; unchanged for 0.
DateTime AddSeconds(DateTime dateTime, std::int32_t n);

// The whole seconds from earlier to later, negative when later is the earlier one: 0 when the two
// are equal, otherwise the difference in seconds moved away from zero by 5.787037037037037e-6
// (so that a whole number of seconds a rounding error short still counts in full), truncated
// toward zero and kept as a 32-bit signed number. 0 when either is not a finite number.
double SecondsBetween(DateTime later, DateTime earlier);

}  // namespace kelvaro
