/*
 * Checks the merging of a stored cookie list with a received one, plus the helpers that name,
 * find, split and de-duplicate items. Larger cases are tables whose loops put the row name in the
 * failure trace, so one bad row is identified while the others still run. Several rows use raw
 * bytes, because a lead byte and the byte after it count as one character.
 */
#include "web/cookie_merge.h"

#include <gtest/gtest.h>

#include "common/text_printers.h"

namespace kelvaro {
namespace {

// Received items come first, then the stored items whose names were not received: "a=1; b=2" with
// "b=3; c=4" gives "b=3; c=4; a=1". An item with the value "deleted" still hides its stored
// namesake before being dropped itself, so "sid=1; x=2" with "sid=deleted" leaves "x=2".
// Duplicates differ by side: received items collapse only when identical, while of stored items
// sharing a name the first wins. Items split at semicolon plus space, so "a=1;b=2" stays one item
// named a.
TEST(CookieMergeTest, MergeCookies) {
  struct Row {
    const char* name;
    Text stored;
    Text received;
    Text expected;
  } rows[] = {
      {.name = "reply first, replacing by name",
       .stored = "a=1; b=2",
       .received = "b=3; c=4",
       .expected = "b=3; c=4; a=1"},
      {.name = "final semicolon of stored",
       .stored = "a=1; b=2;",
       .received = "",
       .expected = "a=1; b=2"},
      {.name = "final semicolon of received", .stored = "", .received = "a=1;", .expected = "a=1"},
      {.name = "final separator of received",
       .stored = "x=0",
       .received = "a=1; ",
       .expected = "a=1; x=0"},
      {.name = "spaces around", .stored = "  a=1  ", .received = " b=2 ", .expected = "b=2; a=1"},
      {.name = "deleted hides the stored cookie",
       .stored = "sid=1; x=2",
       .received = "sid=deleted",
       .expected = "x=2"},
      {.name = "stored deleted dropped",
       .stored = "sid=deleted; x=2",
       .received = "",
       .expected = "x=2"},
      {.name = "deleted compared exactly",
       .stored = "x=Deleted",
       .received = "",
       .expected = "x=Deleted"},
      {.name = "deleted needs the equals sign",
       .stored = "xdeleted",
       .received = "",
       .expected = "xdeleted"},
      {.name = "both empty", .stored = "", .received = "", .expected = ""},
      {.name = "identical received items once",
       .stored = "",
       .received = "a=1; a=1; b=2",
       .expected = "a=1; b=2"},
      {.name = "same name, other value kept",
       .stored = "",
       .received = "a=1; a=2",
       .expected = "a=1; a=2"},
      {.name = "first stored of a name wins",
       .stored = "a=1; a=2",
       .received = "",
       .expected = "a=1"},
      {.name = "names trimmed", .stored = "a =1", .received = "a=2", .expected = "a=2"},
      {.name = "names case-sensitive", .stored = "A=1", .received = "a=2", .expected = "a=2; A=1"},
      {.name = "semicolon without space does not split",
       .stored = "a=1;b=2",
       .received = "b=3",
       .expected = "b=3; a=1;b=2"},
      {.name = "item without equals is its own name",
       .stored = "flag; a=1",
       .received = "flag",
       .expected = "flag; a=1"},
      {.name = "empty item between separators",
       .stored = "a=1; ; b=2",
       .received = "",
       .expected = "a=1; ; b=2"},
      {.name = "only deleted", .stored = "", .received = "a=deleted", .expected = ""},
      {.name = "two-byte value",
       .stored = "n=\xB0\xA1",
       .received = "m=1",
       .expected = "m=1; n=\xB0\xA1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // MergeCookies overwrites its first argument with the result, so it gets a mutable copy and
    // the const row stays intact.
    Text stored = row.stored;
    EXPECT_EQ(MergeCookies(stored, row.received), row.expected);
    EXPECT_EQ(stored, row.expected);  // written back
  }
}

TEST(CookieMergeTest, MergeIntoItself) {
  Text cookies = "a=1; b=2";
  // The same object is both source and destination here. The received names cover each stored
  // item, so nothing is added and the list comes back unchanged instead of doubled.
  const Text merged = MergeCookies(cookies, cookies);
  EXPECT_EQ(merged, Text("a=1; b=2"));
  EXPECT_EQ(cookies, merged);
}

TEST(CookieMergeTest, Helpers) {
  EXPECT_EQ(CookieName(" sid = 1"), Text("sid"));
  EXPECT_EQ(CookieName(" flag "), Text("flag"));
  // The name ends at the first equals sign; later ones belong to the value.
  EXPECT_EQ(CookieName("a=b=c"), Text("a"));
  EXPECT_EQ(CookieName(""), Text());

  const TextArray list{"a=1", " b =2", "flag"};
  // Names are trimmed before comparison, so " b =2" is found as "b".
  EXPECT_TRUE(HasCookieNamed(list, "b"));
  EXPECT_TRUE(HasCookieNamed(list, "flag"));
  EXPECT_FALSE(HasCookieNamed(list, "A"));
  EXPECT_FALSE(HasCookieNamed(TextArray(), ""));

  // Positions count from 1 and -1 means absent; with duplicates the first position is returned.
  EXPECT_EQ(FindItem(list, "flag"), 3);
  EXPECT_EQ(FindItem(list, "b =2"), -1);  // items compared whole, untrimmed
  EXPECT_EQ(FindItem(TextArray{"x", "x"}, "x"), 1);
}

// The last argument selects what an item is. With true the text is split at the separator; with
// false each character is an item and the separator is just used for joining, so "abca" with a
// comma becomes "a,b,c". First occurrences keep their order.
TEST(CookieMergeTest, RemoveDuplicateItems) {
  struct Row {
    const char* name;
    // Computed while the table is being built, before the loop sets any trace.
    Text actual;
    Text expected;
  } rows[] = {
      {.name = "characters",
       .actual = RemoveDuplicateItems("abca", ",", false),
       .expected = "a,b,c"},
      {.name = "items", .actual = RemoveDuplicateItems("x; y; x", "; ", true), .expected = "x; y"},
      {.name = "empty", .actual = RemoveDuplicateItems("", "; ", true), .expected = ""},
      {.name = "empty characters", .actual = RemoveDuplicateItems("", ",", false), .expected = ""},
      {.name = "two-byte characters whole",
       .actual = RemoveDuplicateItems("\xB0\xA1\xB0\xA2\xB0\xA1", "|", false),
       .expected = "\xB0\xA1|\xB0\xA2"},
      {.name = "CR LF as one character",
       .actual = RemoveDuplicateItems("\r\n\r\r\n", "|", false),
       .expected = "\r\n|\r"},
      {.name = "empty separator",
       .actual = RemoveDuplicateItems("aab", "", false),
       .expected = "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

// A byte such as 0x81 or 0xB0 takes its successor along, whatever that is, but 0x80 does not. At
// the end of the text a lead byte stands alone. CR LF is one character in that order only.
TEST(CookieMergeTest, SplitCharacters) {
  struct Row {
    const char* name;
    // Literals such as "\x81" "a" are written in two pieces because a is a hex digit and would
    // otherwise be read as part of the escape.
    Text text;
    TextArray expected;
  } rows[] = {
      {.name = "letter, CR LF, two-byte character",
       .text = "a\r\n\xB0\xA1",
       .expected = {"a", "\r\n", "\xB0\xA1"}},
      {.name = "0x80 stands alone",
       .text = "\x80"
               "a",
       .expected = {"\x80", "a"}},
      {.name = "0x81 takes the next byte",
       .text = "\x81"
               "a",
       .expected = {"\x81"
                    "a"}},
      {.name = "lone CR",
       .text = "\r"
               "a",
       .expected = {"\r", "a"}},
      {.name = "LF CR is two characters", .text = "\n\r", .expected = {"\n", "\r"}},
      {.name = "lone trailing lead byte", .text = "a\xB0", .expected = {"a", "\xB0"}},
      {.name = "trailing CR", .text = "a\r", .expected = {"a", "\r"}},
      {.name = "empty", .text = "", .expected = {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SplitCharacters(row.text), row.expected);
  }
}

}  // namespace
}  // namespace kelvaro
