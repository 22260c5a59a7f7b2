// What the request object's members take from their callers: header tokens, text without line
// breaks, and arguments changed to the type a member wants.
#include "platform/http/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/automation/variant.h"

namespace kelvaro::platform {
namespace {

TEST(HeaderTokenTest, LettersDigitsAndTheTokenMarks) {
  // The ends of the letter and digit ranges stand for what lies between them, and the marks are
  // listed in full.
  for (char16_t c : std::u16string(u"azAZ09!#$%&'*+-.^_`|~")) {
    // Traced as a number, since several of the characters tested would not be readable in the
    // output.
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_TRUE(http::IsTokenChar(c));
  }
  for (char16_t c : std::u16string(u" \t\r\n\x7f\"(),/:;<=>?@[\\]{}\u00e9\u4e2d")) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_FALSE(http::IsTokenChar(c));
  }
  // Tested apart because a string built from a plain literal ends at the first zero, so the loop
  // above could not reach it.
  EXPECT_FALSE(http::IsTokenChar(u'\0'));
}

TEST(HeaderTextTest, LineBreaksAndZeroBytesAreFound) {
  struct Case {
    const char* name;
    std::u16string text;
    bool holds;
  };
  // The rows with a zero pass a length of 3, which keeps the zero in the text. Other control
  // characters are accepted, so the check covers CR, LF and zero alone.
  const Case cases[] = {
      {.name = "empty", .text = u"", .holds = false},
      {.name = "plain with tab", .text = u"a value\twith tab", .holds = false},
      {.name = "CR", .text = u"a\rb", .holds = true},
      {.name = "LF", .text = u"a\nb", .holds = true},
      {.name = "zero", .text = std::u16string(u"a\0b", 3), .holds = true},
      {.name = "zero at the end", .text = std::u16string(u"ab\0", 3), .holds = true},
      {.name = "other control", .text = u"a\x01\x0b\x0c", .holds = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::HoldsLineBreakOrZero(c.text), c.holds);
  }
}

TEST(ArgumentConversionTest, ChangesTheTypeOrFails) {
  struct Case {
    const char* name;
    Variant value;
    std::optional<std::int32_t> asInt;
    std::optional<bool> asBool;
    std::optional<std::u16string> asString;
  };
  // True becomes -1 as a number, as Automation defines it, and "True" as text. Text that is no
  // number fails as a number and as a truth value but still passes as a string.
  const Case cases[] = {
      {.name = "number",
       .value = Variant(std::int32_t{42}),
       .asInt = 42,
       .asBool = true,
       .asString = u"42"},
      {.name = "zero",
       .value = Variant(std::int32_t{0}),
       .asInt = 0,
       .asBool = false,
       .asString = u"0"},
      {.name = "true", .value = Variant(true), .asInt = -1, .asBool = true, .asString = u"True"},
      {.name = "numeric text",
       .value = Variant(u"12"),
       .asInt = 12,
       .asBool = true,
       .asString = u"12"},
      {.name = "other text",
       .value = Variant(u"many"),
       .asInt = std::nullopt,
       .asBool = std::nullopt,
       .asString = u"many"},
      {.name = "empty", .value = Variant(), .asInt = 0, .asBool = false, .asString = u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optionals tell failure from a zero result: "many" must give no value, while an empty
    // Variant must give 0.
    EXPECT_EQ(http::ArgInt(c.value), c.asInt);
    EXPECT_EQ(http::ArgBool(c.value), c.asBool);
    EXPECT_EQ(http::ArgString(c.value), c.asString);
  }
}

}  // namespace
}  // namespace kelvaro::platform
