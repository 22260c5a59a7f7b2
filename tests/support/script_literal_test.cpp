#include "support/script_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvaro {
namespace {

TEST(ScriptLiteralTest, EscapesWhatCouldEndTheLiteral) {
  struct Case {
    const char* name;
    std::string value;
    std::string body;
  };
  const Case cases[] = {
      {.name = "plain", .value = "abc 123", .body = "abc 123"},
      {.name = "empty", .value = "", .body = ""},
      {.name = "apostrophe", .value = "a'b", .body = "a\\'b"},
      {.name = "quote", .value = "a\"b", .body = "a\\\"b"},
      {.name = "backslash", .value = "a\\b", .body = "a\\\\b"},
      {.name = "line breaks", .value = "a\r\nb", .body = "a\\r\\nb"},
      {.name = "tab", .value = "a\tb", .body = "a\\x09b"},
      {.name = "escape byte",
       .value = "a\x1B"
                "b",
       .body = "a\\x1Bb"},
      {.name = "delete", .value = "a\x7F", .body = "a\\x7F"},
      // A backslash as the trail byte of a two-byte character stays part of that character.
      {.name = "trail byte 0x5C", .value = "\xD5\x5C'", .body = "\xD5\x5C\\'"},
      {.name = "two-byte character", .value = "\xC4\xE3", .body = "\xC4\xE3"},
      // A lead byte with no trail: the apostrophe after it is read alone and must be escaped.
      {.name = "lead before apostrophe", .value = "\x81'", .body = "\\uFFFD\\'"},
      {.name = "lead at the end", .value = "a\x81", .body = "a\\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScriptStringBody(Text(c.value)).bytes(), c.body);
    EXPECT_EQ(ScriptStringLiteral(Text(c.value)).bytes(), "'" + c.body + "'");
  }
}

}  // namespace
}  // namespace kelvaro
