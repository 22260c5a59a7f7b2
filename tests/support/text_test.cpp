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

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Texts with two-byte characters are written as their code page 936 bytes. A hex escape is split
// from a following letter or digit ("\xA1" "a") so that it does not swallow it.
const Text kIdeographicSpace = "\xA1\xA1";

TEST(TextTest, ConstructorsStopBeforeZeroByte) {
  EXPECT_EQ(Text(std::string_view("ab\0c", 4)), Text("ab"));
  EXPECT_EQ(Text(std::string("\0ab", 3)), Text());
  EXPECT_EQ(Text(static_cast<const char*>(nullptr)), Text());
  EXPECT_EQ(ToText(Bytes(std::string_view("ab\0c", 4))), Text("ab"));
  EXPECT_EQ(ToText(Bytes()), Text());
  EXPECT_EQ(ToText(Bytes(std::string_view("abc"))), Text("abc"));
  EXPECT_EQ(CharFromCode(0), Text());
  EXPECT_EQ(CharFromCode(256), Text());  // only the low 8 bits count
}

// A reply body becomes the reply text without a second copy of its bytes.
TEST(TextTest, ToTextOfMovedBytesReusesTheirStorage) {
  const std::string large(1 << 20, 'x');
  Bytes whole(large + std::string("\0tail", 5));
  const Bytes kept = whole;
  const char* const storage = whole.bytes().data();
  const Text text = ToText(std::move(whole));
  EXPECT_EQ(text.bytes().data(), storage);
  EXPECT_EQ(text, ToText(kept));
  EXPECT_EQ(text.size(), large.size());
  Bytes zeroFirst(std::string("\0ab", 3));
  EXPECT_EQ(ToText(std::move(zeroFirst)), Text());
}

