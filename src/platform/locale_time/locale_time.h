// Locale and time functions: the locale's clock type and the date and time pictures the program
// formats its log times with. The local clock and the automation dates come with this header
// (local_clock.h, automation_date.h), as does the calendar record they share (system_time.h).
//
// Time zones come from the C library (the TZ variable or the system zone). The clock type comes
// from the C library's LC_TIME category of the current locale; the program takes the user's
// locale at start-up (QApplication calls setlocale(LC_ALL, "") on this platform), and until
// something does so the locale is "C", which has a 24-hour clock. Day and month names are always
// English.
//
// Every function is safe to call from several threads at once, as long as nobody changes the
// locale or TZ meanwhile.
#pragma once

#include <cstdint>

#include "platform/locale_time/automation_date.h"
#include "platform/locale_time/local_clock.h"
#include "platform/locale_time/system_time.h"

namespace kelvaro::platform {

// ---- Locale information ----
// Locales accepted by the functions below: all of them mean the current C locale.
constexpr std::uint32_t LOCALE_NEUTRAL = 0x0000;
constexpr std::uint32_t LOCALE_INVARIANT = 0x007F;
constexpr std::uint32_t LOCALE_USER_DEFAULT = 0x0400;
constexpr std::uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;

// "0" for a 12-hour clock, "1" for a 24-hour clock. A time format counts as 12-hour when it uses
// %I, %l or %r (with or without flags, width or E/O modifiers).
constexpr std::uint32_t LOCALE_ITIME = 0x0023;

// Copies the value with its terminating zero into `buffer` and returns the number of bytes
// written, terminator included. A `size` of 0 only returns the size needed. A buffer too small,
// an unknown locale or an unknown item gives 0 and leaves the buffer untouched.
std::int32_t GetLocaleInfoA(std::uint32_t locale, std::uint32_t item, char* buffer,
                            std::int32_t size);

// ---- Date and time pictures ----
// GetDateFormatA reads, in runs of one letter:
//   d  day, no leading zero     dd  two digits    ddd  "Mon"  dddd (or more)  "Monday"
//   M  month, no leading zero   MM  two digits    MMM  "Jan"  MMMM (or more)  "January"
//   y  year mod 100, no leading zero   yy  two digits   yyy (or more)  the year in four digits
// GetTimeFormatA reads:
//   h  hour 1-12, no leading zero   hh (or more)  two digits
//   H  hour 0-23, no leading zero   HH (or more)  two digits
//   m, mm  minutes    s, ss  seconds    t  "A" or "P"    tt (or more)  "AM" or "PM"
// Each function copies the other's letters, and every other character, as they stand. Text
// between apostrophes is copied literally; two apostrophes in a row give one apostrophe, inside
// or outside such text; an apostrophe left open runs to the end. Pictures are in code page 936:
// a byte of 0x80 or above and the byte after it are one character, copied as it stands.
//
// Both return the number of bytes written, terminating zero included; a `size` of 0 only returns
// the size needed. They fail with 0, leaving the buffer untouched, when the buffer is too small,
// the record is invalid (the checks of SystemTimeToVariantTime, the date function applying those
// of the date fields, the time function those of the time fields), the locale is not one of those
// above, a flag is not supported or the picture is null. A null record means the current local
// time. The day of the week is worked out from the date; wDayOfWeek is not read.

// The only date flag is 0.
std::int32_t GetDateFormatA(std::uint32_t locale, std::uint32_t flags, const SYSTEMTIME* date,
                            const char* picture, char* buffer, std::int32_t size);

// h and hh write the hour as H and HH do; the AM/PM markers stay.
constexpr std::uint32_t TIME_FORCE24HOURFORMAT = 0x0008;

// The only time flags are 0 and TIME_FORCE24HOURFORMAT.
std::int32_t GetTimeFormatA(std::uint32_t locale, std::uint32_t flags, const SYSTEMTIME* time,
                            const char* picture, char* buffer, std::int32_t size);

}  // namespace kelvaro::platform
