/*
 * Checks the conversions among GBK, UTF-16 and UTF-8 through one header, with hex dumps so that a
 * failed comparison shows the bytes or units produced. Tables cover valid text, characters GBK
 * lacks and malformed input in the directions offered. A sweep then encodes the decodable two-byte
 * codes back to their bytes, and further tests convert long texts and run conversions in parallel.
 * Malformed input does not stop a conversion: it leaves U+FFFD in Unicode and "?" in GBK, and the
 * text after it is still converted.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvaro::platform {
namespace {

// Writes each byte as two digits and a space, so the bytes D6 D0 give "D6 D0 " and zero bytes or
// broken sequences stay visible in a test's output.
std::string Hex(std::string_view bytes) {
  std::string out;
  // Two digits, the space and the terminating zero fill this exactly.
  char buffer[4];
  for (const char c : bytes) {
    // Where char is signed, the byte D6 would widen to FFFFFFD6 without this cast, and the buffer
    // would cut it to "FFF".
    std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(c));
    out += buffer;
  }
  return out;
}

// The overload for UTF-16 prints four digits per unit, so a character outside the BMP shows as its
// two surrogates.
std::string Hex(std::u16string_view units) {
  std::string out;
  char buffer[8];
  for (const char16_t c : units) {
    std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

// "中文" in GBK and UTF-8.
constexpr std::string_view kZhongWenGbk = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

TEST(CodepageTest, GbkToUnicodeTable) {
  struct Row {
    const char* name;
    std::string_view gbk;
    std::u16string_view utf16;
  };
  // The rows separate two kinds of failure. In 81 20 the second byte cannot follow a lead, so only
  // the lead is replaced and the space is kept; AA A1 has the form of a pair but no character, so
  // both bytes become a single U+FFFD.
  const Row rows[] = {
      {"empty", "", u""},
      {"ascii", "Stock: 5\r\n", u"Stock: 5\r\n"},
      {"zero byte kept", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
      {"two characters", kZhongWenGbk, u"\u4E2D\u6587"},
      {"mixed",
       "\xD6\xD0"
       "a"
       "\xCE\xC4",
       u"\u4E2Da\u6587"},
      {"ideographic space", "\xA1\xA1", u"\u3000"},
      {"euro sign at 0x80", "\x80", u"\u20AC"},
      {"pinyin letter", "\xA8\xA6", u"\u00E9"},
      {"0xFF alone",
       "a\xFF"
       "b",
       u"a\uFFFD"
       "b"},
      {"lone trailing lead byte", "ab\xD6", u"ab\uFFFD"},
      {"only a lead byte", "\x81", u"\uFFFD"},
      {"lead before a byte that cannot follow", "\x81 x", u"\uFFFD x"},
      {"lead before a control", "\xD6\n", u"\uFFFD\n"},
      {"pair the table lacks is one character", "\xAA\xA1z", u"\uFFFDz"},
      {"invalid then valid", "\xFF\xD6\xD0", u"\uFFFD\u4E2D"},
      {"two lone lead bytes at the end", "\xD6\xD0\xFF\xFF", u"\u4E2D\uFFFD\uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Cp936ToUtf16(row.gbk)), Hex(row.utf16));
    // Decoding straight to UTF-8 must agree with going through UTF-16, also for the broken rows.
    EXPECT_EQ(Hex(Cp936ToUtf8(row.gbk)), Hex(Utf16ToUtf8(row.utf16)));
  }
}

TEST(CodepageTest, UnicodeToGbkTable) {
  struct Row {
    const char* name;
    std::u16string_view utf16;
    std::string_view gbk;
  };
  // U+FFFD itself has no GBK code and gives "?", the same as a Thai letter or a lone surrogate. A
  // lone surrogate must not swallow its neighbour: DE00 before U+4E2D gives "?" and then D6 D0.
  const Row rows[] = {
      {"empty", u"", ""},
      {"ascii", u"{\"invent\":0}", "{\"invent\":0}"},
      {"two characters", u"\u4E2D\u6587", kZhongWenGbk},
      {"euro sign", u"\u20AC", "\x80"},
      {"Thai letter GBK lacks", u"a\u0E01b", "a?b"},
      {"Hangul syllable GBK lacks", u"\uD55C", "?"},
      {"replacement character", u"\uFFFD", "?"},
      {"outside the BMP is one character", u"x\U0001F600y", "x?y"},
      {"lone high surrogate",
       u"a\xD83D"
       "b",
       "a?b"},
      {"lone low surrogate", u"\xDE00\u4E2D", "?\xD6\xD0"},
      {"high surrogate at the end", u"\u4E2D\xD83D", "\xD6\xD0?"},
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
  // Valid UTF-8 can still end as "?": F0 9F 98 80 is one sound character that GBK lacks, so it
  // gives one mark. C0 AF gives two, since C0 can start no sequence and AF cannot stand alone.
  const Row rows[] = {
      {"valid", kZhongWenUtf8, kZhongWenGbk},
      {"stray continuation byte",
       "a\x80"
       "b",
       "a?b"},
      {"cut off sequence", "\xE4\xB8", "?"},
      {"cut off before ascii", "\xE4\xB8z", "?z"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"encoded surrogate", "\xED\xA0\x80", "???"},
      {"outside the BMP", "\xF0\x9F\x98\x80", "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Utf8ToCp936(row.utf8)), Hex(row.gbk));
  }
}

TEST(CodepageTest, Utf8AndUtf16Table) {
  struct Row {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
  };
  // Invalid UTF-8 becomes one U+FFFD per maximal broken part; the bytes after it survive.
  const Row rows[] = {
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", kZhongWenUtf8, u"\u4E2D\u6587"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuation", "\x80", u"\uFFFD"},
      {"cut off three-byte",
       "\xE4\xB8"
       "a",
       u"\uFFFDa"},
      {"cut off at the end", "a\xF0\x9F\x98", u"a\uFFFD"},
      {"overlong two bytes", "\xC1\xBF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xB0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"0xFE", "\xFE", u"\uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Utf8ToUtf16(row.utf8)), Hex(row.utf16));
  }
  // Unpaired surrogates have no UTF-8 form, so each is written as EF BF BD, the encoding of
  // U+FFFD.
  EXPECT_EQ(Hex(Utf16ToUtf8(u"a\xD800")), Hex("a\xEF\xBF\xBD"));
  EXPECT_EQ(Hex(Utf16ToUtf8(u"\xDC00z")), Hex("\xEF\xBF\xBDz"));
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600\u4E2D"),
            "\xF0\x9F\x98\x80"
            "\xE4\xB8\xAD");
}

TEST(CodepageTest, EveryValidGbkCharacterRoundTrips) {
  // Every two-byte code that decodes to a real character encodes back to the same bytes.
  std::string all;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // GBK trail bytes skip 0x7F; with it, a lead would stand without a partner and the pairs
      // would no longer match the decoded characters one to one.
      if (trail == 0x7F) {
        continue;
      }
      all += static_cast<char>(lead);
      all += static_cast<char>(trail);
    }
  }
  const std::u16string unicode = Cp936ToUtf16(all);
  std::size_t mapped = 0;
  // The whole sweep was decoded in one call, so the character at k must come from the two bytes at
  // 2 * k. One character too many or too few would shift the comparisons after it.
  for (std::size_t i = 0, k = 0; i < all.size(); i += 2, ++k) {
    ASSERT_LT(k, unicode.size());
    if (unicode[k] == u'\uFFFD') {
      continue;
    }
    ++mapped;
    const std::string back = Utf16ToCp936(std::u16string_view(&unicode[k], 1));
    ASSERT_EQ(Hex(back), Hex(all.substr(i, 2)))
        << "at U+" << Hex(std::u16string_view(&unicode[k], 1));
  }
  EXPECT_EQ(unicode.size(), all.size() / 2);  // one character per pair, mapped or not
  EXPECT_GT(mapped, 20000u);                  // the table is really there
  // Only the lengths are compared: the unmapped pairs are "?" on both routes, so each text is
  // shorter than the original sweep.
  EXPECT_EQ(Utf8ToCp936(Cp936ToUtf8(all)).size(), Utf16ToCp936(unicode).size());
}

TEST(CodepageTest, LongTextsConvertWhole) {
  // Longer than any internal block, with characters straddling the block edges.
  std::string gbk;
  std::u16string utf16;
  // The pattern mixes two-byte characters with a single byte, so a block edge can fall between a
  // lead and its trail.
  for (int i = 0; i < 30000; ++i) {
    gbk += kZhongWenGbk;
    gbk += "x";
    utf16 += u"\u4E2D\u6587x";
  }
  gbk += "\xD6";  // and a cut-off character at the very end
  utf16 += u"\uFFFD";
  EXPECT_EQ(Cp936ToUtf16(gbk), utf16);
  // The lone D6 at the end was decoded to U+FFFD and cannot be recovered, hence the "?" in its
  // place.
  EXPECT_EQ(Utf16ToCp936(utf16), gbk.substr(0, gbk.size() - 1) + "?");
  EXPECT_EQ(Cp936ToUtf8(gbk), Utf16ToUtf8(utf16));
}

TEST(CodepageTest, ThreadsConvertAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; failures is shared
    // by reference and outlives them, since they are joined below.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const std::string number = std::to_string(i);
        const std::string gbk = std::string(kZhongWenGbk) + number + "\xFF";
        const std::u16string expected =
            u"\u4E2D\u6587" + std::u16string(number.begin(), number.end()) + u"\uFFFD";
        const std::u16string got = Cp936ToUtf16(gbk);
        // The threads only count here and leave the reporting to the main thread. The way back
        // runs only if decoding was right, so a round adds at most one failure.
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