TEST(TextTest, CutsTreatTextAsBytes) {
  struct Row {
    const char* name;
    Text actual;
    Text expected;
  } rows[] = {
      {"Mid start 0 not moved up", TextMid("abc", 0, 2), ""},
      {"Mid count past end", TextMid("abc", 2, 10), "bc"},
      {"Mid start past end", TextMid("abc", 4, 1), ""},
      {"Mid count 0", TextMid("abc", 1, 0), ""},
      {"Mid huge count", TextMid("abc", 3, kMax), "c"},
      {"Mid cuts a character", TextMid("\xB0\xA1x", 2, 2), "\xA1x"},
      {"Left negative", TextLeft("abc", -1), ""},
      {"Left past end", TextLeft("abc", 5), "abc"},
      {"Left cuts a character", TextLeft("\xB0\xA1", 1), "\xB0"},
      {"Right past end", TextRight("abc", 5), "abc"},
      {"Right two", TextRight("abc", 2), "bc"},
      {"Right zero", TextRight("abc", 0), ""},
      {"Concat", ConcatText({"a", "", "bc"}), "abc"},
      {"Concat none", ConcatText({}), ""},
      {"Space 3", SpaceText(3), "   "},
      {"Space 0", SpaceText(0), ""},
      {"Repeat", RepeatText(3, "ab"), "ababab"},
      {"Repeat negative", RepeatText(-1, "ab"), ""},
      {"CharFromCode high byte", CharFromCode(-80), "\xB0"},
      {"CharFromCode letter", CharFromCode(65), "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
  EXPECT_EQ(TextLength("\xB0\xA1x"), 3);
}

TEST(TextTest, CompareAndStartsWith) {
  EXPECT_LT(CompareText("a", "b"), 0);
  EXPECT_GT(CompareText("ab", "a"), 0);
  EXPECT_LT(CompareText("", "a"), 0);
  EXPECT_GT(CompareText("\xB0", "a"), 0);  // unsigned bytes: 0xB0 orders after 'a'
  EXPECT_EQ(CompareText("abc", "abc"), 0);
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_FALSE(StartsWith("abc", "AB"));
}

struct FindRow {
  const char* name;
  Text text;
  Text sought;
  optional<std::int32_t> start;
  bool ignoreCase;
  std::int32_t expected;
};

TEST(TextTest, FindText) {
  const FindRow rows[] = {
      {"from start 4", "abcabc", "c", 4, false, 6},
      {"exact by default", "abc", "B", nullopt, false, -1},
      {"ignoreCase folds", "abc", "B", nullopt, true, 2},
      {"ignoreCase folds the text too", "ABC", "bc", nullopt, true, 2},
      {"empty sought", "abc", "", nullopt, false, 1},
      {"empty sought from 3 still 1", "abc", "", 3, false, 1},
      {"empty sought past end", "abc", "", 4, false, -1},
      {"empty in empty", "", "", nullopt, false, -1},
      {"start past the last match", "abc", "c", 4, false, -1},
      {"start 0 counts as 1", "abc", "a", 0, false, 1},
      {"start below 0 counts as 1", "abc", "a", -5, false, 1},
      {"start far past end", "abc", "a", kMax, false, -1},
      {"sought longer than text", "ab", "abc", nullopt, false, -1},
      {"not inside a two-byte character", "\xB0\xA1x", "\xA1x", nullopt, false, -1},
      {"after a two-byte character", "\xB0\xA1x", "x", nullopt, false, 3},
      {"two-byte character itself", "a\xB0\xA1", "\xB0\xA1", nullopt, false, 2},
      {"second byte never a letter",
       "\xB0"
       "a",
       "A", nullopt, true, -1},
      {"start inside a character begins a character", "\xB0\xA1x", "\xA1x", 2, false, 2},
      {"lone trailing lead byte", "ab\xB0", "\xB0", nullopt, false, 3},
      {"no folding beyond ASCII", "\xC1", "\xE1", nullopt, true, -1},
      {"second bytes are not folded",
       "\xB0"
       "A",
       "\xB0"
       "a",
       nullopt, true, -1},
      {"folding after a two-byte character",
       "\xB0"
       "Ax",
       "\xB0"
       "AX",
       nullopt, true, 1},
      {"folded search for a lone lead byte",
       "\xB0"
       "A",
       "\xB0", nullopt, true, 1},
  };
  for (const FindRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindText(row.text, row.sought, row.start, row.ignoreCase), row.expected);
  }
}

TEST(TextTest, FindTextReverse) {
  const FindRow rows[] = {
      {"whole text", "a;b;", ";", nullopt, false, 4},
      {"ends before 4", "a;b;", ";", 4, false, 2},
      {"start 1 finds nothing", "a;b;", ";", 1, false, -1},
      {"start below 1 finds nothing", "a;b;", ";", -3, false, -1},
      {"length + 1 is the whole text", "a;b;", ";", 5, false, 4},
      {"start far past end", "a;b;", ";", kMax, false, 4},
      {"occurrence must end before start", "abab", "ab", 4, false, 1},
      {"occurrence ending right before start", "abab", "ab", 5, false, 3},
      {"empty sought", "abc", "", nullopt, false, 1},
      {"empty sought, empty area", "abc", "", 1, false, -1},
      {"empty sought, empty text", "", "", nullopt, false, -1},
      {"exact by default", "aXbx", "x", nullopt, false, 4},
      {"ignoreCase", "axbX", "x", 4, true, 2},
      {"not inside a two-byte character", "\xB0;;", ";", nullopt, false, 3},
      {"only second bytes", "\xB0;\xB0;", ";", nullopt, false, -1},
      {"area cuts a character", "a\xB0\xA1", "\xB0\xA1", 3, false, -1},
      {"lone trailing lead byte", "a\xB0", "\xB0", nullopt, false, 2},
  };
  for (const FindRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindTextReverse(row.text, row.sought, row.start, row.ignoreCase), row.expected);
  }
}

