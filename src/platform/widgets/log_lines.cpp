/*
 * Keeps the text and two parallel tables of line starts in step, one counted in bytes and one in
 * UTF-16 units. An edit goes through Replace, which turns positions into byte offsets, splices the
 * bytes, then mends both tables and the total length. Reads find their line by binary search and
 * walk characters only inside it, so the cost of a lookup depends on the line's length and not on
 * the bytes before it. Both tables start with a 0 entry, and the searches rely on it.
 */
#include "platform/widgets/log_lines.h"

#include <algorithm>
#include <vector>

#include "platform/codepage/utf.h"

namespace kelvaro::platform {

namespace {

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// UTF-16 units of well-formed UTF-8: one per character, two for those outside the BMP.
std::uint64_t Units(std::string_view utf8) {
  std::uint64_t units = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    // A lead byte from 0xF0 up begins a four-byte character, which UTF-16 writes as a surrogate
    // pair; so "a", a three-byte character and a four-byte one add up to 1 + 1 + 2 = 4 units.
    units += IsContinuation(c) ? 0 : (b >= 0xF0 ? 2 : 1);
  }
  return units;
}

// Line breaks as '\n', in UTF-8.
std::string Normalised(std::u16string_view text) {
  std::u16string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r') {
      // Only this call's text is looked at: a CR ending one call and an LF opening the next make
      // two breaks.
      if (i + 1 < text.size() && text[i + 1] == u'\n') {
        ++i;
      }
      plain += u'\n';
    } else if (c == u'\u2029') {
      plain += u'\n';
    } else {
      plain += c;
    }
  }
  return Utf16ToUtf8(plain);
}

}  // namespace

LogLines::LogLines() {
  Clear();
}

void LogLines::Clear() {
  text_.clear();
  text_.shrink_to_fit();
  start8_.assign(1, 0);
  start8_.shrink_to_fit();
  start16_.assign(1, 0);
  start16_.shrink_to_fit();
  length16_ = 0;
}

// The byte before the next line's start is this line's '\n', hence the minus one; the last line
// has no break and runs to the end of the text.
std::uint64_t LogLines::LineEnd8(std::size_t line) const {
  return line + 1 < start8_.size() ? start8_[line + 1] - 1 : text_.size();
}

std::uint64_t LogLines::LineLength(std::size_t line) const {
  const std::uint64_t next = line + 1 < start16_.size() ? start16_[line + 1] - 1 : length16_;
  return next - start16_[line];
}

std::size_t LogLines::LineOf(std::uint64_t position) const {
  const auto after = std::upper_bound(start16_.begin(), start16_.end(), position);
  return static_cast<std::size_t>(after - start16_.begin()) - 1;
}

std::string LogLines::LineUtf8(std::size_t line) const {
  const auto begin = text_.begin() + static_cast<std::ptrdiff_t>(start8_[line]);
  return std::string(begin, text_.begin() + static_cast<std::ptrdiff_t>(LineEnd8(line)));
}

void LogLines::LineUtf8(std::size_t line, std::string& into) const {
  const auto begin = text_.begin() + static_cast<std::ptrdiff_t>(start8_[line]);
  into.assign(begin, text_.begin() + static_cast<std::ptrdiff_t>(LineEnd8(line)));
}

std::u16string LogLines::Line(std::size_t line) const {
  return Utf8ToUtf16(LineUtf8(line));
}

std::uint64_t LogLines::ByteOf(std::uint64_t position) const {
  position = std::min(position, length16_);
  const std::size_t line = LineOf(position);
  std::uint64_t units = position - start16_[line];
  std::uint64_t at = start8_[line];
  // Within one line: step over whole characters until `units` are passed.
  while (units > 0 && at < text_.size()) {
    const auto b = static_cast<unsigned char>(text_[at]);
    const std::uint64_t take = b >= 0xF0 ? 2 : 1;
    // A position between the halves of a surrogate pair leaves one unit against a take of two; the
    // min stops the unsigned count wrapping, and the result lands after the whole character.
    units -= std::min(units, take);
    ++at;
    while (at < text_.size() && IsContinuation(text_[at])) {
      ++at;
    }
  }
  return at;
}

