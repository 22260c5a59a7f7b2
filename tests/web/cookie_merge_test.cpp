#include "web/cookie_merge.h"

#include <gtest/gtest.h>

#include "common/text_printers.h"

namespace kelvaro {
namespace {

TEST(CookieMergeTest, MergeCookies) {
  struct Row {
    const char* name;
    Text stored;
    Text received;
    Text expected;
  } rows[] = {
      {"reply first, replacing by name", "a=1; b=2", "b=3; c=4", "b=3; c=4; a=1"},
      {"final semicolon of stored", "a=1; b=2;", "", "a=1; b=2"},
      {"final semicolon of received", "", "a=1;", "a=1"},
      {"final separator of received", "x=0", "a=1; ", "a=1; x=0"},
      {"spaces around", "  a=1  ", " b=2 ", "b=2; a=1"},
      {"deleted hides the stored cookie", "sid=1; x=2", "sid=deleted", "x=2"},
      {"stored deleted dropped", "sid=deleted; x=2", "", "x=2"},
      {"deleted compared exactly", "x=Deleted", "", "x=Deleted"},
      {"deleted needs the equals sign", "xdeleted", "", "xdeleted"},
      {"both empty", "", "", ""},
      {"identical received items once", "", "a=1; a=1; b=2", "a=1; b=2"},
      {"same name, other value kept", "", "a=1; a=2", "a=1; a=2"},
      {"first stored of a name wins", "a=1; a=2", "", "a=1"},
      {"names trimmed", "a =1", "a=2", "a=2"},
      {"names case-sensitive", "A=1", "a=2", "a=2; A=1"},
      {"semicolon without space does not split", "a=1;b=2", "b=3", "b=3; a=1;b=2"},
      {"item without equals is its own name", "flag; a=1", "flag", "flag; a=1"},
      {"empty item between separators", "a=1; ; b=2", "", "a=1; ; b=2"},
      {"only deleted", "", "a=deleted", ""},
      {"two-byte value", "n=\xB0\xA1", "m=1", "m=1; n=\xB0\xA1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Text stored = row.stored;
    EXPECT_EQ(MergeCookies(stored, row.received), row.expected);
    EXPECT_EQ(stored, row.expected);  // written back
  }
}

TEST(CookieMergeTest, MergeIntoItself) {
  Text cookies = "a=1; b=2";
  const Text merged = MergeCookies(cookies, cookies);
  EXPECT_EQ(merged, Text("a=1; b=2"));
  EXPECT_EQ(cookies, merged);
}

TEST(CookieMergeTest, Helpers) {
  EXPECT_EQ(CookieName(" sid = 1"), Text("sid"));
  EXPECT_EQ(CookieName(" flag "), Text("flag"));
  EXPECT_EQ(CookieName("a=b=c"), Text("a"));
  EXPECT_EQ(CookieName(""), Text());

  const TextArray list{"a=1", " b =2", "flag"};
  EXPECT_TRUE(HasCookieNamed(list, "b"));
  EXPECT_TRUE(HasCookieNamed(list, "flag"));
  EXPECT_FALSE(HasCookieNamed(list, "A"));
  EXPECT_FALSE(HasCookieNamed(TextArray(), ""));

  EXPECT_EQ(FindItem(list, "flag"), 3);
  EXPECT_EQ(FindItem(list, "b =2"), -1);  // items compared whole, untrimmed
  EXPECT_EQ(FindItem(TextArray{"x", "x"}, "x"), 1);
}

TEST(CookieMergeTest, RemoveDuplicateItems) {
  struct Row {
    const char* name;
    Text actual;
    Text expected;
  } rows[] = {
      {"characters", RemoveDuplicateItems("abca", ",", false), "a,b,c"},
      {"items", RemoveDuplicateItems("x; y; x", "; ", true), "x; y"},
      {"empty", RemoveDuplicateItems("", "; ", true), ""},
      {"empty characters", RemoveDuplicateItems("", ",", false), ""},
      {"two-byte characters whole", RemoveDuplicateItems("\xB0\xA1\xB0\xA2\xB0\xA1", "|", false),
       "\xB0\xA1|\xB0\xA2"},
      {"CR LF as one character", RemoveDuplicateItems("\r\n\r\r\n", "|", false), "\r\n|\r"},
      {"empty separator", RemoveDuplicateItems("aab", "", false), "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual, row.expected);
  }
}

TEST(CookieMergeTest, SplitCharacters) {
  struct Row {
    const char* name;
    Text text;
    TextArray expected;
  } rows[] = {
      {"letter, CR LF, two-byte character", "a\r\n\xB0\xA1", {"a", "\r\n", "\xB0\xA1"}},
      {"0x80 stands alone",
       "\x80"
       "a",
       {"\x80", "a"}},
      {"0x81 takes the next byte",
       "\x81"
       "a",
       {"\x81"
        "a"}},
      {"lone CR",
       "\r"
       "a",
       {"\r", "a"}},
      {"LF CR is two characters", "\n\r", {"\n", "\r"}},
      {"lone trailing lead byte", "a\xB0", {"a", "\xB0"}},
      {"trailing CR", "a\r", {"a", "\r"}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SplitCharacters(row.text), row.expected);
  }
}

}  // namespace
}  // namespace kelvaro
