/*
 * Pins down what the text, byte-block, number and array helpers return at their edges: positions
 * counted from 1, starts and counts out of range, empty input, zero bytes and two-byte characters.
 * The larger tests build a table of named rows and compare actual with expected in one loop, with
 * SCOPED_TRACE adding the row's name to a failure. Cutting, measuring and comparing work on raw
 * bytes, while searching, replacing, splitting, trimming and upper-casing step by whole
 * characters. The tests share constants only, so they can run in any order.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text_printers.h"

namespace kelvaro {
namespace {

using std::nullopt;
using std::optional;

// Used as a start or a count to show that range checks do not overflow: TextMid("abc", 3, kMax)
// has to give "c", although 3 + kMax no longer fits 32 signed bits.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// As a start this is the worst case for turning a 1-based position into an offset, because kMin -
// 1 overflows a signed 32-bit value. It is also the bit pattern with only bit 31 set, which the
// shift and conversion checks rely on.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Texts with two-byte characters are written as their code page 936 bytes. A hex escape is split
// from a following letter or digit ("\xA1" "a") so that it does not swallow it.
const Text kIdeographicSpace = "\xA1\xA1";

// A Text ends before the first zero byte of its source, whichever way it is built, while Bytes may
// hold zeros. The cut therefore also has to happen when Bytes turn into Text.
TEST(TextTest, ConstructorsStopBeforeZeroByte) {
  // The explicit length 4 carries the zero and the 'c' into the view. Without it the view would
  // itself stop at the zero, and the check would pass without the constructor cutting anything.
  EXPECT_EQ(Text(std::string_view("ab\0c", 4)), Text("ab"));
  EXPECT_EQ(Text(std::string("\0ab", 3)), Text());
  // The cast selects the pointer constructor, which has to take null as the empty text.
  EXPECT_EQ(Text(static_cast<const char*>(nullptr)), Text());
  EXPECT_EQ(ToText(Bytes(std::string_view("ab\0c", 4))), Text("ab"));
  EXPECT_EQ(ToText(Bytes()), Text());
  EXPECT_EQ(ToText(Bytes(std::string_view("abc"))), Text("abc"));
  // Code 0 would be a zero byte, which a Text cannot hold, so the result is empty rather than one
  // byte long. 256 is 0x100, whose low 8 bits are 0 as well.
  EXPECT_EQ(CharFromCode(0), Text());
  EXPECT_EQ(CharFromCode(256), Text());  // only the low 8 bits count
}

// A reply body becomes the reply text without a second copy of its bytes.
TEST(TextTest, ToTextOfMovedBytesReusesTheirStorage) {
  // The size matters: a megabyte lies on the heap, where a moved string keeps its address. A short
  // string would sit inside the string object itself, and its address would change even when
  // moved.
  const std::string large(1 << 20, 'x');
  // The zero after the large part makes the moved conversion shorten the storage in place: 1048581
  // bytes go in and 1048576 remain.
  Bytes whole(large + std::string("\0tail", 5));
  // Copied before the move, since the contents of the source cannot be relied on afterwards.
  // Converting this copy gives the result that the moved conversion must equal.
  const Bytes kept = whole;
  // Must be read before the move. Only the address is compared later; nothing is read through it.
  const char* const storage = whole.bytes().data();
  const Text text = ToText(std::move(whole));
  EXPECT_EQ(text.bytes().data(), storage);
  EXPECT_EQ(text, ToText(kept));
  EXPECT_EQ(text.size(), large.size());
  // With the zero in first place nothing is left to keep, so the moving path must also manage a
  // cut down to length 0.
  Bytes zeroFirst(std::string("\0ab", 3));
  EXPECT_EQ(ToText(std::move(zeroFirst)), Text());
}

// Positions and counts are in bytes, so a cut may split a character: two bytes from position 2 of
// B0 A1 'x' are A1 'x'. Counts beyond the end are clipped and negative ones give the empty text. A
// TextMid start of 0 also gives the empty text, whereas BytesMid moves such a start up to 1.
TEST(TextTest, CutsTreatTextAsBytes) {
  struct Row {
    const char* name;
    // Computed while the table is being initialized, before the loop sets any trace. A helper that
    // crashes here is therefore not reported with its row name. CharFromCode(-80) keeps the low 8
    // bits: 256 - 80 = 176, which is 0xB0.
    Text actual;
    Text expected;
  } rows[] = {
      {.name = "Mid start 0 not moved up", .actual = TextMid("abc", 0, 2), .expected = ""},
      {.name = "Mid count past end", .actual = TextMid("abc", 2, 10), .expected = "bc"},
      {.name = "Mid start past end", .actual = TextMid("abc", 4, 1), .expected = ""},
      {.name = "Mid count 0", .actual = TextMid("abc", 1, 0), .expected = ""},
      {.name = "Mid huge count", .actual = TextMid("abc", 3, kMax), .expected = "c"},
      {.name = "Mid cuts a character", .actual = TextMid("\xB0\xA1x", 2, 2), .expected = "\xA1x"},
      {.name = "Left negative", .actual = TextLeft("abc", -1), .expected = ""},
      {.name = "Left past end", .actual = TextLeft("abc", 5), .expected = "abc"},
      {.name = "Left cuts a character", .actual = TextLeft("\xB0\xA1", 1), .expected = "\xB0"},
      {.name = "Right past end", .actual = TextRight("abc", 5), .expected = "abc"},
      {.name = "Right two", .actual = TextRight("abc", 2), .expected = "bc"},
      {.name = "Right zero", .actual = TextRight("abc", 0), .expected = ""},
      {.name = "Concat", .actual = ConcatText({"a", "", "bc"}), .expected = "abc"},
      {.name = "Concat none", .actual = ConcatText({}), .expected = ""},
      {.name = "Space 3", .actual = SpaceText(3), .expected = "   "},
      {.name = "Space 0", .actual = SpaceText(0), .expected = ""},
      {.name = "Repeat", .actual = RepeatText(3, "ab"), .expected = "ababab"},
      {.name = "Repeat negative", .actual = RepeatText(-1, "ab"), .expected = ""},
      {.name = "CharFromCode high byte", .actual = CharFromCode(-80), .expected = "\xB0"},
      {.name = "CharFromCode letter", .actual = CharFromCode(65), .expected = "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
  // The length is in bytes: two for the character B0 A1 and one for 'x'.
  EXPECT_EQ(TextLength("\xB0\xA1x"), 3);
}

TEST(TextTest, CompareAndStartsWith) {
  // Only the sign of the result is checked, so callers should not depend on its size. When one
  // text is the beginning of the other, the shorter orders first.
  EXPECT_LT(CompareText("a", "b"), 0);
  EXPECT_GT(CompareText("ab", "a"), 0);
  EXPECT_LT(CompareText("", "a"), 0);
  EXPECT_GT(CompareText("\xB0", "a"), 0);  // unsigned bytes: 0xB0 orders after 'a'
  EXPECT_EQ(CompareText("abc", "abc"), 0);
  // The empty prefix matches, a prefix longer than the text does not, and letter case counts.
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_FALSE(StartsWith("abc", "AB"));
}

// Row shared by the forward and the reverse search. It stores the inputs rather than a result, so
// the search runs inside the loop, under the trace of its row.
struct FindRow {
  const char* name;
  Text text;
  Text sought;
  // The meaning depends on the direction. Forward, it is the first position at which a match may
  // begin; in reverse, it is the position before which a match must end. With nullopt both search
  // the whole text.
  optional<std::int32_t> start;
  // Folds ASCII letters only, and never the second byte of a two-byte character, even when that
  // byte has the value of a letter.
  bool ignoreCase;
  // 1-based byte position where the match begins, also for the reverse search, or -1 when there is
  // none.
  std::int32_t expected;
};

// The search steps from character to character, beginning at start. In B0 A1 'x' characters begin
// at 1 and 3, so A1 'x' is not found from the beginning. With start 2 the byte A1 is itself taken
// as the beginning of a character, and the match is at 2.
TEST(TextTest, FindText) {
  // Starts below 1 count as 1. An empty sought text gives 1 whenever the start lies within the
  // text, even for start 3, and -1 once the start is past the end or the text is empty. A lone
  // lead byte matches at the beginning of a two-byte character, because the bytes are compared
  // from there.
  const FindRow rows[] = {
      {.name = "from start 4",
       .text = "abcabc",
       .sought = "c",
       .start = 4,
       .ignoreCase = false,
       .expected = 6},
      {.name = "exact by default",
       .text = "abc",
       .sought = "B",
       .start = nullopt,
       .ignoreCase = false,
       .expected = -1},
      {.name = "ignoreCase folds",
       .text = "abc",
       .sought = "B",
       .start = nullopt,
       .ignoreCase = true,
       .expected = 2},
      {.name = "ignoreCase folds the text too",
       .text = "ABC",
       .sought = "bc",
       .start = nullopt,
       .ignoreCase = true,
       .expected = 2},
      {.name = "empty sought",
       .text = "abc",
       .sought = "",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 1},
      {.name = "empty sought from 3 still 1",
       .text = "abc",
       .sought = "",
       .start = 3,
       .ignoreCase = false,
       .expected = 1},
      {.name = "empty sought past end",
       .text = "abc",
       .sought = "",
       .start = 4,
       .ignoreCase = false,
       .expected = -1},
      {.name = "empty in empty",
       .text = "",
       .sought = "",
       .start = nullopt,
       .ignoreCase = false,
       .expected = -1},
      {.name = "start past the last match",
       .text = "abc",
       .sought = "c",
       .start = 4,
       .ignoreCase = false,
       .expected = -1},
      {.name = "start 0 counts as 1",
       .text = "abc",
       .sought = "a",
       .start = 0,
       .ignoreCase = false,
       .expected = 1},
      {.name = "start below 0 counts as 1",
       .text = "abc",
       .sought = "a",
       .start = -5,
       .ignoreCase = false,
       .expected = 1},
      {.name = "start far past end",
       .text = "abc",
       .sought = "a",
       .start = kMax,
       .ignoreCase = false,
       .expected = -1},
      {.name = "sought longer than text",
       .text = "ab",
       .sought = "abc",
       .start = nullopt,
       .ignoreCase = false,
       .expected = -1},
      {.name = "not inside a two-byte character",
       .text = "\xB0\xA1x",
       .sought = "\xA1x",
       .start = nullopt,
       .ignoreCase = false,
       .expected = -1},
      {.name = "after a two-byte character",
       .text = "\xB0\xA1x",
       .sought = "x",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 3},
      {.name = "two-byte character itself",
       .text = "a\xB0\xA1",
       .sought = "\xB0\xA1",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 2},
      {.name = "second byte never a letter",
       .text = "\xB0"
               "a",
       .sought = "A",
       .start = nullopt,
       .ignoreCase = true,
       .expected = -1},
      {.name = "start inside a character begins a character",
       .text = "\xB0\xA1x",
       .sought = "\xA1x",
       .start = 2,
       .ignoreCase = false,
       .expected = 2},
      {.name = "lone trailing lead byte",
       .text = "ab\xB0",
       .sought = "\xB0",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 3},
      {.name = "no folding beyond ASCII",
       .text = "\xC1",
       .sought = "\xE1",
       .start = nullopt,
       .ignoreCase = true,
       .expected = -1},
      {.name = "second bytes are not folded",
       .text = "\xB0"
               "A",
       .sought = "\xB0"
                 "a",
       .start = nullopt,
       .ignoreCase = true,
       .expected = -1},
      {.name = "folding after a two-byte character",
       .text = "\xB0"
               "Ax",
       .sought = "\xB0"
                 "AX",
       .start = nullopt,
       .ignoreCase = true,
       .expected = 1},
      {.name = "folded search for a lone lead byte",
       .text = "\xB0"
               "A",
       .sought = "\xB0",
       .start = nullopt,
       .ignoreCase = true,
       .expected = 1},
  };
  for (const FindRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindText(row.text, row.sought, row.start, row.ignoreCase), row.expected);
  }
}

// Finds the last match that ends before start. In "abab" a start of 4 leaves "aba", so "ab" is
// found at 1; a start of 5 leaves all four bytes and gives 3. A start of 1 or less leaves nothing
// to search, and an empty sought text gives 1 only if at least one byte is left.
TEST(TextTest, FindTextReverse) {
  // Character boundaries count from the beginning of the text, even though the last match is
  // wanted. In B0 ';' ';' the first semicolon is a second byte, so the answer is 3; in B0 ';' B0
  // ';' both are second bytes and the answer is -1. A walk back from the end could not tell these
  // apart.
  const FindRow rows[] = {
      {.name = "whole text",
       .text = "a;b;",
       .sought = ";",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 4},
      {.name = "ends before 4",
       .text = "a;b;",
       .sought = ";",
       .start = 4,
       .ignoreCase = false,
       .expected = 2},
      {.name = "start 1 finds nothing",
       .text = "a;b;",
       .sought = ";",
       .start = 1,
       .ignoreCase = false,
       .expected = -1},
      {.name = "start below 1 finds nothing",
       .text = "a;b;",
       .sought = ";",
       .start = -3,
       .ignoreCase = false,
       .expected = -1},
      {.name = "length + 1 is the whole text",
       .text = "a;b;",
       .sought = ";",
       .start = 5,
       .ignoreCase = false,
       .expected = 4},
      {.name = "start far past end",
       .text = "a;b;",
       .sought = ";",
       .start = kMax,
       .ignoreCase = false,
       .expected = 4},
      {.name = "occurrence must end before start",
       .text = "abab",
       .sought = "ab",
       .start = 4,
       .ignoreCase = false,
       .expected = 1},
      {.name = "occurrence ending right before start",
       .text = "abab",
       .sought = "ab",
       .start = 5,
       .ignoreCase = false,
       .expected = 3},
      {.name = "empty sought",
       .text = "abc",
       .sought = "",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 1},
      {.name = "empty sought, empty area",
       .text = "abc",
       .sought = "",
       .start = 1,
       .ignoreCase = false,
       .expected = -1},
      {.name = "empty sought, empty text",
       .text = "",
       .sought = "",
       .start = nullopt,
       .ignoreCase = false,
       .expected = -1},
      {.name = "exact by default",
       .text = "aXbx",
       .sought = "x",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 4},
      {.name = "ignoreCase",
       .text = "axbX",
       .sought = "x",
       .start = 4,
       .ignoreCase = true,
       .expected = 2},
      {.name = "not inside a two-byte character",
       .text = "\xB0;;",
       .sought = ";",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 3},
      {.name = "only second bytes",
       .text = "\xB0;\xB0;",
       .sought = ";",
       .start = nullopt,
       .ignoreCase = false,
       .expected = -1},
      {.name = "area cuts a character",
       .text = "a\xB0\xA1",
       .sought = "\xB0\xA1",
       .start = 3,
       .ignoreCase = false,
       .expected = -1},
      {.name = "lone trailing lead byte",
       .text = "a\xB0",
       .sought = "\xB0",
       .start = nullopt,
       .ignoreCase = false,
       .expected = 2},
  };
  for (const FindRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindTextReverse(row.text, row.sought, row.start, row.ignoreCase), row.expected);
  }
}

// The optional arguments are the replacement, start, count and caseSensitive, the last with the
// opposite sense of ignoreCase in the searches. A start keeps the text before it in the result:
// "aXaXa" from 2 becomes "aXbXb". A count of 0 changes nothing and a negative one replaces all
// matches.
TEST(TextTest, ReplaceText) {
  struct Row {
    const char* name;
    // After a match the scan goes on behind the matched bytes, so "aaaa" holds two "aa", not
    // three. For B0 A1 A1 with A1 sought, a scan from 1 passes over the pair B0 A1 and replaces
    // the last byte only. From 2, A1 begins a character and matches, then the scan resumes at 3
    // and matches again, giving B0 "--".
    Text actual;
    Text expected;
  } rows[] = {
      {.name = "caseSensitive false folds",
       .actual = ReplaceText("Set-Cookie: a=1", "set-cookie:", "", nullopt, nullopt, false),
       .expected = " a=1"},
      {.name = "caseSensitive false leaves second bytes exact",
       .actual = ReplaceText("\xB0"
                             "a\xB0"
                             "A",
                             "\xB0"
                             "a",
                             "-", nullopt, nullopt, false),
       .expected = "-\xB0"
                   "A"},
      {.name = "caseSensitive true is exact",
       .actual = ReplaceText("Set-Cookie: a=1", "set-cookie:", "", nullopt, nullopt, true),
       .expected = "Set-Cookie: a=1"},
      {.name = "exact by default", .actual = ReplaceText("aAa", "a", "b"), .expected = "bAb"},
      {.name = "count 2",
       .actual = ReplaceText("aaa", "a", "b", nullopt, 2, true),
       .expected = "bba"},
      {.name = "count 0 unchanged",
       .actual = ReplaceText("aaa", "a", "b", nullopt, 0),
       .expected = "aaa"},
      {.name = "negative count is all",
       .actual = ReplaceText("aaa", "a", "b", nullopt, -1),
       .expected = "bbb"},
      {.name = "from start 2", .actual = ReplaceText("aXaXa", "a", "b", 2), .expected = "aXbXb"},
      {.name = "start 0 from the beginning",
       .actual = ReplaceText("aXa", "a", "b", 0),
       .expected = "bXb"},
      {.name = "start past end unchanged",
       .actual = ReplaceText("abc", "c", "x", 4),
       .expected = "abc"},
      {.name = "empty sought unchanged", .actual = ReplaceText("abc", "", "x"), .expected = "abc"},
      {.name = "empty text", .actual = ReplaceText("", "a", "x"), .expected = ""},
      {.name = "removal by default", .actual = ReplaceText("a-b-c", "-"), .expected = "abc"},
      {.name = "no overlap", .actual = ReplaceText("aaaa", "aa", "b"), .expected = "bb"},
      {.name = "rest shorter than sought",
       .actual = ReplaceText("ab", "abc", "x"),
       .expected = "ab"},
      {.name = "longer replacement", .actual = ReplaceText("a,b", ",", "; "), .expected = "a; b"},
      {.name = "not inside a two-byte character",
       .actual = ReplaceText("\xB0\xA1\xA1", "\xA1", "-"),
       .expected = "\xB0\xA1-"},
      {.name = "two-byte character replaced whole",
       .actual = ReplaceText("x\xB0\xA1y", "\xB0\xA1", "*"),
       .expected = "x*y"},
      {.name = "lone trailing lead byte",
       .actual = ReplaceText("x\xB0", "\xB0", ""),
       .expected = "x"},
      {.name = "start inside a character begins a character",
       .actual = ReplaceText("\xB0\xA1\xA1", "\xA1", "-", 2),
       .expected = "\xB0--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// Empty pieces are kept at the front and in the middle but dropped at the end: "a,,b," gives "a",
// "" and "b". The limit caps the number of pieces and discards the rest instead of joining it to
// the last one, so "a,b,c" with limit 2 loses "c". An empty delimiter returns the whole text as
// one item.
TEST(TextTest, SplitText) {
  struct Row {
    const char* name;
    // Delimiters are matched at character boundaries and with exact case. In B0 ',' 'a' ',' 'b'
    // the first comma is a second byte, so only the other one splits.
    TextArray actual;
    // An array without items differs from one holding a single empty text. Splitting "" gives the
    // former, splitting "," the latter.
    TextArray expected;
  } rows[] = {
      {.name = "empty text", .actual = SplitText("", ","), .expected = {}},
      {.name = "empty middle item, dropped last",
       .actual = SplitText("a,,b,", ","),
       .expected = {"a", "", "b"}},
      {.name = "delimiter first", .actual = SplitText(",a", ","), .expected = {"", "a"}},
      {.name = "delimiter alone", .actual = SplitText(",", ","), .expected = {""}},
      {.name = "two-byte delimiter",
       .actual = SplitText("a\r\nb\r\n", "\r\n"),
       .expected = {"a", "b"}},
      {.name = "limit drops the rest",
       .actual = SplitText("a,b,c", ",", 2),
       .expected = {"a", "b"}},
      {.name = "limit above the count", .actual = SplitText("a,b", ",", 5), .expected = {"a", "b"}},
      {.name = "limit 0", .actual = SplitText("a,b", ",", 0), .expected = {}},
      {.name = "negative limit counts as 0", .actual = SplitText("a,b", ",", -1), .expected = {}},
      {.name = "comma by default", .actual = SplitText("a,b"), .expected = {"a", "b"}},
      {.name = "empty delimiter", .actual = SplitText("a,b", ""), .expected = {"a,b"}},
      {.name = "no delimiter", .actual = SplitText("abc", ";"), .expected = {"abc"}},
      {.name = "not inside a two-byte character",
       .actual = SplitText("\xB0,a,b", ","),
       .expected = {"\xB0,a", "b"}},
      {.name = "lone trailing lead byte",
       .actual = SplitText("a,\xB0", ","),
       .expected = {"a", "\xB0"}},
      {.name = "never folded", .actual = SplitText("aXbxc", "x"), .expected = {"aXb", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// Trimming removes the ASCII space and the two-byte ideographic space at both ends, but neither
// tabs nor line breaks. In " \tx \r\n" only the first byte goes, because the later space is
// shielded by the line break.
TEST(TextTest, TrimSpacesAndToUpperCase) {
  struct Row {
    const char* name;
    // The right end needs boundaries known from the left. 'x' B0 A1 A1 ends in the bytes of an
    // ideographic space, yet its characters are 'x', B0 A1 and a lone A1, so nothing is trimmed.
    // Likewise a space directly after B0 is the second byte of a character and stays.
    Text actual;
    Text expected;
  } rows[] = {
      {.name = "only spaces", .actual = TrimSpaces(" \tx \r\n"), .expected = "\tx \r\n"},
      {.name = "ideographic spaces",
       .actual = TrimSpaces(ConcatText({kIdeographicSpace, " x y ", kIdeographicSpace})),
       .expected = "x y"},
      {.name = "all spaces",
       .actual = TrimSpaces(ConcatText({" ", kIdeographicSpace, " "})),
       .expected = ""},
      {.name = "empty", .actual = TrimSpaces(""), .expected = ""},
      {.name = "second byte is no space", .actual = TrimSpaces("\xB0 "), .expected = "\xB0 "},
      {.name = "A1 A1 across characters is no space",
       .actual = TrimSpaces("x\xB0\xA1\xA1"),
       .expected = "x\xB0\xA1\xA1"},
      {.name = "lone trailing A1", .actual = TrimSpaces("x \xA1"), .expected = "x \xA1"},
      {.name = "ideographic space, then lone A1",
       .actual = TrimSpaces("\xA1\xA1\xA1"),
       .expected = "\xA1"},
      {.name = "upper ASCII", .actual = ToUpperCase("abz-AZ09"), .expected = "ABZ-AZ09"},
      {.name = "second byte unchanged",
       .actual = ToUpperCase("\xB0"
                             "a"
                             "b"),
       .expected = "\xB0"
                   "aB"},
      {.name = "lone trailing lead byte", .actual = ToUpperCase("x\xE1"), .expected = "X\xE1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// Doubles are written with at most 13 significant digits and without trailing zeros. Whole numbers
// stay plain up to 13 digits, enough for a present-day time in milliseconds; 1e13 needs 14 and
// takes the exponent. On the small side 0.0001 is the last power of ten written plainly.
TEST(TextTest, ToTextOfNumbers) {
  struct Row {
    const char* name;
    // The argument type picks the overload, hence the typed values such as std::int16_t{-32768}.
    // Integers are written out in full, down to the lowest value of their type.
    Text actual;
    Text expected;
  } rows[] = {
      {.name = "half", .actual = ToText(0.5), .expected = "0.5"},
      {.name = "seconds since 1970", .actual = ToText(1700000000.0), .expected = "1700000000"},
      {.name = "milliseconds since 1970",
       .actual = ToText(1700000000123.0),
       .expected = "1700000000123"},
      {.name = "largest plain whole number",
       .actual = ToText(9999999999999.0),
       .expected = "9999999999999"},
      {.name = "10^13 takes the exponent", .actual = ToText(1e13), .expected = "1e+13"},
      {.name = "13 significant digits", .actual = ToText(1.0 / 3.0), .expected = "0.3333333333333"},
      {.name = "rounded to 13 digits",
       .actual = ToText(123456789012345.0),
       .expected = "1.234567890123e+14"},
      {.name = "small stays plain", .actual = ToText(0.0001), .expected = "0.0001"},
      {.name = "smaller takes the exponent", .actual = ToText(0.00001), .expected = "1e-05"},
      {.name = "negative", .actual = ToText(-2.5), .expected = "-2.5"},
      {.name = "zero", .actual = ToText(0.0), .expected = "0"},
      {.name = "int32 lowest", .actual = ToText(kMin), .expected = "-2147483648"},
      {.name = "int32 zero", .actual = ToText(std::int32_t{0}), .expected = "0"},
      {.name = "int16 lowest", .actual = ToText(std::int16_t{-32768}), .expected = "-32768"},
      {.name = "int16 highest", .actual = ToText(std::int16_t{32767}), .expected = "32767"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// Reads leading white space, an optional sign and then digits up to the first other byte; without
// a digit the result is 0. Full-width forms count as their ASCII partners, the second byte less
// 0x80: A3 B1 becomes 0x31, '1', and A3 AD becomes '-'. A3 A0 would become a space by that sum but
// is left alone, so the 5 after it is not reached.
TEST(TextTest, ToIntegerOfText) {
  struct Row {
    const char* name;
    Text text;
    // Values out of range stop at the nearest limit, unlike the double overload, which wraps. The
    // limit must follow from the value and not from the number of digits: the row with many
    // leading zeros is longer than any int32 and still gives 42.
    std::int32_t expected;
  } rows[] = {
      {.name = "leading spaces, trailing letters", .text = "  42px", .expected = 42},
      {.name = "no digits", .text = "abc", .expected = 0},
      {.name = "empty", .text = "", .expected = 0},
      {.name = "negative", .text = "-7", .expected = -7},
      {.name = "plus", .text = "+8", .expected = 8},
      {.name = "white space atoi skips", .text = "\t\n\v\f\r 3", .expected = 3},
      {.name = "sign then space", .text = "- 5", .expected = 0},
      {.name = "full-width digits", .text = "\xA3\xB1\xA3\xB2\xA3\xB3", .expected = 123},
      {.name = "full-width minus", .text = "\xA3\xAD\xA3\xB5", .expected = -5},
      {.name = "full-width plus",
       .text = "\xA3\xAB"
               "1",
       .expected = 1},
      {.name = "ideographic space skipped",
       .text = "\xA1\xA1"
               "42",
       .expected = 42},
      {.name = "A3 A0 is not folded",
       .text = "\xA3\xA0"
               "5",
       .expected = 0},
      {.name = "digits then a two-byte character", .text = "12\xB0\xA1", .expected = 12},
      {.name = "lone trailing lead byte", .text = "7\xA3", .expected = 7},
      {.name = "highest", .text = "2147483647", .expected = kMax},
      {.name = "saturates high", .text = "2147483648", .expected = kMax},
      {.name = "saturates far high", .text = "99999999999999999999999", .expected = kMax},
      {.name = "lowest", .text = "-2147483648", .expected = kMin},
      {.name = "saturates low", .text = "-2147483649", .expected = kMin},
      {.name = "saturates far low", .text = "-99999999999999999999999", .expected = kMin},
      {.name = "leading zeros", .text = "000000000000000000042", .expected = 42},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToInteger(row.text), row.expected);
  }
}

TEST(TextTest, NumberConversionsAndOperations) {
  // The fraction is cut off toward zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(ToInteger(2.9), 2);
  EXPECT_EQ(ToInteger(-2.9), -2);
  EXPECT_EQ(ToInteger(2147483648.0), kMin);  // low 32 bits
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1; the negative counterpart gives -1.
  EXPECT_EQ(ToInteger(4294967297.0), 1);
  EXPECT_EQ(ToInteger(-4294967297.0), -1);
  // 1e300 as a double is a multiple of 2^32, so its low 32 bits are 0. NaN and infinity have no
  // integer value and give 0 too. A plain cast of any of these to int32 would be undefined
  // behavior.
  EXPECT_EQ(ToInteger(1e300), 0);
  EXPECT_EQ(ToInteger(std::nan("")), 0);
  EXPECT_EQ(ToInteger(std::numeric_limits<double>::infinity()), 0);

  EXPECT_EQ(CharCode(""), 0);
  // Only the first byte counts, and it is read as signed: 0xB0 is 176, and 176 - 256 = -80.
  // CharFromCode(-80) turns it back into the same byte.
  EXPECT_EQ(CharCode("\xB0\xA1"), -80);
  EXPECT_EQ(CharCode("A"), 65);
  // Keeps the low 8 bits: 300 - 256 = 44, and -1 has all of them set.
  EXPECT_EQ(ToByte(300), 44);
  EXPECT_EQ(ToByte(-1), 255);

  // The sign is carried along, so shifting right by 1 halves -8 to -4 instead of giving a large
  // positive number.
  EXPECT_EQ(ShiftRight(-8, 1), -4);
  EXPECT_EQ(ShiftRight(-8, 33), -4);  // n mod 32
  // The bit moves into the sign position, which makes the result the lowest int32.
  EXPECT_EQ(ShiftLeft(1, 31), kMin);
  EXPECT_EQ(ShiftLeft(1, 33), 2);
  EXPECT_EQ(ShiftLeft(3, -31), 6);  // -31 mod 32 is 1
  // Takes a list and combines all its values: 1100 and 1010 share only 1000, which is 8. A value
  // of -1 has every bit set and leaves the others as they are.
  EXPECT_EQ(BitAnd({12, 10}), 8);
  EXPECT_EQ(BitAnd({-1, 5, 7}), 5);

  // The remainder takes the sign of the dividend, and fractions are kept: 7.5 less three times 2
  // is 1.5.
  EXPECT_EQ(Modulo(7, 3), 1);
  EXPECT_EQ(Modulo(-7, 3), -1);
  EXPECT_EQ(Modulo(7.5, 2), 1.5);
}

// BytesMid moves a start below 1 up to 1 without shortening the count, so (0, 2) yields the first
// two bytes. Even kMin with a count of kMax returns the whole block.
TEST(BytesTest, Operations) {
  const Bytes abcdef(std::string_view("abcdef"));
  struct Row {
    const char* name;
    Bytes actual;
    // Expected blocks with zero bytes state their length, because a view made from the literal
    // alone would end at the first zero.
    Bytes expected;
  } rows[] = {
      {.name = "start 0 moved to 1",
       .actual = BytesMid(abcdef, 0, 2),
       .expected = Bytes(std::string_view("ab"))},
      {.name = "count past end",
       .actual = BytesMid(abcdef, 3, 10),
       .expected = Bytes(std::string_view("cdef"))},
      {.name = "start past end", .actual = BytesMid(abcdef, 10, 2), .expected = Bytes()},
      {.name = "negative count", .actual = BytesMid(abcdef, 2, -1), .expected = Bytes()},
      {.name = "huge start", .actual = BytesMid(abcdef, kMin, kMax), .expected = abcdef},
      {.name = "zero bytes",
       .actual = ZeroBytes(3),
       .expected = Bytes(std::string_view("\0\0\0", 3))},
      {.name = "no zero bytes", .actual = ZeroBytes(-1), .expected = Bytes()},
      {.name = "concat keeps zero bytes",
       .actual = ConcatBytes({Bytes(std::string_view("a")), ZeroBytes(1), Bytes()}),
       .expected = Bytes(std::string_view("a\0", 2))},
      {.name = "concat of empties", .actual = ConcatBytes({Bytes(), Bytes()}), .expected = Bytes()},
      {.name = "text to bytes",
       .actual = TextToBytes("ab"),
       .expected = Bytes(std::string_view("ab"))},
      {.name = "empty text to bytes", .actual = TextToBytes(""), .expected = Bytes()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only true or false reaches the report, not the bytes themselves, so the row name is what
    // identifies a failure.
    EXPECT_TRUE(BytesEqual(row.actual, row.expected));
  }
  EXPECT_TRUE(BytesEqual(Bytes(), Bytes()));
  // Blocks of different length are unequal even when one begins with the other.
  EXPECT_FALSE(BytesEqual(Bytes(std::string_view("ab")), Bytes(std::string_view("abc"))));
  EXPECT_EQ(BytesLength(ZeroBytes(4)), 4);
  EXPECT_EQ(BytesLength(Bytes()), 0);

  Bytes bytes(std::string_view("ab"));
  // At counts from 1 and gives 0 outside the block, so a 0 alone does not tell a stored zero byte
  // from a position out of range.
  EXPECT_EQ(bytes.At(1), 'a');
  EXPECT_EQ(bytes.At(0), 0);
  EXPECT_EQ(bytes.At(3), 0);
  bytes.SetAt(2, 0xFF);
  // Writes outside the block are ignored: position 3 does not extend it and position 0 does not
  // touch the first byte. The final comparison would catch either, as it expects exactly 'a' and
  // 0xFF.
  bytes.SetAt(3, 'x');
  bytes.SetAt(0, 'x');
  EXPECT_TRUE(BytesEqual(bytes, Bytes(std::string_view("a\xFF"))));
}

TEST(TextArrayTest, CountItemAppend) {
  TextArray array;
  EXPECT_EQ(Count(array), 0);
  Append(array, "a");
  // An empty text is an item like any other and raises the count.
  Append(array, "");
  EXPECT_EQ(Count(array), 2);
  EXPECT_EQ(Item(array, 1), Text("a"));
  EXPECT_EQ(Item(array, 2), Text(""));
  TextArray copy = array;
  Append(copy, "c");
  EXPECT_EQ(Count(array), 2);  // copies do not share items
}

// Out-of-range Item and a zero Modulo divisor are caller errors: caught in debug builds, a
// harmless value in release builds.
TEST(TextArrayDeathTest, CallerErrors) {
  // With one item the only valid index is 1, so 0 and 2 test both sides of the range.
  const TextArray array{"a"};
#ifdef NDEBUG
  EXPECT_EQ(Item(array, 0), Text());
  EXPECT_EQ(Item(array, 2), Text());
  // An empty array has no valid index at all, and kMin also shows that the range check comes
  // before any subtraction that could overflow.
  EXPECT_EQ(Item(TextArray(), kMin), Text());
  // NaN is not equal to itself, so EXPECT_EQ could not check this result.
  EXPECT_TRUE(std::isnan(Modulo(1, 0)));
#else
  // EXPECT_DEATH runs the call in a child process and searches its error output for the given
  // pattern, so rewording the message in the helper means changing it here too.
  EXPECT_DEATH(Item(array, 0), "Item index");
  EXPECT_DEATH(Item(array, 2), "Item index");
  EXPECT_DEATH(Modulo(1, 0), "Modulo by zero");
#endif
}

}  // namespace
}  // namespace kelvaro
