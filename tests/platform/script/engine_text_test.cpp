// Text crossing into and out of the engine: the conversions on their own, and the caller's UTF-16
// through the real engine and back.
#include "platform/script/engine_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/variant.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

// Takes unsigned values so that bytes above 0x7F can be written without a narrowing error, and
// builds from iterators so that zero bytes count as content.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::u16string Units(std::initializer_list<char16_t> units) {
  return std::u16string(units.begin(), units.end());
}

// Each UTF-16 unit as its own sequence, and back to the same units.
TEST(EngineTextTest, EveryUnitCrossesAsItsOwnSequence) {
  struct Row {
    const char* name;
    std::u16string text;
    std::string engine;
  };
  // The two-, three- and one-unit rows sit at the edges of each length: 0x80 gives C2 80, 0x7FF
  // gives DF BF, 0xFFFF gives EF BF BF. U+1F600 is the pair D83D DE00; D83D splits into the bits
  // 1101, 100000 and 111101, giving ED A0 BD, and DE00 gives ED B8 80 in the same way. Standard
  // UTF-8 would use one four-byte sequence instead.
  const std::vector<Row> rows = {
      {.name = "Empty", .text = u"", .engine = ""},
      {.name = "Ascii", .text = u"abc{}\"\\", .engine = "abc{}\"\\"},
      {.name = "Nul", .text = Units({u'a', 0, u'b'}), .engine = Bytes({'a', 0, 'b'})},
      {.name = "TwoBytes", .text = u"\u00e9\u07ff", .engine = Bytes({0xC3, 0xA9, 0xDF, 0xBF})},
      {.name = "ThreeBytes",
       .text = u"\u4e2d\uffff",
       .engine = Bytes({0xE4, 0xB8, 0xAD, 0xEF, 0xBF, 0xBF})},
      {.name = "SurrogatePairAsTwoSequences",
       .text = u"\U0001F600",
       .engine = Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
      {.name = "LoneHighSurrogate",
       .text = Units({u'x', 0xD83D}),
       .engine = Bytes({'x', 0xED, 0xA0, 0xBD})},
      {.name = "LoneLowSurrogate",
       .text = Units({0xDC00, u'y'}),
       .engine = Bytes({0xED, 0xB0, 0x80, 'y'})},
      {.name = "LowBeforeHigh",
       .text = Units({0xDE00, 0xD83D}),
       .engine = Bytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
      {.name = "AsciiAfterOthers",
       .text = Units({0x80, u'z', 0}),
       .engine = Bytes({0xC2, 0x80, 'z', 0})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(script::ToEngineText(row.text), row.engine);
    // The length is passed separately because the engine text may hold zero bytes, as in the Nul
    // row.
    EXPECT_EQ(script::FromEngineText(row.engine.data(), row.engine.size()), row.text);
  }
}

// What the engine may hold beyond CESU-8: four-byte sequences become a pair; anything malformed
// becomes U+FFFD, one per byte it could not read.
TEST(EngineTextTest, OtherEngineTextBecomesUnitsOrReplacements) {
  struct Row {
    const char* name;
    std::string engine;
    std::u16string text;
  };
  // F4 90 80 80 would decode to 0x110000, one past the last code point, and the whole sequence
  // gives a single U+FFFD. The truncated E4 B8 gives one for each of its two bytes. After C3 the
  // 'A' survives: a byte that fails as a continuation is read again on its own.
  const std::vector<Row> rows = {
      {.name = "FourBytesBecomeAPair",
       .engine = Bytes({0xF0, 0x9F, 0x98, 0x80}),
       .text = u"\U0001F600"},
      {.name = "FourBytesBeyondUnicode",
       .engine = Bytes({0xF4, 0x90, 0x80, 0x80, 'a'}),
       .text = u"\ufffda"},
      {.name = "TruncatedAtTheEnd", .engine = Bytes({'a', 0xE4, 0xB8}), .text = u"a\ufffd\ufffd"},
      {.name = "StrayContinuation", .engine = Bytes({0x80, 'z'}), .text = u"\ufffdz"},
      {.name = "LeadWithoutContinuation", .engine = Bytes({0xC3, 'A'}), .text = u"\ufffdA"},
      {.name = "ByteNeverALead", .engine = Bytes({0xFF, 0xFE}), .text = u"\ufffd\ufffd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Checked in one direction only, since a replacement does not keep the bytes it stands for.
    EXPECT_EQ(script::FromEngineText(row.engine.data(), row.engine.size()), row.text);
  }
}

// Long text, plain or mixed, crosses whole both ways.
TEST(EngineTextTest, LongTextCrossesWhole) {
  const std::u16string ascii(std::size_t{1} << 20, u'x');
  const std::string asciiEngine = script::ToEngineText(ascii);
  EXPECT_EQ(asciiEngine, std::string(std::size_t{1} << 20, 'x'));
  EXPECT_EQ(script::FromEngineText(asciiEngine.data(), asciiEngine.size()), ascii);

  std::u16string mixed;
  // Holds one-, two- and three-byte units, a zero and two surrogate pairs. As 19 bytes per cycle
  // is an odd number, the sequences fall at changing offsets against any power-of-two block size.
  const char16_t cycle[] = {u'a', 0, 0x00e9, 0x4e2d, 0xD800, 0xDFFF, 0xD83D, 0xDE00};
  for (std::size_t i = 0; i < 200000; ++i) {
    mixed += cycle[i % std::size(cycle)];
  }
  // 200000 units are exactly 25000 cycles, so the engine text must be 475000 bytes.
  const std::string mixedEngine = script::ToEngineText(mixed);
  // 1 + 1 + 2 + 3 + 3 + 3 + 3 + 3 bytes per cycle of 8 units.
  EXPECT_EQ(mixedEngine.size(), 200000 / 8 * 19);
  EXPECT_EQ(script::FromEngineText(mixedEngine.data(), mixedEngine.size()), mixed);
}

TEST_F(ScriptControlTest, TextArrivesAsTheCallersUtf16) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  // units reports in plain ASCII what the script itself sees, so an error on the way in shows even
  // if the way out would undo it. echo then covers the way back.
  Call(*control, u"AddCode",
       {Variant(u"function units(s) { var c = []; for (var i = 0; i < s.length; i++) "
                u"c.push(s.charCodeAt(i).toString(16)); return c.join(' '); }"
                u"function echo(s) { return s; }")});
  struct Row {
    std::u16string text;
    std::u16string units;
  };
  const std::vector<Row> rows = {
      {.text = u"A\u00e9\u4e2d", .units = u"41 e9 4e2d"},
      {.text = u"\U0001F600", .units = u"d83d de00"},
      {.text = std::u16string(1, u'\xDC00'), .units = u"dc00"},
      {.text = std::u16string(u"a\0b", 3), .units = u"61 0 62"},
      {.text = u"\u2400\\", .units = u"2400 5c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.units));
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"units"), Variant(row.text)}).value,
              Variant(row.units));
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"echo"), Variant(row.text)}).value,
              Variant(row.text));
  }
}