TEST(TextTest, ReplaceText) {
  struct Row {
    const char* name;
    Text actual;
    Text expected;
  } rows[] = {
      {"caseSensitive false folds",
       ReplaceText("Set-Cookie: a=1", "set-cookie:", "", nullopt, nullopt, false), " a=1"},
      {"caseSensitive false leaves second bytes exact",
       ReplaceText("\xB0"
                   "a\xB0"
                   "A",
                   "\xB0"
                   "a",
                   "-", nullopt, nullopt, false),
       "-\xB0"
       "A"},
      {"caseSensitive true is exact",
       ReplaceText("Set-Cookie: a=1", "set-cookie:", "", nullopt, nullopt, true),
       "Set-Cookie: a=1"},
      {"exact by default", ReplaceText("aAa", "a", "b"), "bAb"},
      {"count 2", ReplaceText("aaa", "a", "b", nullopt, 2, true), "bba"},
      {"count 0 unchanged", ReplaceText("aaa", "a", "b", nullopt, 0), "aaa"},
      {"negative count is all", ReplaceText("aaa", "a", "b", nullopt, -1), "bbb"},
      {"from start 2", ReplaceText("aXaXa", "a", "b", 2), "aXbXb"},
      {"start 0 from the beginning", ReplaceText("aXa", "a", "b", 0), "bXb"},
      {"start past end unchanged", ReplaceText("abc", "c", "x", 4), "abc"},
      {"empty sought unchanged", ReplaceText("abc", "", "x"), "abc"},
      {"empty text", ReplaceText("", "a", "x"), ""},
      {"removal by default", ReplaceText("a-b-c", "-"), "abc"},
      {"no overlap", ReplaceText("aaaa", "aa", "b"), "bb"},
      {"rest shorter than sought", ReplaceText("ab", "abc", "x"), "ab"},
      {"longer replacement", ReplaceText("a,b", ",", "; "), "a; b"},
      {"not inside a two-byte character", ReplaceText("\xB0\xA1\xA1", "\xA1", "-"), "\xB0\xA1-"},
      {"two-byte character replaced whole", ReplaceText("x\xB0\xA1y", "\xB0\xA1", "*"), "x*y"},
      {"lone trailing lead byte", ReplaceText("x\xB0", "\xB0", ""), "x"},
      {"start inside a character begins a character", ReplaceText("\xB0\xA1\xA1", "\xA1", "-", 2),
       "\xB0--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(TextTest, SplitText) {
  struct Row {
    const char* name;
    TextArray actual;
    TextArray expected;
  } rows[] = {
      {"empty text", SplitText("", ","), {}},
      {"empty middle item, dropped last", SplitText("a,,b,", ","), {"a", "", "b"}},
      {"delimiter first", SplitText(",a", ","), {"", "a"}},
      {"delimiter alone", SplitText(",", ","), {""}},
      {"two-byte delimiter", SplitText("a\r\nb\r\n", "\r\n"), {"a", "b"}},
      {"limit drops the rest", SplitText("a,b,c", ",", 2), {"a", "b"}},
      {"limit above the count", SplitText("a,b", ",", 5), {"a", "b"}},
      {"limit 0", SplitText("a,b", ",", 0), {}},
      {"negative limit counts as 0", SplitText("a,b", ",", -1), {}},
      {"comma by default", SplitText("a,b"), {"a", "b"}},
      {"empty delimiter", SplitText("a,b", ""), {"a,b"}},
      {"no delimiter", SplitText("abc", ";"), {"abc"}},
      {"not inside a two-byte character", SplitText("\xB0,a,b", ","), {"\xB0,a", "b"}},
      {"lone trailing lead byte", SplitText("a,\xB0", ","), {"a", "\xB0"}},
      {"never folded", SplitText("aXbxc", "x"), {"aXb", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(TextTest, TrimSpacesAndToUpperCase) {
  struct Row {
    const char* name;
    Text actual;
    Text expected;
  } rows[] = {
      {"only spaces", TrimSpaces(" \tx \r\n"), "\tx \r\n"},
      {"ideographic spaces",
       TrimSpaces(ConcatText({kIdeographicSpace, " x y ", kIdeographicSpace})), "x y"},
      {"all spaces", TrimSpaces(ConcatText({" ", kIdeographicSpace, " "})), ""},
      {"empty", TrimSpaces(""), ""},
      {"second byte is no space", TrimSpaces("\xB0 "), "\xB0 "},
      {"A1 A1 across characters is no space", TrimSpaces("x\xB0\xA1\xA1"), "x\xB0\xA1\xA1"},
      {"lone trailing A1", TrimSpaces("x \xA1"), "x \xA1"},
      {"ideographic space, then lone A1", TrimSpaces("\xA1\xA1\xA1"), "\xA1"},
      {"upper ASCII", ToUpperCase("abz-AZ09"), "ABZ-AZ09"},
      {"second byte unchanged",
       ToUpperCase("\xB0"
                   "a"
                   "b"),
       "\xB0"
       "aB"},
      {"lone trailing lead byte", ToUpperCase("x\xE1"), "X\xE1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(TextTest, ToTextOfNumbers) {
  struct Row {
    const char* name;
    Text actual;
    Text expected;
  } rows[] = {
      {"half", ToText(0.5), "0.5"},
      {"seconds since 1970", ToText(1700000000.0), "1700000000"},
      {"milliseconds since 1970", ToText(1700000000123.0), "1700000000123"},
      {"largest plain whole number", ToText(9999999999999.0), "9999999999999"},
      {"10^13 takes the exponent", ToText(1e13), "1e+13"},
      {"13 significant digits", ToText(1.0 / 3.0), "0.3333333333333"},
      {"rounded to 13 digits", ToText(123456789012345.0), "1.234567890123e+14"},
      {"small stays plain", ToText(0.0001), "0.0001"},
      {"smaller takes the exponent", ToText(0.00001), "1e-05"},
      {"negative", ToText(-2.5), "-2.5"},
      {"zero", ToText(0.0), "0"},
      {"int32 lowest", ToText(kMin), "-2147483648"},
      {"int32 zero", ToText(std::int32_t{0}), "0"},
      {"int16 lowest", ToText(std::int16_t{-32768}), "-32768"},
      {"int16 highest", ToText(std::int16_t{32767}), "32767"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(TextTest, ToIntegerOfText) {
  struct Row {
    const char* name;
    Text text;
    std::int32_t expected;
  } rows[] = {
      {"leading spaces, trailing letters", "  42px", 42},
      {"no digits", "abc", 0},
      {"empty", "", 0},
      {"negative", "-7", -7},
      {"plus", "+8", 8},
      {"white space atoi skips", "\t\n\v\f\r 3", 3},
      {"sign then space", "- 5", 0},
      {"full-width digits", "\xA3\xB1\xA3\xB2\xA3\xB3", 123},
      {"full-width minus", "\xA3\xAD\xA3\xB5", -5},
      {"full-width plus",
       "\xA3\xAB"
       "1",
       1},
      {"ideographic space skipped",
       "\xA1\xA1"
       "42",
       42},
      {"A3 A0 is not folded",
       "\xA3\xA0"
       "5",
       0},
      {"digits then a two-byte character", "12\xB0\xA1", 12},
      {"lone trailing lead byte", "7\xA3", 7},
      {"highest", "2147483647", kMax},
      {"saturates high", "2147483648", kMax},
      {"saturates far high", "99999999999999999999999", kMax},
      {"lowest", "-2147483648", kMin},
      {"saturates low", "-2147483649", kMin},
      {"saturates far low", "-99999999999999999999999", kMin},
      {"leading zeros", "000000000000000000042", 42},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToInteger(row.text), row.expected);
  }
}

TEST(TextTest, NumberConversionsAndOperations) {
  EXPECT_EQ(ToInteger(2.9), 2);
  EXPECT_EQ(ToInteger(-2.9), -2);
  EXPECT_EQ(ToInteger(2147483648.0), kMin);  // low 32 bits
  EXPECT_EQ(ToInteger(4294967297.0), 1);
  EXPECT_EQ(ToInteger(-4294967297.0), -1);
  EXPECT_EQ(ToInteger(1e300), 0);
  EXPECT_EQ(ToInteger(std::nan("")), 0);
  EXPECT_EQ(ToInteger(std::numeric_limits<double>::infinity()), 0);

  EXPECT_EQ(CharCode(""), 0);
  EXPECT_EQ(CharCode("\xB0\xA1"), -80);
  EXPECT_EQ(CharCode("A"), 65);
  EXPECT_EQ(ToByte(300), 44);
  EXPECT_EQ(ToByte(-1), 255);

  EXPECT_EQ(ShiftRight(-8, 1), -4);
  EXPECT_EQ(ShiftRight(-8, 33), -4);  // n mod 32
  EXPECT_EQ(ShiftLeft(1, 31), kMin);
  EXPECT_EQ(ShiftLeft(1, 33), 2);
  EXPECT_EQ(ShiftLeft(3, -31), 6);  // -31 mod 32 is 1
  EXPECT_EQ(BitAnd({12, 10}), 8);
  EXPECT_EQ(BitAnd({-1, 5, 7}), 5);

  EXPECT_EQ(Modulo(7, 3), 1);
  EXPECT_EQ(Modulo(-7, 3), -1);
  EXPECT_EQ(Modulo(7.5, 2), 1.5);
}

TEST(BytesTest, Operations) {
  const Bytes abcdef(std::string_view("abcdef"));
  struct Row {
    const char* name;
    Bytes actual;
    Bytes expected;
  } rows[] = {
      {"start 0 moved to 1", BytesMid(abcdef, 0, 2), Bytes(std::string_view("ab"))},
      {"count past end", BytesMid(abcdef, 3, 10), Bytes(std::string_view("cdef"))},
      {"start past end", BytesMid(abcdef, 10, 2), Bytes()},
      {"negative count", BytesMid(abcdef, 2, -1), Bytes()},
      {"huge start", BytesMid(abcdef, kMin, kMax), abcdef},
      {"zero bytes", ZeroBytes(3), Bytes(std::string_view("\0\0\0", 3))},
      {"no zero bytes", ZeroBytes(-1), Bytes()},
      {"concat keeps zero bytes",
       ConcatBytes({Bytes(std::string_view("a")), ZeroBytes(1), Bytes()}),
       Bytes(std::string_view("a\0", 2))},
      {"concat of empties", ConcatBytes({Bytes(), Bytes()}), Bytes()},
      {"text to bytes", TextToBytes("ab"), Bytes(std::string_view("ab"))},
      {"empty text to bytes", TextToBytes(""), Bytes()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(BytesEqual(row.actual, row.expected));
  }
  EXPECT_TRUE(BytesEqual(Bytes(), Bytes()));
  EXPECT_FALSE(BytesEqual(Bytes(std::string_view("ab")), Bytes(std::string_view("abc"))));
  EXPECT_EQ(BytesLength(ZeroBytes(4)), 4);
  EXPECT_EQ(BytesLength(Bytes()), 0);

  Bytes bytes(std::string_view("ab"));
  EXPECT_EQ(bytes.At(1), 'a');
  EXPECT_EQ(bytes.At(0), 0);
  EXPECT_EQ(bytes.At(3), 0);
  bytes.SetAt(2, 0xFF);
  bytes.SetAt(3, 'x');
  bytes.SetAt(0, 'x');
  EXPECT_TRUE(BytesEqual(bytes, Bytes(std::string_view("a\xFF"))));
}

TEST(TextArrayTest, CountItemAppend) {
  TextArray array;
  EXPECT_EQ(Count(array), 0);
  Append(array, "a");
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
  const TextArray array{"a"};
#ifdef NDEBUG
  EXPECT_EQ(Item(array, 0), Text());
  EXPECT_EQ(Item(array, 2), Text());
  EXPECT_EQ(Item(TextArray(), kMin), Text());
  EXPECT_TRUE(std::isnan(Modulo(1, 0)));
#else
  EXPECT_DEATH(Item(array, 0), "Item index");
  EXPECT_DEATH(Item(array, 2), "Item index");
  EXPECT_DEATH(Modulo(1, 0), "Modulo by zero");
#endif
}

}  // namespace
}  // namespace kelvaro
