/*
 * Checks the conversions between code page 936 (GBK), UTF-16 and UTF-8, above all what becomes of
 * input that has no counterpart. Small tables fix the results for chosen inputs, then a sweep over
 * the two-byte codes checks that decoding and encoding agree. The last tests use long texts and
 * several threads, to show that results depend neither on length nor on other conversions running
 * at the same time. Decoding marks a broken part with U+FFFD, and encoding turns that mark into
 * "?", so damaged text does not come back as its original bytes.
 */
#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hex.h"

namespace kelvaro::platform {
namespace {

// "中文" in GBK and UTF-8.
constexpr std::string_view kZhongWenGbk = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

TEST(CodepageTest, GbkToUnicodeTable) {
  struct Row {
    const char* name;
    std::string_view gbk;
    std::u16string_view utf16;
  };
  // Literals are split after some escapes because \x takes as many hex digits as follow: "\xD0a"
  // would be one escape, not a byte and a letter. Texts with a zero byte need an explicit length,
  // or the view would end at the zero.
  const Row rows[] = {
      {.name = "empty", .gbk = "", .utf16 = u""},
      {.name = "ascii", .gbk = "Stock: 5\r\n", .utf16 = u"Stock: 5\r\n"},
      {.name = "zero byte kept",
       .gbk = std::string_view("a\0b", 3),
       .utf16 = std::u16string_view(u"a\0b", 3)},
      {.name = "two characters", .gbk = kZhongWenGbk, .utf16 = u"\u4E2D\u6587"},
      {.name = "mixed",
       .gbk = "\xD6\xD0"
              "a"
              "\xCE\xC4",
       .utf16 = u"\u4E2Da\u6587"},
      {.name = "ideographic space", .gbk = "\xA1\xA1", .utf16 = u"\u3000"},
      {.name = "euro sign at 0x80", .gbk = "\x80", .utf16 = u"\u20AC"},
      {.name = "pinyin letter", .gbk = "\xA8\xA6", .utf16 = u"\u00E9"},
      {.name = "0xFF alone",
       .gbk = "a\xFF"
              "b",
       .utf16 = u"a\uFFFD"
                "b"},
      {.name = "lone trailing lead byte", .gbk = "ab\xD6", .utf16 = u"ab\uFFFD"},
      {.name = "only a lead byte", .gbk = "\x81", .utf16 = u"\uFFFD"},
      {.name = "lead before a byte that cannot follow", .gbk = "\x81 x", .utf16 = u"\uFFFD x"},
      {.name = "lead before a control", .gbk = "\xD6\n", .utf16 = u"\uFFFD\n"},
      {.name = "pair the table lacks is one character", .gbk = "\xAA\xA1z", .utf16 = u"\uFFFDz"},
      {.name = "invalid then valid", .gbk = "\xFF\xD6\xD0", .utf16 = u"\uFFFD\u4E2D"},
      {.name = "two lone lead bytes at the end",
       .gbk = "\xD6\xD0\xFF\xFF",
       .utf16 = u"\u4E2D\uFFFD\uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Cp936ToUtf16(row.gbk)), Hex(row.utf16));
    // The expected UTF-8 is made from the expected UTF-16, so this line also fails if Utf16ToUtf8
    // is wrong.
    EXPECT_EQ(Hex(Cp936ToUtf8(row.gbk)), Hex(Utf16ToUtf8(row.utf16)));
  }
}

TEST(CodepageTest, UnicodeToGbkTable) {
  struct Row {
    const char* name;
    std::u16string_view utf16;
    std::string_view gbk;
  };
  const Row rows[] = {
      {.name = "empty", .utf16 = u"", .gbk = ""},
      {.name = "ascii", .utf16 = u"{\"invent\":0}", .gbk = "{\"invent\":0}"},
      {.name = "two characters", .utf16 = u"\u4E2D\u6587", .gbk = kZhongWenGbk},
      {.name = "euro sign", .utf16 = u"\u20AC", .gbk = "\x80"},
      {.name = "Thai letter GBK lacks", .utf16 = u"a\u0E01b", .gbk = "a?b"},
      {.name = "Hangul syllable GBK lacks", .utf16 = u"\uD55C", .gbk = "?"},
      {.name = "replacement character", .utf16 = u"\uFFFD", .gbk = "?"},
      {.name = "outside the BMP is one character", .utf16 = u"x\U0001F600y", .gbk = "x?y"},
      {.name = "lone high surrogate",
       .utf16 = u"a\xD83D"
                "b",
       .gbk = "a?b"},
      {.name = "lone low surrogate", .utf16 = u"\xDE00\u4E2D", .gbk = "?\xD6\xD0"},
      {.name = "high surrogate at the end", .utf16 = u"\u4E2D\xD83D", .gbk = "\xD6\xD0?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Utf16ToCp936(row.utf16)), Hex(row.gbk));
  }
}

TEST(CodepageTest, Utf8ToGbkReplacesInvalidInput) {
  struct Row {
    const char* name;
    std::string_view utf8;
    std::string_view gbk;
  };
  // The number of "?" follows the broken parts: E4 B8 is the start of a valid sequence and counts
  // once, while in ED A0 80 no two bytes belong together, so it counts three times.
  const Row rows[] = {
      {.name = "valid", .utf8 = kZhongWenUtf8, .gbk = kZhongWenGbk},
      {.name = "stray continuation byte",
       .utf8 = "a\x80"
               "b",
       .gbk = "a?b"},
      {.name = "cut off sequence", .utf8 = "\xE4\xB8", .gbk = "?"},
      {.name = "cut off before ascii", .utf8 = "\xE4\xB8z", .gbk = "?z"},
      {.name = "overlong slash", .utf8 = "\xC0\xAF", .gbk = "??"},
      {.name = "encoded surrogate", .utf8 = "\xED\xA0\x80", .gbk = "???"},
      {.name = "outside the BMP", .utf8 = "\xF0\x9F\x98\x80", .gbk = "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Utf8ToCp936(row.utf8)), Hex(row.gbk));
  }
}

TEST(CodepageTest, EveryValidGbkCharacterRoundTrips) {
  // Every two-byte code that decodes to a real character encodes back to the same bytes.
  std::string all;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // 0x7F is no trail byte in GBK. Leaving it out gives 126 leads times 190 trails, 23940
      // pairs, and keeps one decoded character per pair.
      if (trail == 0x7F) {
        continue;
      }
      all += static_cast<char>(lead);
      all += static_cast<char>(trail);
    }
  }
  const std::u16string unicode = Cp936ToUtf16(all);
  std::size_t mapped = 0;
  for (std::size_t i = 0, k = 0; i < all.size(); i += 2, ++k) {
    // Pair i and unit k advance together, so a decoder that returned too few characters would make
    // the next line read past the end.
    ASSERT_LT(k, unicode.size());
    // Pairs without a character would encode to "?" and cannot round trip, so they are left out of
    // the comparison.
    if (unicode[k] == u'\uFFFD') {
      continue;
    }
    ++mapped;
    const std::string back = Utf16ToCp936(std::u16string_view(&unicode[k], 1));
    // This also rules out two codes sharing one character: both would encode to the same bytes,
    // and one of them would differ from its source.
    ASSERT_EQ(Hex(back), Hex(all.substr(i, 2)))
        << "at U+" << Hex(std::u16string_view(&unicode[k], 1));
  }
  EXPECT_EQ(unicode.size(), all.size() / 2);  // one character per pair, mapped or not
  EXPECT_GT(mapped, 20000u);                  // the table is really there
  // Both routes must give two bytes for a mapped pair and one "?" for an unmapped one.
  EXPECT_EQ(Utf8ToCp936(Cp936ToUtf8(all)).size(), Utf16ToCp936(unicode).size());
}

TEST(CodepageTest, LongTextsConvertWhole) {
  // Longer than any internal block, with characters straddling the block edges.
  std::string gbk;
  std::u16string utf16;
  // Each round adds 5 bytes of GBK and 3 UTF-16 units, 150000 and 90000 in all. Neither divides a
  // power of two, so the edges of blocks of such a size fall at changing places within the
  // pattern.
  for (int i = 0; i < 30000; ++i) {
    gbk += kZhongWenGbk;
    gbk += "x";
    utf16 += u"\u4E2D\u6587x";
  }
  gbk += "\xD6";  // and a cut-off character at the very end
  utf16 += u"\uFFFD";
  EXPECT_EQ(Cp936ToUtf16(gbk), utf16);
  // The cut-off lead byte became U+FFFD, so it comes back as "?" and the last byte of the source
  // has to be replaced in the expected text.
  EXPECT_EQ(Utf16ToCp936(utf16), gbk.substr(0, gbk.size() - 1) + "?");
  EXPECT_EQ(Cp936ToUtf8(gbk), Utf16ToUtf8(utf16));
}

TEST(CodepageTest, ThreadsConvertAtTheSameTime) {
  std::vector<std::thread> threads;
  // Sized before the threads start and written by each thread only at its own index, so no lock is
  // needed. The counts are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const std::string number = std::to_string(i);
        // The digits make the text differ from round to round, and the trailing 0xFF takes the
        // replacement path as well.
        const std::string gbk = std::string(kZhongWenGbk) + number + "\xFF";
        const std::u16string expected =
            u"\u4E2D\u6587" + std::u16string(number.begin(), number.end()) + u"\uFFFD";
        const std::u16string got = Cp936ToUtf16(gbk);
        if (got != expected || Utf16ToCp936(got) != gbk.substr(0, gbk.size() - 1) + "?") {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace kelvaro::platform
