/*
 * Checks the text helpers for HTTP headers: normalising names, taking a line apart, cutting text
 * out around markers, and Base64 encoding. Each test hands a list of computed and expected values
 * to ExpectRows, which compares them one by one. Not-found results are empty text rather than
 * errors, and several rows fix that a separator byte swallowed by a two-byte character does not
 * count as a separator.
 */
#include "web/header_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/text_printers.h"

namespace kelvaro {
namespace {

// "#引号" in code page 936: the marker that stands for a double quote.
const Text kQuoteMarker = "\x23\xD2\xFD\xBA\xC5";

// Designated initializers must follow the declaration order, so reordering these fields breaks the
// tables below.
struct Row {
  const char* name;
  Text actual;
  Text expected;
};

// The helper calls have already run when the list arrives, so this compares finished values.
// Mismatches are reported from the same line here, which makes the traced row name the way to tell
// them apart. EXPECT_EQ does not stop the loop, so later rows are still checked.
void ExpectRows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// Lines are split at CR LF, those without a colon are dropped, and the rest are joined again
// without a final line break. In the name, the first character and each one after a dash are
// capitalised; from the first colon on, the line is copied as it is. Scanning goes by character:
// in "a\x81\r\nb-c: 1" the 0x81 takes the CR, so no line break is seen and the whole text is one
// line. Its b stays small because no dash precedes it, while c becomes C.
TEST(HeaderHelpersTest, NormalizeHeaderNames) {
  // A leading space counts as the first character of the name, so " accept" keeps its small a. An
  // empty name is kept as long as the colon is there.
  ExpectRows({
      {.name = "block with empty and bad lines",
       .actual =
           NormalizeHeaderNames("\r\ncontent-type: text/plain\r\nx-my-id:7\r\nbad line\r\n\r\n"
                                "cache-control: no-cache\r\n"),
       .expected = "Content-Type: text/plain\r\nX-My-Id:7\r\nCache-Control: no-cache"},
      {.name = "everything from the first colon kept",
       .actual = NormalizeHeaderNames("referer: a:b"),
       .expected = "Referer: a:b"},
      {.name = "value never touched",
       .actual = NormalizeHeaderNames("x-a: keep-this-as-is"),
       .expected = "X-A: keep-this-as-is"},
      {.name = "name ending in dashes",
       .actual = NormalizeHeaderNames("a--: 1"),
       .expected = "A--: 1"},
      {.name = "double dash inside",
       .actual = NormalizeHeaderNames("x--y: 1"),
       .expected = "X--Y: 1"},
      {.name = "name of one dash", .actual = NormalizeHeaderNames("-: 1"), .expected = "-: 1"},
      {.name = "name beginning with a dash",
       .actual = NormalizeHeaderNames("-a: 1"),
       .expected = "-A: 1"},
      {.name = "leading space left alone",
       .actual = NormalizeHeaderNames(" accept: x"),
       .expected = " accept: x"},
      {.name = "empty name kept", .actual = NormalizeHeaderNames(": x"), .expected = ": x"},
      {.name = "already capitalised",
       .actual = NormalizeHeaderNames("Accept: */*"),
       .expected = "Accept: */*"},
      {.name = "two-byte name untouched",
       .actual = NormalizeHeaderNames("\xB0\xA1-a: 1"),
       .expected = "\xB0\xA1-A: 1"},
      {.name = "colon inside a two-byte character is no colon",
       .actual = NormalizeHeaderNames("a\xB0:b"),
       .expected = ""},
      {.name = "line break inside a two-byte character is no line break",
       .actual = NormalizeHeaderNames("a\x81\r\nb-c: 1"),
       .expected = "A\x81\r\nb-C: 1"},
      {.name = "dash inside a two-byte character is no dash",
       .actual = NormalizeHeaderNames("\xB0-a: 1"),
       .expected = "\xB0-a: 1"},
      {.name = "dashes after the colon are the value's",
       .actual = NormalizeHeaderNames("x-a: b-c\r\ny: d-e\r\n-"),
       .expected = "X-A: b-c\r\nY: d-e"},
      {.name = "empty block", .actual = NormalizeHeaderNames(""), .expected = ""},
      {.name = "no colon anywhere",
       .actual = NormalizeHeaderNames("one\r\ntwo\r\n"),
       .expected = ""},
      {.name = "only line breaks", .actual = NormalizeHeaderNames("\r\n\r\n"), .expected = ""},
  });
}

// HeaderName and HeaderValue cut at the first colon and trim both sides, so a URL value keeps its
// later colons. Without a colon both are empty, which for the value looks the same as "X:".
// Trimming removes plain spaces and the two-byte space \xA1\xA1, but not tabs. CapitalizeFirst
// changes the first letter and leaves the rest, so "aBC" becomes "ABC".
TEST(HeaderHelpersTest, CapitalizeFirstAndHeaderParts) {
  ExpectRows({
      {.name = "capitalise", .actual = CapitalizeFirst("abc"), .expected = "Abc"},
      {.name = "capitalise empty", .actual = CapitalizeFirst(""), .expected = ""},
      {.name = "capitalise non-letter", .actual = CapitalizeFirst("1a"), .expected = "1a"},
      {.name = "capitalise keeps the rest", .actual = CapitalizeFirst("aBC"), .expected = "ABC"},
      {.name = "name trimmed",
       .actual = HeaderName("Content-Type : text/html"),
       .expected = "Content-Type"},
      {.name = "value trimmed",
       .actual = HeaderValue("Content-Type : text/html"),
       .expected = "text/html"},
      {.name = "name without colon", .actual = HeaderName("no colon"), .expected = ""},
      {.name = "value without colon", .actual = HeaderValue("no colon"), .expected = ""},
      {.name = "empty value", .actual = HeaderValue("X:"), .expected = ""},
      {.name = "value from the first colon",
       .actual = HeaderValue("Referer: http://a:8080/"),
       .expected = "http://a:8080/"},
      {.name = "ideographic spaces trimmed",
       .actual = HeaderValue("X:\xA1\xA1v\xA1\xA1"),
       .expected = "v"},
      {.name = "tabs stay", .actual = HeaderValue("X:\tv "), .expected = "\tv"},
  });
}

// The start position moves the search, not the beginning of the result: from 3 in "x-y-z" the dash
// at byte 2 is skipped and the one at 4 found, giving "x-y". Backward, "a-b-cde" has 7 bytes; -2
// ends the area before byte 5, so the dash at 4 is found, and -3 ends it before byte 4, leaving
// the dash at 2. An area that ends before the text begins gives an empty result. The lowest 32-bit
// value has its own row because its negation does not fit the type.
TEST(HeaderHelpersTest, TextBefore) {
  ExpectRows({
      {.name = "reply header name",
       .actual = TextBefore("Set-Cookie: a=1; path=/", ": "),
       .expected = "Set-Cookie"},
      {.name = "separator first", .actual = TextBefore(": x", ": "), .expected = ""},
      {.name = "no separator", .actual = TextBefore("abc", "x"), .expected = ""},
      {.name = "exact by default", .actual = TextBefore("aXbx", "x"), .expected = "aXb"},
      {.name = "ignoreCase", .actual = TextBefore("aXbx", "x", 0, true), .expected = "a"},
      {.name = "start 0 is 1", .actual = TextBefore("x-y-z", "-", 0), .expected = "x"},
      {.name = "forward from start", .actual = TextBefore("x-y-z", "-", 3), .expected = "x-y"},
      // A negative start searches backward: -n ends the area before byte length - n, -1 as 0.
      {.name = "start -1 counts as 0", .actual = TextBefore("a-b-", "-", -1), .expected = "a"},
      {.name = "start -2", .actual = TextBefore("a-b-cde", "-", -2), .expected = "a-b"},
      {.name = "start -3", .actual = TextBefore("a-b-cde", "-", -3), .expected = "a"},
      {.name = "start far below", .actual = TextBefore("a-b-c", "-", -100), .expected = ""},
      {.name = "start lowest",
       .actual = TextBefore("a-b-c", "-", std::numeric_limits<std::int32_t>::min()),
       .expected = ""},
  });
}

// The end marker is searched for after the start marker, so the leading bracket in "]x[y]" is
// ignored. The result is not trimmed, and it is empty both when a marker is missing and when the
// markers touch. With start 2, "[a][b]" skips the bracket at byte 1 and finds the one at 4, giving
// "b".
TEST(HeaderHelpersTest, TextBetween) {
  // Holds real double quotes, while the markers passed in carry kQuoteMarker; a match shows that
  // the marker is turned into a quote before searching, also when it is part of a longer marker.
  const Text quoted = ConcatText({"a", "\"", "b", "\"", "c"});
  ExpectRows({
      {.name = "cookie of a reply line",
       .actual = TextBetween("Set-Cookie: sid=1; path=/", "Set-Cookie:", ";"),
       .expected = " sid=1"},
      {.name = "no end marker",
       .actual = TextBetween("Set-Cookie: sid=1", "Set-Cookie:", ";"),
       .expected = ""},
      {.name = "no start marker",
       .actual = TextBetween("sid=1;", "Set-Cookie:", ";"),
       .expected = ""},
      {.name = "markers adjacent", .actual = TextBetween("[]", "[", "]"), .expected = ""},
      {.name = "end marker looked for after the start marker",
       .actual = TextBetween("]x[y]", "[", "]"),
       .expected = "y"},
      {.name = "start 0 and 1 alike",
       .actual = TextBetween("[a][b]", "[", "]", 0),
       .expected = "a"},
      {.name = "from start", .actual = TextBetween("[a][b]", "[", "]", 2), .expected = "b"},
      {.name = "exact by default",
       .actual = TextBetween("<A>x</a>", "<a>", "</a>"),
       .expected = ""},
      {.name = "ignoreCase",
       .actual = TextBetween("<A>x</a>", "<a>", "</A>", 0, true),
       .expected = "x"},
      {.name = "quote marker on both ends",
       .actual = TextBetween(quoted, kQuoteMarker, kQuoteMarker),
       .expected = "b"},
      {.name = "quote marker inside a marker",
       .actual = TextBetween("id=\"7\"", ConcatText({"id=", kQuoteMarker}), kQuoteMarker),
       .expected = "7"},
      {.name = "start marker inside a two-byte character is missed",
       .actual = TextBetween("\xB0[a]", "[", "]"),
       .expected = ""},
  });
}

// Three bytes become four characters, and a shorter last group is padded with equals signs. For
// "a", 0x61 gives the six-bit values 24 and 16, so "YQ" plus two signs. FF FE gives 63, 63 and 56,
// which proves the alphabet with a slash. Inputs that contain zero bytes pass their length
// explicitly, because a string_view made from a plain literal would end at the first zero. The
// 48-byte row fills whole groups and yields 64 characters without padding.
TEST(HeaderHelpersTest, Base64Encode) {
  ExpectRows({
      {.name = "one byte",
       .actual = Base64Encode(Bytes(std::string_view("a"))),
       .expected = "YQ=="},
      {.name = "two bytes",
       .actual = Base64Encode(Bytes(std::string_view("ab"))),
       .expected = "YWI="},
      {.name = "three bytes",
       .actual = Base64Encode(Bytes(std::string_view("abc"))),
       .expected = "YWJj"},
      {.name = "high bytes",
       .actual = Base64Encode(Bytes(std::string_view("\xFF\xFE"))),
       .expected = "//4="},
      {.name = "empty", .actual = Base64Encode(Bytes()), .expected = ""},
      {.name = "zero bytes",
       .actual = Base64Encode(Bytes(std::string_view("\0\0\0\0", 4))),
       .expected = "AAAAAA=="},
      {.name = "proxy credentials",
       .actual = Base64Encode(TextToBytes("user:pass word")),
       .expected = "dXNlcjpwYXNzIHdvcmQ="},
      {.name = "all six-bit values",
       .actual = Base64Encode(Bytes(std::string_view("\x00\x10\x83\x10\x51\x87"
                                                     "\x20\x92\x8B\x30\xD3\x8F"
                                                     "\x41\x14\x93\x51\x55\x97"
                                                     "\x61\x96\x9B\x71\xD7\x9F"
                                                     "\x82\x18\xA3\x92\x59\xA7"
                                                     "\xA2\x9A\xAB\xB2\xDB\xAF"
                                                     "\xC3\x1C\xB3\xD3\x5D\xB7"
                                                     "\xE3\x9E\xBB\xF3\xDF\xBF",
                                                     48))),
       .expected = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  });
}

}  // namespace
}  // namespace kelvaro
