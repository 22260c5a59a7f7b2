#include "web/header_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/text_printers.h"

namespace kelvaro {
namespace {

// "#引号" in code page 936: the marker that stands for a double quote.
const Text kQuoteMarker = "\x23\xD2\xFD\xBA\xC5";

struct Row {
  const char* name;
  Text actual;
  Text expected;
};

void ExpectRows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(HeaderHelpersTest, NormalizeHeaderNames) {
  ExpectRows({
      {"block with empty and bad lines",
       NormalizeHeaderNames("\r\ncontent-type: text/plain\r\nx-my-id:7\r\nbad line\r\n\r\n"
                            "cache-control: no-cache\r\n"),
       "Content-Type: text/plain\r\nX-My-Id:7\r\nCache-Control: no-cache"},
      {"everything from the first colon kept", NormalizeHeaderNames("referer: a:b"),
       "Referer: a:b"},
      {"value never touched", NormalizeHeaderNames("x-a: keep-this-as-is"), "X-A: keep-this-as-is"},
      {"name ending in dashes", NormalizeHeaderNames("a--: 1"), "A--: 1"},
      {"double dash inside", NormalizeHeaderNames("x--y: 1"), "X--Y: 1"},
      {"name of one dash", NormalizeHeaderNames("-: 1"), "-: 1"},
      {"name beginning with a dash", NormalizeHeaderNames("-a: 1"), "-A: 1"},
      {"leading space left alone", NormalizeHeaderNames(" accept: x"), " accept: x"},
      {"empty name kept", NormalizeHeaderNames(": x"), ": x"},
      {"already capitalised", NormalizeHeaderNames("Accept: */*"), "Accept: */*"},
      {"two-byte name untouched", NormalizeHeaderNames("\xB0\xA1-a: 1"), "\xB0\xA1-A: 1"},
      {"colon inside a two-byte character is no colon", NormalizeHeaderNames("a\xB0:b"), ""},
      {"empty block", NormalizeHeaderNames(""), ""},
      {"no colon anywhere", NormalizeHeaderNames("one\r\ntwo\r\n"), ""},
      {"only line breaks", NormalizeHeaderNames("\r\n\r\n"), ""},
  });
}

TEST(HeaderHelpersTest, CapitalizeFirstAndHeaderParts) {
  ExpectRows({
      {"capitalise", CapitalizeFirst("abc"), "Abc"},
      {"capitalise empty", CapitalizeFirst(""), ""},
      {"capitalise non-letter", CapitalizeFirst("1a"), "1a"},
      {"capitalise keeps the rest", CapitalizeFirst("aBC"), "ABC"},
      {"name trimmed", HeaderName("Content-Type : text/html"), "Content-Type"},
      {"value trimmed", HeaderValue("Content-Type : text/html"), "text/html"},
      {"name without colon", HeaderName("no colon"), ""},
      {"value without colon", HeaderValue("no colon"), ""},
      {"empty value", HeaderValue("X:"), ""},
      {"value from the first colon", HeaderValue("Referer: http://a:8080/"), "http://a:8080/"},
      {"ideographic spaces trimmed", HeaderValue("X:\xA1\xA1v\xA1\xA1"), "v"},
      {"tabs stay", HeaderValue("X:\tv "), "\tv"},
  });
}

TEST(HeaderHelpersTest, TextBefore) {
  ExpectRows({
      {"reply header name", TextBefore("Set-Cookie: a=1; path=/", ": "), "Set-Cookie"},
      {"separator first", TextBefore(": x", ": "), ""},
      {"no separator", TextBefore("abc", "x"), ""},
      {"exact by default", TextBefore("aXbx", "x"), "aXb"},
      {"ignoreCase", TextBefore("aXbx", "x", 0, true), "a"},
      {"start 0 is 1", TextBefore("x-y-z", "-", 0), "x"},
      {"forward from start", TextBefore("x-y-z", "-", 3), "x-y"},
      // A negative start searches backward: -n ends the area before byte length - n, -1 as 0.
      {"start -1 counts as 0", TextBefore("a-b-", "-", -1), "a"},
      {"start -2", TextBefore("a-b-cde", "-", -2), "a-b"},
      {"start -3", TextBefore("a-b-cde", "-", -3), "a"},
      {"start far below", TextBefore("a-b-c", "-", -100), ""},
      {"start lowest", TextBefore("a-b-c", "-", std::numeric_limits<std::int32_t>::min()), ""},
  });
}

TEST(HeaderHelpersTest, TextBetween) {
  const Text quoted = ConcatText({"a", "\"", "b", "\"", "c"});
  ExpectRows({
      {"cookie of a reply line", TextBetween("Set-Cookie: sid=1; path=/", "Set-Cookie:", ";"),
       " sid=1"},
      {"no end marker", TextBetween("Set-Cookie: sid=1", "Set-Cookie:", ";"), ""},
      {"no start marker", TextBetween("sid=1;", "Set-Cookie:", ";"), ""},
      {"markers adjacent", TextBetween("[]", "[", "]"), ""},
      {"end marker looked for after the start marker", TextBetween("]x[y]", "[", "]"), "y"},
      {"start 0 and 1 alike", TextBetween("[a][b]", "[", "]", 0), "a"},
      {"from start", TextBetween("[a][b]", "[", "]", 2), "b"},
      {"exact by default", TextBetween("<A>x</a>", "<a>", "</a>"), ""},
      {"ignoreCase", TextBetween("<A>x</a>", "<a>", "</A>", 0, true), "x"},
      {"quote marker on both ends", TextBetween(quoted, kQuoteMarker, kQuoteMarker), "b"},
      {"quote marker inside a marker",
       TextBetween("id=\"7\"", ConcatText({"id=", kQuoteMarker}), kQuoteMarker), "7"},
      {"start marker inside a two-byte character is missed", TextBetween("\xB0[a]", "[", "]"), ""},
  });
}

TEST(HeaderHelpersTest, Base64Encode) {
  ExpectRows({
      {"one byte", Base64Encode(Bytes(std::string_view("a"))), "YQ=="},
      {"two bytes", Base64Encode(Bytes(std::string_view("ab"))), "YWI="},
      {"three bytes", Base64Encode(Bytes(std::string_view("abc"))), "YWJj"},
      {"high bytes", Base64Encode(Bytes(std::string_view("\xFF\xFE"))), "//4="},
      {"empty", Base64Encode(Bytes()), ""},
      {"zero bytes", Base64Encode(Bytes(std::string_view("\0\0\0\0", 4))), "AAAAAA=="},
      {"proxy credentials", Base64Encode(TextToBytes("user:pass word")), "dXNlcjpwYXNzIHdvcmQ="},
      {"all six-bit values",
       Base64Encode(Bytes(std::string_view("\x00\x10\x83\x10\x51\x87"
                                           "\x20\x92\x8B\x30\xD3\x8F"
                                           "\x41\x14\x93\x51\x55\x97"
                                           "\x61\x96\x9B\x71\xD7\x9F"
                                           "\x82\x18\xA3\x92\x59\xA7"
                                           "\xA2\x9A\xAB\xB2\xDB\xAF"
                                           "\xC3\x1C\xB3\xD3\x5D\xB7"
                                           "\xE3\x9E\xBB\xF3\xDF\xBF",
                                           48))),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  });
}

}  // namespace
}  // namespace kelvaro
