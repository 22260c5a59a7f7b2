// Fuzzes the code page conversions. The whole input is read three ways: as code page 936 bytes,
// as UTF-8 and as UTF-16 code units (two bytes each, in the machine's order).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/codepage/codepage.h"

namespace kelvaro::fuzz {
namespace {

using platform::Cp936ToUtf16;
using platform::Cp936ToUtf8;
using platform::Utf16ToCp936;
using platform::Utf16ToUtf8;
using platform::Utf8ToCp936;
using platform::Utf8ToUtf16;

std::string Units(std::u16string_view s) {
  std::string out;
  for (const char16_t u : s) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04x ", static_cast<unsigned>(u));
    out += buffer;
  }
  return out;
}

bool IsHigh(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text with each lone surrogate replaced by U+FFFD.
std::u16string WellFormed(std::u16string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsHigh(s[i]) && i + 1 < s.size() && IsLow(s[i + 1])) {
      out += s[i];
      out += s[++i];
    } else if (IsHigh(s[i]) || IsLow(s[i])) {
      out += u'\uFFFD';
    } else {
      out += s[i];
    }
  }
  return out;
}

void CheckFromCp936(std::string_view gbk) {
  const std::u16string utf16 = Cp936ToUtf16(gbk);
  const std::string detail = Escaped(gbk) + " gives " + Units(utf16);
  // No character is lost or made up: one byte is at most one character, and two at least one.
  FUZZ_CHECK(utf16.size() <= gbk.size() && utf16.size() >= (gbk.size() + 1) / 2, detail);
  FUZZ_CHECK(Cp936ToUtf8(gbk) == Utf16ToUtf8(utf16), detail);

  // Back to the code page: every character comes back, or "?" where the code page has none.
  const std::string back = Utf16ToCp936(utf16);
  const std::u16string again = Cp936ToUtf16(back);
  FUZZ_CHECK(again.size() == utf16.size(), detail + ", back " + Escaped(back));
  for (std::size_t i = 0; i < again.size() && i < utf16.size(); ++i) {
    FUZZ_CHECK(again[i] == utf16[i] || (again[i] == u'?' && utf16[i] > 0x7F),
               detail + ", back " + Escaped(back) + " gives " + Units(again));
  }
  // What the conversion wrote is valid code page 936 and survives the round trip unchanged.
  FUZZ_CHECK(Utf16ToCp936(again) == back, detail + ", back " + Escaped(back));
  FUZZ_CHECK(Utf8ToCp936(Cp936ToUtf8(back)) == back, detail + ", back " + Escaped(back));
}

void CheckFromUtf8(std::string_view utf8) {
  const std::u16string utf16 = Utf8ToUtf16(utf8);
  const std::string detail = Escaped(utf8) + " gives " + Units(utf16);
  FUZZ_CHECK(utf16.size() <= utf8.size(), detail);
  FUZZ_CHECK(WellFormed(utf16) == utf16, detail);
  // Well-formed UTF-8 written from it reads back the same.
  const std::string written = Utf16ToUtf8(utf16);
  FUZZ_CHECK(Utf8ToUtf16(written) == utf16, detail + ", written " + Escaped(written));
  // Straight to the code page or by way of UTF-16 comes to the same.
  FUZZ_CHECK(Utf8ToCp936(utf8) == Utf16ToCp936(utf16), detail);
}

void CheckFromUtf16(std::u16string_view utf16) {
  const std::string detail = Units(utf16);
  const std::u16string clean = WellFormed(utf16);
  const std::string utf8 = Utf16ToUtf8(utf16);
  FUZZ_CHECK(Utf8ToUtf16(utf8) == clean, detail + " gives " + Escaped(utf8));
  const std::string gbk = Utf16ToCp936(utf16);
  FUZZ_CHECK(gbk.size() <= 2 * utf16.size(), detail + " gives " + Escaped(gbk));
  FUZZ_CHECK(Utf16ToCp936(clean) == gbk, detail + " gives " + Escaped(gbk));
  // At most one character for each code point written.
  FUZZ_CHECK(Cp936ToUtf16(gbk).size() <= utf16.size(), detail + " gives " + Escaped(gbk));
}

}  // namespace

KELVARO_FUZZ_TARGET(codepage, nullptr) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckFromCp936(bytes);
  CheckFromUtf8(bytes);
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  CheckFromUtf16(units);
}

}  // namespace kelvaro::fuzz
