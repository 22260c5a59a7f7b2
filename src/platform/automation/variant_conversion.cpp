#include "platform/automation/variant_conversion.h"

#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/automation_day.h"
#include "platform/base/civil_date.h"

namespace kelvaro::platform {

// ---------------------------------------------------------------------------------------------
// Conversion rules of ChangeType (source kind down, target kind across).
//
//   from \ to  | Empty | Null | Int32       | Double     | Bool       | String         | Date
//   -----------+-------+------+-------------+------------+------------+----------------+---------
//   Empty      | Empty | Null | 0           | 0          | false      | ""             | 0
//   Null       | fail  | Null | fail        | fail       | fail       | fail           | fail
//   Int32      | Empty | fail | itself      | exact      | != 0       | decimal        | days
//   Double     | Empty | fail | rounded (1) | itself     | != 0 (2)   | number (3)     | days (4)
//   Bool       | Empty | fail | -1 / 0      | -1 / 0     | itself     | "True"/"False" | -1 / 0
//   String     | Empty | fail | number (5)  | number (5) | truth (6)  | itself         | date (7)
//   Date       | Empty | fail | rounded (1) | days       | != 0       | text (4)(7)    | itself
//   byte array | fail  | fail | fail        | fail       | fail       | fail           | fail
//   Object     | fail  | fail | fail        | fail       | fail       | fail           | fail
//
//   To a byte array: only from a byte array of the same signedness (a referenced array is copied
//   into the result, which then holds it). To Object: only from Object (the same object).
//   "fail" is DISP_E_TYPEMISMATCH; a number out of the target's range is DISP_E_OVERFLOW. A
//   failed conversion leaves `out` as it was.
//
//   (1) To the nearest integer, halves to the even one (2.5 -> 2, 3.5 -> 4, -2.5 -> -2); outside
//       -2147483648..2147483647 after rounding, and NaN, overflow.
//   (2) NaN counts as non-zero.
//   (3) NumberToString: up to 15 significant digits, trailing zeros dropped, exponent form
//       "1E+21" / "1E-05" when the decimal exponent is below -4 or 15 and above; -0 is "0";
//       infinities are "1.#INF" and "-1.#INF", NaN "-1.#IND".
//   (4) Only from 0100-01-01 to 9999-12-31 (-657434.99... to 2958465.99...); NaN overflows.
//   (5) The whole text must be one decimal number: blanks (space, tab, CR, LF, VT, FF) around
//       it, an optional sign, digits with an optional "." and fraction (at least one digit in
//       all), an optional exponent "e"/"E" with optional sign and digits. Nothing else: no
//       thousands separators, no hexadecimal, no "Infinity"/"NaN". A number too large for a
//       double overflows; one too small becomes 0. Then as from Double.
//   (6) "true" or "false" in any case (blanks around allowed), else a number as in (5) that
//       counts by != 0 (one too large for a double is true).
//   (7) Date text: "yyyy/M/d H:mm:ss" (month, day and hour without leading zeros), rounded to the
//       nearest second. Only the date when the time is midnight; only the time "H:mm:ss" on
//       1899-12-30 (day 0, so the date 0 is "0:00:00"). Text to Date reads these three forms back
//       (blanks around allowed) and nothing else.
// ---------------------------------------------------------------------------------------------

namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::u16string Ascii(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

// A "C" locale for strtod_l, so that the decimal point is "." whatever locale the program set.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Conversion (5) of the table above. Returns S_OK, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW.
HResult ParseNumber(std::u16string_view text, double& out) {
  const std::u16string_view s = TrimBlanks(text);
  std::string ascii;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> char16_t { return k < s.size() ? s[k] : u'\0'; };
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  if (at(i) == u'+' || at(i) == u'-') {
    ascii += static_cast<char>(s[i]);
    ++i;
  }
  int digits = 0;
  while (isDigit(at(i))) {
    ascii += static_cast<char>(s[i++]);
    ++digits;
  }
  if (at(i) == u'.') {
    ascii += '.';
    ++i;
    while (isDigit(at(i))) {
      ascii += static_cast<char>(s[i++]);
      ++digits;
    }
  }
  if (digits == 0) {
    return DISP_E_TYPEMISMATCH;
  }
  if (at(i) == u'e' || at(i) == u'E') {
    ascii += 'e';
    ++i;
    if (at(i) == u'+' || at(i) == u'-') {
      ascii += static_cast<char>(s[i++]);
    }
    if (!isDigit(at(i))) {
      return DISP_E_TYPEMISMATCH;
    }
    while (isDigit(at(i))) {
      ascii += static_cast<char>(s[i++]);
    }
  }
  if (i != s.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  const double value = strtod_l(ascii.c_str(), nullptr, CLocale());
  if (std::isinf(value)) {
    return DISP_E_OVERFLOW;  // the grammar admits no "inf", so this is an overflow
  }
  out = value;
  return S_OK;
}

// Conversion (1) of the table above.
HResult RoundToInt32(double value, std::int32_t& out) {
  if (std::isnan(value)) {
    return DISP_E_OVERFLOW;
  }
  const double rounded = std::nearbyint(value);  // default mode: to nearest, halves to even
  if (!IsWithinInt32(rounded)) {
    return DISP_E_OVERFLOW;
  }
  out = static_cast<std::int32_t>(rounded);
  return S_OK;
}

HResult CheckDate(double value) {
  return IsWithinAutomationDays(value) ? S_OK : DISP_E_OVERFLOW;
}

// Conversion (7) of the table above, date to text. `value` has passed CheckDate.
std::u16string DateToString(double value) {
  const AutomationDayParts parts = SplitAutomationDate(value);
  auto day = static_cast<std::int64_t>(parts.day);
  auto seconds = static_cast<std::int64_t>(
      std::nearbyint(parts.fraction * static_cast<double>(kSecondsPerDay)));
  if (seconds >= kSecondsPerDay) {
    if (day >= kLastAutomationDay) {
      seconds = kSecondsPerDay - 1;  // the last second there is
    } else {
      seconds -= kSecondsPerDay;
      ++day;  // the next calendar day, also before day 0
    }
  }
  const CivilDate date = CivilFromDays(day - kAutomationDayOfUnixEpoch);
  const auto y = static_cast<long long>(date.year);
  const unsigned m = date.month, d = date.day;
  char buffer[64];
  const int hh = static_cast<int>(seconds / 3600), mm = static_cast<int>(seconds / 60 % 60),
            ss = static_cast<int>(seconds % 60);
  if (day == 0) {
    std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d", hh, mm, ss);
  } else if (seconds == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld/%u/%u", y, m, d);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld/%u/%u %d:%02d:%02d", y, m, d, hh, mm, ss);
  }
  return Ascii(buffer);
}

// Conversion (7) of the table above, text to date.
HResult ParseDate(std::u16string_view text, double& out) {
  const std::u16string_view s = TrimBlanks(text);
  std::size_t i = 0;
  // Reads 1..maxDigits decimal digits.
  auto number = [&](int maxDigits, int& value) {
    int n = 0;
    value = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && n < maxDigits) {
      value = value * 10 + (s[i++] - u'0');
      ++n;
    }
    return n > 0;
  };
  auto expect = [&](char16_t c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  // "H:mm:ss": the hour with one or two digits, minutes and seconds with two.
  auto parseTime = [&](double& fraction) {
    int h = 0, mi = 0, se = 0;
    std::size_t mark = i;
    if (!number(2, h) || !expect(u':')) {
      return false;
    }
    mark = i;
    if (!number(2, mi) || i - mark != 2 || !expect(u':')) {
      return false;
    }
    mark = i;
    if (!number(2, se) || i - mark != 2) {
      return false;
    }
    if (h > 23 || mi > 59 || se > 59) {
      return false;
    }
    fraction = (h * 3600 + mi * 60 + se) / static_cast<double>(kSecondsPerDay);
    return true;
  };

  // The time-only form has a ':' before any '/'.
  const auto colon = s.find(u':'), slash = s.find(u'/');
  if (colon != std::u16string_view::npos && (slash == std::u16string_view::npos || colon < slash)) {
    double fraction = 0;
    if (!parseTime(fraction) || i != s.size()) {
      return DISP_E_TYPEMISMATCH;
    }
    out = fraction;
    return S_OK;
  }
  int y = 0, m = 0, d = 0;
  if (!number(4, y) || !expect(u'/') || !number(2, m) || !expect(u'/') || !number(2, d)) {
    return DISP_E_TYPEMISMATCH;
  }
  if (y < 100 || m < 1 || m > 12 || d < 1 ||
      static_cast<unsigned>(d) > DaysInMonth(y, static_cast<unsigned>(m))) {
    return DISP_E_TYPEMISMATCH;
  }
  double fraction = 0;
  if (i < s.size()) {
    if (!expect(u' ') || !parseTime(fraction) || i != s.size()) {
      return DISP_E_TYPEMISMATCH;
    }
  }
  const std::int64_t day = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) +
                           kAutomationDayOfUnixEpoch;
  out = JoinAutomationDate(static_cast<double>(day), fraction);
  return S_OK;
}

// Conversion (6) of the table above.
HResult ParseBool(std::u16string_view text, bool& out) {
  const std::u16string_view s = TrimBlanks(text);
  if (EqualsIgnoringAsciiCase(s, u"true")) {
    out = true;
    return S_OK;
  }
  if (EqualsIgnoringAsciiCase(s, u"false")) {
    out = false;
    return S_OK;
  }
  double number = 0;
  const HResult hr = ParseNumber(s, number);
  if (hr == DISP_E_OVERFLOW) {
    out = true;  // a number too large for a double is still not zero
    return S_OK;
  }
  if (Failed(hr)) {
    return hr;
  }
  out = number != 0;
  return S_OK;
}

// The value of a numeric-like source (Int32, Double, Bool, Date, Empty) as a double.
bool NumericValue(const Variant& in, double& value) {
  switch (in.kind()) {
    case VariantKind::Empty:
      value = 0;
      return true;
    case VariantKind::Int32:
      value = in.asInt32();
      return true;
    case VariantKind::Double:
      value = in.asDouble();
      return true;
    case VariantKind::Bool:
      value = in.asBool() ? -1 : 0;
      return true;
    case VariantKind::Date:
      value = in.asDate();
      return true;
    default:
      return false;
  }
}

bool IsArray(VariantKind k) {
  return k == VariantKind::ByteArray || k == VariantKind::SByteArray;
}

}  // namespace

