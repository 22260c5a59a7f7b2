// The log box's line store: line breaks in every form make one break each, positions count UTF-16
// units, and an edit anywhere keeps every line's offsets true.
#include "platform/widgets/log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaro::platform {
namespace {

// The lines as the store reports them, one by one.
std::vector<std::u16string> Lines(const LogLines& lines) {
  std::vector<std::u16string> out;
  for (std::size_t i = 0; i < lines.LineCount(); ++i) {
    out.push_back(lines.Line(i));
  }
  return out;
}

// Every line's start and length agree with the whole text.
void ExpectConsistent(const LogLines& lines) {
  const std::u16string text = lines.Text(0, lines.Length());
  ASSERT_EQ(text.size(), lines.Length());
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.LineCount(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(lines.LineStart(i), at);
    EXPECT_EQ(text.substr(at, lines.LineLength(i)), lines.Line(i));
    EXPECT_EQ(lines.LineOf(at), i);
    at += lines.LineLength(i) + 1;
  }
  EXPECT_EQ(at, text.size() + 1);
}

TEST(LogLines, StartsWithOneEmptyLine) {
  const LogLines lines;
  EXPECT_EQ(lines.LineCount(), 1u);
  EXPECT_EQ(lines.Length(), 0u);
  EXPECT_EQ(lines.Line(0), u"");
  EXPECT_EQ(lines.LineOf(5), 0u);
}

TEST(LogLines, EachFormOfLineBreakMakesOneBreak) {
  struct Row {
    const char* name;
    std::u16string_view text;
    std::vector<std::u16string> lines;
  };
  const Row rows[] = {
      {"CR LF", u"a\r\nb\r\n", {u"a", u"b", u""}},
      {"LF", u"a\nb", {u"a", u"b"}},
      {"a lone CR", u"a\rb", {u"a", u"b"}},
      {"CR CR LF", u"a\r\r\nb", {u"a", u"", u"b"}},
      {"paragraph separator", u"a\u2029b", {u"a", u"b"}},
      {"nothing", u"", {u""}},
      {"a break alone", u"\r\n", {u"", u""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogLines lines;
    lines.Replace(0, 0, row.text);
    EXPECT_EQ(Lines(lines), row.lines);
    ExpectConsistent(lines);
  }
}

TEST(LogLines, PositionsCountUtf16UnitsOfWideAndSupplementaryCharacters) {
  LogLines lines;
  // Two ideographs (three UTF-8 bytes each), a character outside the BMP (four bytes, two units).
  EXPECT_EQ(lines.Replace(0, 0, u"库存\r\n\U0001F600x\r\n"), 7u);
  EXPECT_EQ(lines.Length(), 7u);
  EXPECT_EQ(lines.LineStart(1), 3u);
  EXPECT_EQ(lines.LineLength(1), 3u);
  EXPECT_EQ(lines.Text(3, 6), u"\U0001F600x");
  EXPECT_EQ(lines.Text(5, 6), u"x");
  // A lone surrogate is one U+FFFD, and the count returned says so.
  LogLines broken;
  EXPECT_EQ(broken.Replace(0, 0, std::u16string(1, u'\xD800') + u"a"), 2u);
  EXPECT_EQ(broken.Text(0, 2), u"\uFFFDa");
}

TEST(LogLines, EditsAnywhereKeepTheOffsetsTrue) {
  struct Edit {
    std::uint64_t from;
    std::uint64_t to;
    std::u16string_view text;
    std::u16string_view after;
  };
  LogLines lines;
  lines.Replace(0, 0, u"one\r\ntwo\r\nthree\r\n");
  const Edit edits[] = {
      {0, 0, u"x", u"xone\ntwo\nthree\n"},         // typed at the start
      {4, 5, u"", u"xonetwo\nthree\n"},            // a line break taken out
      {2, 2, u"A\r\nB", u"xoA\nBnetwo\nthree\n"},  // a break typed in the middle
      {1, 11, u"", u"xthree\n"},                   // lines across taken out
      {7, 7, u"end\r\n", u"xthree\nend\n"},        // the append at the end
      {0, 100, u"\u5e93", u"\u5e93"},              // all replaced; past the end clamps
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(std::string(edit.after.begin(), edit.after.end()).size());
    lines.Replace(edit.from, edit.to, edit.text);
    EXPECT_EQ(lines.Text(0, lines.Length()), edit.after);
    ExpectConsistent(lines);
  }
}

TEST(LogLines, KeepsAboutTheTextsOwnBytes) {
  LogLines lines;
  const std::u16string line = u"2026-1-22 12:34:56:123 >>> Stock:0\r\n";
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) {
    lines.Replace(lines.Length(), lines.Length(), line);
  }
  EXPECT_EQ(lines.LineCount(), kLines + 1u);
  ExpectConsistent(lines);
  // 35 bytes of text and two offsets a line, in blocks that add under 2 %; no buffer grown by
  // doubling, whose old copies the allocator would keep.
  EXPECT_LE(lines.HeapBytes(), kLines * (35 + 16) * 102 / 100 + 4096);
  lines.Clear();
  EXPECT_EQ(lines.LineCount(), 1u);
  EXPECT_LE(lines.HeapBytes(), 2048u);
}

}  // namespace
}  // namespace kelvaro::platform