// Text in the code itself crosses the same way as arguments; long text goes in and out whole.
TEST_F(ScriptControlTest, LongAndMixedTextCrossesTheEngineWhole) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  // The C++ compiler has already turned these escapes into characters, so the engine's source text
  // holds them raw. Length 2 shows that each arrives as one unit.
  EXPECT_EQ(Eval(*control, u"'\u4e2d\u00e9'.length + ':' + '\u4e2d\u00e9'"),
            Variant(u"2:\u4e2d\u00e9"));
  // A lone high surrogate inside a quoted literal: its three engine bytes must be read as one
  // unit.
  EXPECT_EQ(Eval(*control, Units({u'\'', 0xD83D, u'\'', u'.', u'l', u'e', u'n', u'g', u't', u'h'})),
            Variant(std::int32_t{1}));
  Call(*control, u"AddCode",
       {Variant(u"function echo(s) { return s; } function count(s) { return s.length; }")});
  std::u16string mixed;
  const char16_t cycle[] = {u'a', 0, 0x00e9, 0x4e2d, 0xD800, 0xDFFF, 0xD83D, 0xDE00};
  for (std::size_t i = 0; i < 200000; ++i) {
    mixed += cycle[i % std::size(cycle)];
  }
  // Counting first tells a loss on the way in from one on the way back, which echo alone could not
  // separate.
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"count"), Variant(mixed)}).value,
            Variant(std::int32_t{200000}));
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"echo"), Variant(mixed)}).value, Variant(mixed));
  const std::u16string ascii(std::size_t{1} << 20, u'q');
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"echo"), Variant(ascii)}).value, Variant(ascii));
}

}  // namespace
}  // namespace kelvaro::platform