std::u16string LogLines::Text(std::uint64_t from, std::uint64_t to) const {
  to = std::min(to, length16_);
  if (from >= to) {
    return {};
  }
  const std::string bytes(text_.begin() + static_cast<std::ptrdiff_t>(ByteOf(from)),
                          text_.begin() + static_cast<std::ptrdiff_t>(ByteOf(to)));
  return Utf8ToUtf16(bytes);
}

std::uint64_t LogLines::Replace(std::uint64_t from, std::uint64_t to, std::u16string_view text) {
  to = std::min(to, length16_);
  from = std::min(from, to);
  const std::string utf8 = Normalised(text);
  const std::size_t first = LineOf(from);
  const std::size_t last = LineOf(to);
  // Lines and byte offsets are worked out before anything is changed, since ByteOf reads both the
  // text and the tables.
  const std::uint64_t begin8 = ByteOf(from);
  const std::uint64_t end8 = ByteOf(to);
  const std::uint64_t inserted16 = Units(utf8);
  const auto shift8 =
      static_cast<std::int64_t>(utf8.size()) - static_cast<std::int64_t>(end8 - begin8);
  const auto shift16 = static_cast<std::int64_t>(inserted16) - static_cast<std::int64_t>(to - from);

  if (begin8 == text_.size()) {
    text_.insert(text_.end(), utf8.begin(), utf8.end());  // the append: nothing after it moves
  } else {
    const auto at = text_.begin() + static_cast<std::ptrdiff_t>(begin8);
    text_.insert(text_.erase(at, at + static_cast<std::ptrdiff_t>(end8 - begin8)), utf8.begin(),
                 utf8.end());
  }
  // The line starts inside the replaced range go; those of the new text's lines come in.
  std::vector<std::uint64_t> new8;
  std::vector<std::uint64_t> new16;
  std::uint64_t units = from;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    const auto b = static_cast<unsigned char>(c);
    units += IsContinuation(c) ? 0 : (b >= 0xF0 ? 2 : 1);
    if (c == '\n') {
      new8.push_back(begin8 + i + 1);
      new16.push_back(units);
    }
  }
  const auto eraseFrom = static_cast<std::ptrdiff_t>(first + 1);
  const auto eraseTo = static_cast<std::ptrdiff_t>(last + 1);
  // No start is removed and no line follows, so no stored offset needs moving; this holds for an
  // edit within the last line too.
  if (eraseFrom == eraseTo && eraseTo == static_cast<std::ptrdiff_t>(start8_.size())) {
    start8_.insert(start8_.end(), new8.begin(), new8.end());
    start16_.insert(start16_.end(), new16.begin(), new16.end());
  } else {
    // Shifts the later starts while `last` still indexes the old table. Replacing [1, 4) of
    // "ab\ncd\nef" by "X" has starts 0, 3, 6 and a shift of -2: 6 becomes 4, 3 is erased, leaving
    // 0, 4 for "aXd\nef".
    for (std::size_t line = last + 1; line < start8_.size(); ++line) {
      start8_[line] = static_cast<std::uint64_t>(static_cast<std::int64_t>(start8_[line]) + shift8);
      start16_[line] =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(start16_[line]) + shift16);
    }
    start8_.erase(start8_.begin() + eraseFrom, start8_.begin() + eraseTo);
    start8_.insert(start8_.begin() + eraseFrom, new8.begin(), new8.end());
    start16_.erase(start16_.begin() + eraseFrom, start16_.begin() + eraseTo);
    start16_.insert(start16_.begin() + eraseFrom, new16.begin(), new16.end());
  }
  length16_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(length16_) + shift16);
  return inserted16;
}

std::size_t LogLines::HeapBytes() const {
  // A deque's blocks hold 512 bytes here, and its map one pointer a block.
  const auto blocks = [](std::size_t bytes) { return (bytes + 511) / 512 * (512 + sizeof(void*)); };
  return blocks(text_.size()) + 2 * blocks(start8_.size() * sizeof(std::uint64_t));
}

}  // namespace kelvaro::platform
