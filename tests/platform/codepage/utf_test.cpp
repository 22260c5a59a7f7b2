// UTF-8 and UTF-16 between themselves.
#include "platform/codepage/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hex.h"

namespace kelvaro::platform {
namespace {

// "中文" in UTF-8.
constexpr std::string_view kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// Runs the table from UTF-8 to UTF-16 only, since broken input has no way back. The rows sit at
// the edges of what is valid: F4 8F BF BF is the highest code point, and F4 90 80 80 just above it
// falls into four broken parts.
TEST(UtfTest, Utf8AndUtf16Table) {
  struct Row {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
  };
  // Invalid UTF-8 becomes one U+FFFD per maximal broken part; the bytes after it survive.
  const Row rows[] = {
      {.name = "ascii", .utf8 = "abc", .utf16 = u"abc"},
      {.name = "two bytes", .utf8 = "\xC3\xA9", .utf16 = u"\u00E9"},
      {.name = "three bytes", .utf8 = kZhongWenUtf8, .utf16 = u"\u4E2D\u6587"},
      {.name = "four bytes", .utf8 = "\xF0\x9F\x98\x80", .utf16 = u"\U0001F600"},
      {.name = "highest", .utf8 = "\xF4\x8F\xBF\xBF", .utf16 = u"\U0010FFFF"},
      {.name = "stray continuation", .utf8 = "\x80", .utf16 = u"\uFFFD"},
      {.name = "cut off three-byte",
       .utf8 = "\xE4\xB8"
               "a",
       .utf16 = u"\uFFFDa"},
      {.name = "cut off at the end", .utf8 = "a\xF0\x9F\x98", .utf16 = u"a\uFFFD"},
      {.name = "overlong two bytes", .utf8 = "\xC1\xBF", .utf16 = u"\uFFFD\uFFFD"},
      {.name = "overlong three bytes", .utf8 = "\xE0\x80\xAF", .utf16 = u"\uFFFD\uFFFD\uFFFD"},
      {.name = "surrogate", .utf8 = "\xED\xB0\x80", .utf16 = u"\uFFFD\uFFFD\uFFFD"},
      {.name = "above U+10FFFF", .utf8 = "\xF4\x90\x80\x80", .utf16 = u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {.name = "0xFE", .utf8 = "\xFE", .utf16 = u"\uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Utf8ToUtf16(row.utf8)), Hex(row.utf16));
  }
  // The other direction meets surrogates without a partner, one at the end of the text and one
  // before a letter. Each becomes the three bytes of U+FFFD, and the z survives.
  EXPECT_EQ(Hex(Utf16ToUtf8(u"a\xD800")), Hex("a\xEF\xBF\xBD"));
  EXPECT_EQ(Hex(Utf16ToUtf8(u"\xDC00z")), Hex("\xEF\xBF\xBDz"));
  // A proper surrogate pair must join into one four-byte sequence, not two of three bytes.
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600\u4E2D"),
            "\xF0\x9F\x98\x80"
            "\xE4\xB8\xAD");
}

}  // namespace
}  // namespace kelvaro::platform
