// The log box's line store: line breaks in every form make one break each, positions count UTF-16
// units, and an edit anywhere keeps every line's offsets true.
#include "platform/widgets/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The store and a plain string given the same edits ('\n' breaks only) hold the same text, and the
// store's lines agree with it.
struct Twin {
  LogLines lines;
  std::u16string text;

  void Replace(std::uint64_t from, std::uint64_t to, const std::u16string& with) {
    lines.Replace(from, to, with);
    to = std::min<std::uint64_t>(to, text.size());
    from = std::min(from, to);
    text.replace(from, to - from, with);
  }
  void Expect() const {
    ASSERT_EQ(lines.Text(0, lines.Length()), text);
    ExpectConsistent(lines);
  }
};

// Lines of a few kinds: short, wide characters, empty, a character outside the BMP.
std::u16string MixedLines(int count) {
  std::u16string text;
  for (int i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        text += u"line " + std::u16string(static_cast<std::size_t>(i % 7), u'x');
        break;
      case 1:
        text += u"\u5e93\u5b58";
        break;
      case 2:
        break;
      default:
        text += u"\U0001F600!";
    }
    text += u'\n';
  }
  return text;
}

TEST(LogLines, EditsAcrossGroupsOfLinesKeepTheOffsetsTrue) {
  constexpr auto kGroup = static_cast<std::uint64_t>(LogLines::kGroupLines);
  struct Edit {
    const char* name;
    std::uint64_t fromLine;  // the edit's start: the start of this line, plus `fromAt` (clamped)
    std::uint64_t fromAt;
    std::uint64_t toLine;
    std::uint64_t toAt;
    std::u16string with;
  };
  constexpr std::uint64_t kEnd = 1u << 30;  // past any line's end: the line's end
  const Edit edits[] = {
      {"typed at the very start", 0, 0, 0, 0, u"a"},
      {"a break typed at the end of a group's last line", kGroup - 1, kEnd, kGroup - 1, kEnd,
       u"\n"},
      {"the break between two groups taken out", kGroup - 1, kEnd, kGroup, 0, u""},
      {"lines across a group's end taken out", kGroup - 10, kEnd, kGroup + 10, 0, u""},
      {"more than a group of lines put in", kGroup / 2, 0, kGroup / 2, 0, MixedLines(1500)},
      {"two groups' lines and more taken out", 10, 0, 10 + 2 * kGroup + 7, kEnd, u"z"},
      {"lines put in the last group", 2 * kGroup, 0, 2 * kGroup, 0, MixedLines(30)},
      {"all but the first line taken out", 0, kEnd, kEnd, 0, u""},
  };
  Twin twin;
  twin.Replace(0, 0, MixedLines(3 * LogLines::kGroupLines + 100));
  twin.Expect();
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    const auto at = [&](std::uint64_t line, std::uint64_t past) {
      const std::size_t l = std::min<std::size_t>(line, twin.lines.LineCount() - 1);
      return twin.lines.LineStart(l) + std::min(past, twin.lines.LineLength(l));
    };
    twin.Replace(at(edit.fromLine, edit.fromAt), at(edit.toLine, edit.toAt), edit.with);
    twin.Expect();
    // The append after it still lands at the end.
    twin.Replace(twin.text.size(), twin.text.size(), u"appended\n");
    twin.Expect();
  }
}

TEST(LogLines, LinesOfAnyLengthFit) {
  // Lines far longer than a line's 16-bit offset from its group reaches: each ends its group.
  const std::u16string ascii(70000, u'a');
  const std::u16string wide(30000, u'\u5e93');  // 90,000 bytes, 30,000 units
  Twin twin;
  for (const std::u16string* line : {&ascii, &wide, &ascii}) {
    twin.Replace(twin.text.size(), twin.text.size(), u"short\n" + *line + u"\n");
  }
  twin.Replace(twin.text.size(), twin.text.size(), MixedLines(2000));
  twin.Expect();
  // A short line in the middle of a group made long, then short again; a long line cut in two.
  const std::uint64_t middle = twin.lines.LineStart(1000);
  twin.Replace(middle, middle, ascii + ascii);
  twin.Expect();
  twin.Replace(middle, middle + 2 * ascii.size(), u"");
  twin.Expect();
  const std::uint64_t inWide = twin.lines.LineStart(3) + 20000;
  twin.Replace(inWide, inWide, u"\n");
  twin.Expect();
  EXPECT_EQ(twin.lines.LineLength(3), 20000u);
  EXPECT_EQ(twin.lines.LineOf(inWide + 1), 4u);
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
  // 35 bytes of text and two 16-bit offsets a line, in blocks that add under 2 %, and a group's
  // starts for each kGroupLines lines; no buffer grown by doubling, whose old copies the allocator
  // would keep.
  EXPECT_LE(lines.HeapBytes(), kLines * (35 + 4) * 102 / 100 + 4096);
  lines.Clear();
  EXPECT_EQ(lines.LineCount(), 1u);
  EXPECT_LE(lines.HeapBytes(), 2048u);
}

}  // namespace
}  // namespace kelvaro::platform
