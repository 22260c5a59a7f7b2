// The interval box's rules apart from the widget: the characters it takes, and the rewriting of
// its text when it loses the focus.
#include "platform/widgets/interval_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelvaro::platform {
namespace {

TEST(IntervalText, ReadsA64BitIntegerAndClampsTo32Bits) {
  struct Row {
    const char* text;
    // The value before the clamp to 32 bits, so 2147483648 is read in full and only its rewritten
    // text becomes 2147483647.
    std::int64_t read;
    const char* rewritten;
  };
  // Reading skips leading white space, takes one sign and stops at the first character that is no
  // digit: "12-3" gives 12. Text without digits reads as 0, and 0 is rewritten as an empty string.
  // Past the 64-bit range the value sticks at the nearer limit instead of wrapping, so the clamp
  // still sees the right sign.
  const Row rows[] = {
      {.text = "500", .read = 500, .rewritten = "500"},
      {.text = "", .read = 0, .rewritten = ""},
      {.text = "0", .read = 0, .rewritten = ""},
      {.text = "000", .read = 0, .rewritten = ""},
      {.text = "-0", .read = 0, .rewritten = ""},
      {.text = "abc", .read = 0, .rewritten = ""},
      {.text = "-", .read = 0, .rewritten = ""},
      {.text = "  \t42abc", .read = 42, .rewritten = "42"},
      {.text = "+17", .read = 17, .rewritten = "17"},
      {.text = "-5", .read = -5, .rewritten = "-5"},
      {.text = "0042", .read = 42, .rewritten = "42"},
      {.text = "12-3", .read = 12, .rewritten = "12"},
      {.text = "99999999999", .read = 99999999999, .rewritten = "2147483647"},
      {.text = "2147483647", .read = 2147483647, .rewritten = "2147483647"},
      {.text = "2147483648", .read = 2147483648, .rewritten = "2147483647"},
      {.text = "-2147483648", .read = -2147483648LL, .rewritten = "-2147483648"},
      {.text = "-2147483649", .read = -2147483649LL, .rewritten = "-2147483648"},
      {.text = "9223372036854775807",
       .read = std::numeric_limits<std::int64_t>::max(),
       .rewritten = "2147483647"},
      {.text = "9223372036854775808",
       .read = std::numeric_limits<std::int64_t>::max(),
       .rewritten = "2147483647"},
      {.text = "-9223372036854775808",
       .read = std::numeric_limits<std::int64_t>::min(),
       .rewritten = "-2147483648"},
      {.text = "-99999999999999999999999",
       .read = std::numeric_limits<std::int64_t>::min(),
       .rewritten = "-2147483648"},
      {.text = "\xEF\xBC\x91",
       .read = 0,
       .rewritten = ""},  // a full-width digit is not a digit here
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ReadInteger64(row.text), row.read);
    EXPECT_EQ(RewriteIntervalText(row.text), row.rewritten);
  }
}

TEST(IntervalText, TakesDigitsMinusAndControlCharacters) {
  for (char32_t c : std::u32string(U"0123456789-\b\x03\x16\x18\x1a\r")) {
    // The cast prints the code of a character that fails, as many of these have no visible form.
    EXPECT_TRUE(IntervalBoxTakesCharacter(c)) << static_cast<int>(c);
  }
  // Typing and reading have different rules: a space or + is refused here as a key, yet
  // ReadInteger64 accepts both in front of digits, since setText and a paste bypass the key
  // filter.
  for (char32_t c : std::u32string(U"aZ +.,e \x7f\xff\uff11\u5f00")) {
    EXPECT_FALSE(IntervalBoxTakesCharacter(c)) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace kelvaro::platform