std::u16string NumberToString(double value) {
  if (std::isnan(value)) {
    return u"-1.#IND";
  }
  if (std::isinf(value)) {
    return value > 0 ? u"1.#INF" : u"-1.#INF";
  }
  if (value == 0) {
    return u"0";  // also for -0
  }
  // to_chars' general format is printf's %.15g without the locale's decimal point.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  std::u16string text(buffer, result.ptr);
  for (char16_t& c : text) {
    if (c == u'e') {
      c = u'E';
    }
  }
  return text;
}

namespace {

// Null and Object convert to their own kind only, a byte array to a byte array of its own
// signedness only (a copy), and nothing else converts to Object or to a byte array.
bool KeepsItsOwnKind(VariantKind from, VariantKind target) {
  return from == VariantKind::Null || from == VariantKind::Object ||
         target == VariantKind::Object || IsArray(from) || IsArray(target);
}

HResult ToItsOwnKind(const Variant& in, VariantKind target, Variant& out) {
  if (in.kind() != target) {
    return DISP_E_TYPEMISMATCH;
  }
  if (IsArray(target)) {
    const ByteArray* array = in.asByteArray();
    if (array == nullptr) {
      return DISP_E_TYPEMISMATCH;
    }
    out = Variant(ByteArray(*array));
    return S_OK;
  }
  out = in;
  return S_OK;
}

// The number of Empty, Int32, Double, Bool, String or Date: a string's as read by ParseNumber.
HResult NumberOf(const Variant& in, double& value) {
  if (in.kind() == VariantKind::String) {
    return ParseNumber(in.asString(), value);
  }
  NumericValue(in, value);
  return S_OK;
}

HResult ToInt32(const Variant& in, Variant& out) {
  if (in.kind() == VariantKind::Int32) {
    out = in;
    return S_OK;
  }
  double value = 0;
  HResult hr = NumberOf(in, value);
  if (Failed(hr)) {
    return hr;
  }
  std::int32_t result = 0;
  hr = RoundToInt32(value, result);
  if (Failed(hr)) {
    return hr;
  }
  out = Variant(result);
  return S_OK;
}

HResult ToDouble(const Variant& in, Variant& out) {
  double value = 0;
  const HResult hr = NumberOf(in, value);
  if (Failed(hr)) {
    return hr;
  }
  out = Variant(value);
  return S_OK;
}

HResult ToBool(const Variant& in, Variant& out) {
  if (in.kind() == VariantKind::String) {
    bool value = false;
    const HResult hr = ParseBool(in.asString(), value);
    if (Failed(hr)) {
      return hr;
    }
    out = Variant(value);
    return S_OK;
  }
  double value = 0;
  NumericValue(in, value);
  out = Variant(value != 0 || std::isnan(value));
  return S_OK;
}

HResult ToString(const Variant& in, Variant& out) {
  switch (in.kind()) {
    case VariantKind::Empty:
      out = Variant(std::u16string());
      return S_OK;
    case VariantKind::Int32:
      out = Variant(Ascii(std::to_string(in.asInt32())));
      return S_OK;
    case VariantKind::Double:
      out = Variant(NumberToString(in.asDouble()));
      return S_OK;
    case VariantKind::Bool:
      out = Variant(std::u16string(in.asBool() ? u"True" : u"False"));
      return S_OK;
    case VariantKind::Date: {
      const HResult hr = CheckDate(in.asDate());
      if (Failed(hr)) {
        return hr;
      }
      out = Variant(DateToString(in.asDate()));
      return S_OK;
    }
    default:  // String
      out = in;
      return S_OK;
  }
}

HResult ToDate(const Variant& in, Variant& out) {
  double value = 0;
  if (in.kind() == VariantKind::String) {
    const HResult hr = ParseDate(in.asString(), value);
    if (Failed(hr)) {
      return hr;
    }
  } else {
    NumericValue(in, value);
    const HResult hr = CheckDate(value);
    if (Failed(hr)) {
      return hr;
    }
  }
  out = Variant::MakeDate(value);
  return S_OK;
}

}  // namespace

HResult ChangeType(const Variant& in, VariantKind target, Variant& out) {
  const VariantKind from = in.kind();
  if (KeepsItsOwnKind(from, target)) {
    return ToItsOwnKind(in, target, out);
  }
  // From here on the source is Empty, Int32, Double, Bool, String or Date.
  switch (target) {
    case VariantKind::Empty:
      out = Variant();
      return S_OK;
    case VariantKind::Null:
      if (from != VariantKind::Empty) {
        return DISP_E_TYPEMISMATCH;
      }
      out = Variant::MakeNull();
      return S_OK;
    case VariantKind::Int32:
      return ToInt32(in, out);
    case VariantKind::Double:
      return ToDouble(in, out);
    case VariantKind::Bool:
      return ToBool(in, out);
    case VariantKind::String:
      return ToString(in, out);
    case VariantKind::Date:
      return ToDate(in, out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace kelvaro::platform
