// LogLines: the log box's text, kept compactly.
//
// The text as UTF-8 with the lines separated by '\n', and for each line where it starts in those
// bytes and in the UTF-16 positions the box's caret and selection count in. A line thus costs its
// own bytes and two offsets; nothing else is kept per line. Appending at the end touches only the
// end; an edit elsewhere (the user typing into old lines) moves the offsets after it.
//
// Each of the three is kept in blocks (a deque) rather than one buffer grown by doubling: a grown
// buffer leaves its old copy to the allocator, which keeps it resident, so the process would hold
// about twice the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace kelvaro::platform {

class LogLines {
 public:
  LogLines();  // one empty line

  // The lines: an empty text has one, and each line break starts another.
  std::size_t LineCount() const { return start8_.size(); }
  // UTF-16 units of the whole text, each line break one unit.
  std::uint64_t Length() const { return length16_; }
  std::uint64_t LineStart(std::size_t line) const { return start16_[line]; }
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

 private:
  std::uint64_t LineEnd8(std::size_t line) const;
  // The byte offset of UTF-16 position `position`.
  std::uint64_t ByteOf(std::uint64_t position) const;

  std::deque<char> text_;
  std::deque<std::uint64_t> start8_;
  std::deque<std::uint64_t> start16_;
  std::uint64_t length16_ = 0;
};

}  // namespace kelvaro::platform
