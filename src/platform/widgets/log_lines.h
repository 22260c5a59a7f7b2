// LogLines: the log box's text, kept compactly.
//
// The text as UTF-8 with the lines separated by '\n', and for each line where it starts in those
// bytes and in the UTF-16 positions the box's caret and selection count in. The lines are taken in
// groups of consecutive lines, each group holding where its first line starts; a line keeps its
// two starts as 16-bit offsets from its group's, so a line costs its own bytes and four more. A
// group ends after kGroupLines lines, or earlier where a line would start 64 KiB or more past the
// group's first line (so a line of any length fits: a long line ends its group). Appending at the
// end touches only the end; an edit elsewhere (the user typing into old lines) rebuilds the groups
// it touched and moves the starts of the groups after it.
//
// The text and the offsets are kept in blocks (a deque) rather than one buffer grown by doubling:
// a grown buffer leaves its old copy to the allocator, which keeps it resident, so the process
// would hold about twice the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::platform {

class LogLines {
 public:
  LogLines();  // one empty line

  // The lines: an empty text has one, and each line break starts another.
  std::size_t LineCount() const { return rel8_.size(); }
  // UTF-16 units of the whole text, each line break one unit.
  std::uint64_t Length() const { return length16_; }
  std::uint64_t LineStart(std::size_t line) const;
  // Without its line break.
  std::uint64_t LineLength(std::size_t line) const;
  // The line that holds `position` (the last line for a position at or past the end).
  std::size_t LineOf(std::uint64_t position) const;
  std::string LineUtf8(std::size_t line) const;
  // The same into `into`, whose buffer is reused.
  void LineUtf8(std::size_t line, std::string& into) const;
  std::u16string Line(std::size_t line) const;
  // The text in [from, to), line breaks as '\n'.
  std::u16string Text(std::uint64_t from, std::uint64_t to) const;

  // Replaces [from, to) with `text`, in which CR LF, a lone CR, LF and U+2029 each make one line
  // break. Returns the UTF-16 units the new text takes (a lone surrogate becomes U+FFFD).
  std::uint64_t Replace(std::uint64_t from, std::uint64_t to, std::u16string_view text);
  void Clear();

  // About the bytes the store holds on the heap (its blocks, rounded up).
  std::size_t HeapBytes() const;

  // The most lines a group holds.
  static constexpr std::size_t kGroupLines = 1024;

 private:
  // Consecutive lines from `firstLine` up to the next group's, and where the first starts.
  struct Group {
    std::uint64_t firstLine;
    std::uint64_t start8;
    std::uint64_t start16;
  };
  // Where a line starts, in bytes and in UTF-16 units.
  struct Start {
    std::uint64_t at8;
    std::uint64_t at16;
  };
  // The group that holds `line`.
  std::size_t GroupOf(std::size_t line) const;
  Start StartOf(std::size_t line) const;
  std::uint64_t LineEnd8(std::size_t line) const;
  // The byte offset of UTF-16 position `position`.
  std::uint64_t ByteOf(std::uint64_t position) const;
  // Puts the start of line `line` after those of the lines before it, in a new group when the
  // last one is full or the start is too far past its first line's.
  static void AddStart(std::vector<Group>& groups, std::deque<std::uint16_t>& rel8,
                       std::deque<std::uint16_t>& rel16, std::uint64_t line, Start start);

  std::deque<char> text_;
  std::vector<Group> groups_;  // one for up to kGroupLines lines: a small buffer
  // Each line's start past its group's first line's, in bytes and in UTF-16 units (never more
  // units than bytes).
  std::deque<std::uint16_t> rel8_;
  std::deque<std::uint16_t> rel16_;
  std::uint64_t length16_ = 0;
};

}  // namespace kelvaro::platform
