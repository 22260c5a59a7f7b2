/*
 * Checks case mapping and comparison that touch the ASCII letters alone, for single characters,
 * whole strings and both char and char16_t. The tables sit at the edges of the letter ranges and
 * at values above ASCII, where a wrong bound or a signed char would show.
 */
#include "platform/base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvaro::platform {
namespace {

TEST(AsciiTest, OnlyAsciiLettersChangeCase) {
  struct Case {
    const char* name;
    char16_t in;
    char16_t lower;
    char16_t upper;
  };
  // The neighbours catch bounds that are off by one: '@' is 0x40 just before 'A', '[' is 0x5B just
  // after 'Z', and '`' and '{' enclose the small letters the same way.
  const Case cases[] = {
      {.name = "capital A", .in = u'A', .lower = u'a', .upper = u'A'},
      {.name = "capital Z", .in = u'Z', .lower = u'z', .upper = u'Z'},
      {.name = "small a", .in = u'a', .lower = u'a', .upper = u'A'},
      {.name = "small z", .in = u'z', .lower = u'z', .upper = u'Z'},
      {.name = "before A", .in = u'@', .lower = u'@', .upper = u'@'},
      {.name = "after Z", .in = u'[', .lower = u'[', .upper = u'['},
      {.name = "before a", .in = u'`', .lower = u'`', .upper = u'`'},
      {.name = "after z", .in = u'{', .lower = u'{', .upper = u'{'},
      {.name = "digit", .in = u'7', .lower = u'7', .upper = u'7'},
      {.name = "Latin-1 capital", .in = u'\u00C0', .lower = u'\u00C0', .upper = u'\u00C0'},
      {.name = "full-width capital", .in = u'\uFF21', .lower = u'\uFF21', .upper = u'\uFF21'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsciiLower(c.in), c.lower);
    EXPECT_EQ(AsciiUpper(c.in), c.upper);
    // Only ASCII values survive the cast to char unchanged. U+FF21 would be cut to 0x21, which is
    // '!', and test something else.
    if (c.in < 0x80) {
      EXPECT_EQ(AsciiLower(static_cast<char>(c.in)), static_cast<char>(c.lower));
      EXPECT_EQ(AsciiUpper(static_cast<char>(c.in)), static_cast<char>(c.upper));
    }
  }
}

// GBK trail bytes run from 0x40 to 0xFE and so include the bytes of ASCII letters; bytes of 0x80
// and above must come through unchanged, whatever a signed char makes of them.
TEST(AsciiTest, BytesAboveAsciiAreLeftAlone) {
  // An int counter can pass 0xFF and end the loop; an unsigned char would wrap to 0 and never
  // stop.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(AsciiLower(c), c) << b;
    EXPECT_EQ(AsciiUpper(c), c) << b;
  }
}

TEST(AsciiTest, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    const char* name;
    std::u16string_view a;
    std::u16string_view b;
    bool equal;
  };
  // Upper and lower case differ by 0x20, and so do '@' and '`', '[' and '{', and U+00C0 and
  // U+00E0. A comparison that merely ignored that bit would wrongly call these pairs equal.
  const Case cases[] = {
      {.name = "both empty", .a = u"", .b = u"", .equal = true},
      {.name = "same", .a = u"JScript", .b = u"JScript", .equal = true},
      {.name = "other case", .a = u"JScript", .b = u"jSCRIPT", .equal = true},
      {.name = "longer", .a = u"JScript", .b = u"JScripts", .equal = false},
      {.name = "prefix", .a = u"Content", .b = u"Content-Length", .equal = false},
      {.name = "one letter differs", .a = u"Cookie", .b = u"Cookle", .equal = false},
      {.name = "neighbours of the letters", .a = u"@[", .b = u"`{", .equal = false},
      {.name = "non-ASCII kept apart", .a = u"\u00C0", .b = u"\u00E0", .equal = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
    // Compared both ways round, so a prefix is refused whichever side is the shorter.
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("http", "https"));
}

TEST(AsciiTest, LoweredTextIsAKeyForEveryCasing) {
  EXPECT_EQ(AsciiLowered(u"Kelvaro.Script-Control_1"), u"kelvaro.script-control_1");
  EXPECT_EQ(AsciiLowered(u"\u00C0B"), u"\u00C0b");
  EXPECT_EQ(AsciiLowered("HTTP://Host"), "http://host");
  // 0xC4 and 0xC1 are 'D' and 'A' with the high bit set, so code that dropped that bit would
  // change them. Only the leading 'A' may be lowered.
  EXPECT_EQ(AsciiLowered(std::string_view("A\xC4\xC1", 3)), std::string("a\xC4\xC1", 3));
  EXPECT_EQ(AsciiLowered(""), "");
}

}  // namespace
}  // namespace kelvaro::platform
