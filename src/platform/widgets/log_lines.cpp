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
  groups_.assign(1, Group{0, 0, 0});
  groups_.shrink_to_fit();
  rel8_.assign(1, 0);
  rel8_.shrink_to_fit();
  rel16_.assign(1, 0);
  rel16_.shrink_to_fit();
  length16_ = 0;
}

std::size_t LogLines::GroupOf(std::size_t line) const {
  const auto after =
      std::upper_bound(groups_.begin(), groups_.end(), line,
                       [](std::size_t l, const Group& g) { return l < g.firstLine; });
  return static_cast<std::size_t>(after - groups_.begin()) - 1;
}

LogLines::Start LogLines::StartOf(std::size_t line) const {
  const Group& group = groups_[GroupOf(line)];
  return {group.start8 + rel8_[line], group.start16 + rel16_[line]};
}

std::uint64_t LogLines::LineStart(std::size_t line) const {
  return StartOf(line).at16;
}

std::uint64_t LogLines::LineEnd8(std::size_t line) const {
  return line + 1 < LineCount() ? StartOf(line + 1).at8 - 1 : text_.size();
}

std::uint64_t LogLines::LineLength(std::size_t line) const {
  const std::uint64_t next = line + 1 < LineCount() ? StartOf(line + 1).at16 - 1 : length16_;
  return next - StartOf(line).at16;
}

std::size_t LogLines::LineOf(std::uint64_t position) const {
  // Every line starts past the one before it (its line break takes a unit), so the groups' starts
  // rise strictly too.
  const auto groupAfter =
      std::upper_bound(groups_.begin(), groups_.end(), position,
                       [](std::uint64_t p, const Group& g) { return p < g.start16; });
  const auto g = static_cast<std::size_t>(groupAfter - groups_.begin()) - 1;
  const Group& group = groups_[g];
  const std::uint64_t past = position - group.start16;
  const auto begin = rel16_.begin() + static_cast<std::ptrdiff_t>(group.firstLine);
  const auto end = g + 1 < groups_.size()
                       ? rel16_.begin() + static_cast<std::ptrdiff_t>(groups_[g + 1].firstLine)
                       : rel16_.end();
  const auto after = std::upper_bound(begin, end, past);
  return static_cast<std::size_t>(after - rel16_.begin()) - 1;
}

std::string LogLines::LineUtf8(std::size_t line) const {
  std::string into;
  LineUtf8(line, into);
  return into;
}

void LogLines::LineUtf8(std::size_t line, std::string& into) const {
  const auto begin = text_.begin() + static_cast<std::ptrdiff_t>(StartOf(line).at8);
  into.assign(begin, text_.begin() + static_cast<std::ptrdiff_t>(LineEnd8(line)));
}

std::u16string LogLines::Line(std::size_t line) const {
  return Utf8ToUtf16(LineUtf8(line));
}

std::uint64_t LogLines::ByteOf(std::uint64_t position) const {
  position = std::min(position, length16_);
  const Start start = StartOf(LineOf(position));
  std::uint64_t units = position - start.at16;
  std::uint64_t at = start.at8;
  // Within one line: step over whole characters until `units` are passed.
  while (units > 0 && at < text_.size()) {
    const auto b = static_cast<unsigned char>(text_[at]);
    const std::uint64_t take = b >= 0xF0 ? 2 : 1;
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

void LogLines::AddStart(std::vector<Group>& groups, std::deque<std::uint16_t>& rel8,
                        std::deque<std::uint16_t>& rel16, std::uint64_t line, Start start) {
  constexpr std::uint64_t kFar = 0xFFFF;
  if (groups.empty() || line - groups.back().firstLine >= kGroupLines ||
      start.at8 - groups.back().start8 > kFar || start.at16 - groups.back().start16 > kFar) {
    groups.push_back({line, start.at8, start.at16});
  }
  rel8.push_back(static_cast<std::uint16_t>(start.at8 - groups.back().start8));
  rel16.push_back(static_cast<std::uint16_t>(start.at16 - groups.back().start16));
}

std::uint64_t LogLines::Replace(std::uint64_t from, std::uint64_t to, std::u16string_view text) {
  to = std::min(to, length16_);
  from = std::min(from, to);
  const std::string utf8 = Normalised(text);
  const std::size_t first = LineOf(from);
  const std::size_t last = LineOf(to);
  const std::uint64_t begin8 = ByteOf(from);
  const std::uint64_t end8 = ByteOf(to);
  const std::uint64_t inserted16 = Units(utf8);
  const auto shift8 =
      static_cast<std::int64_t>(utf8.size()) - static_cast<std::int64_t>(end8 - begin8);
  const auto shift16 = static_cast<std::int64_t>(inserted16) - static_cast<std::int64_t>(to - from);
  const auto shifted = [](std::uint64_t at, std::int64_t by) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + by);
  };

  // The starts of the lines the edit leaves before it, taken before the text moves.
  const std::size_t lineCount = LineCount();
  // The groups built again: from the first line's to the last line's and the one after it, which
  // takes in what the edit's lines would leave over (lines typed one by one into an old group would
  // otherwise leave a group of one line each).
  const std::size_t g0 = GroupOf(first);
  const std::size_t gEnd = std::min(GroupOf(last) + 2, groups_.size());
  const std::size_t groupsFrom = groups_[g0].firstLine;
  const std::size_t groupsTo = gEnd < groups_.size() ? groups_[gEnd].firstLine : lineCount;
  const bool atTheEnd = last + 1 == lineCount && first == last;
  std::vector<Start> starts;
  if (!atTheEnd) {
    for (std::size_t line = groupsFrom; line <= first; ++line) {
      starts.push_back(StartOf(line));
    }
  }

  if (begin8 == text_.size()) {
    text_.insert(text_.end(), utf8.begin(), utf8.end());  // the append: nothing after it moves
  } else {
    const auto at = text_.begin() + static_cast<std::ptrdiff_t>(begin8);
    text_.insert(text_.erase(at, at + static_cast<std::ptrdiff_t>(end8 - begin8)), utf8.begin(),
                 utf8.end());
  }
  // The line starts inside the replaced range go; those of the new text's lines come in.
  std::vector<Start> fresh;
  std::uint64_t units = from;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    const auto b = static_cast<unsigned char>(c);
    units += IsContinuation(c) ? 0 : (b >= 0xF0 ? 2 : 1);
    if (c == '\n') {
      fresh.push_back({begin8 + i + 1, units});
    }
  }
  length16_ = shifted(length16_, shift16);
  if (atTheEnd) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      AddStart(groups_, rel8_, rel16_, lineCount + i, fresh[i]);
    }
    return inserted16;
  }

  // Elsewhere those groups are built again, and the groups after them move by the lines and units
  // the edit added or took.
  for (std::size_t line = last + 1; line < groupsTo; ++line) {
    const Start start = StartOf(line);
    fresh.push_back({shifted(start.at8, shift8), shifted(start.at16, shift16)});
  }
  starts.insert(starts.end(), fresh.begin(), fresh.end());
  std::vector<Group> groups;
  std::deque<std::uint16_t> rel8;
  std::deque<std::uint16_t> rel16;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    AddStart(groups, rel8, rel16, groupsFrom + i, starts[i]);
  }
  const auto lineShift =
      static_cast<std::int64_t>(starts.size()) - static_cast<std::int64_t>(groupsTo - groupsFrom);
  for (std::size_t g = gEnd; g < groups_.size(); ++g) {
    groups_[g].firstLine = shifted(groups_[g].firstLine, lineShift);
    groups_[g].start8 = shifted(groups_[g].start8, shift8);
    groups_[g].start16 = shifted(groups_[g].start16, shift16);
  }
  groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(g0),
                groups_.begin() + static_cast<std::ptrdiff_t>(gEnd));
  groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(g0), groups.begin(), groups.end());
  for (auto* rel : {&rel8_, &rel16_}) {
    rel->erase(rel->begin() + static_cast<std::ptrdiff_t>(groupsFrom),
               rel->begin() + static_cast<std::ptrdiff_t>(groupsTo));
  }
  rel8_.insert(rel8_.begin() + static_cast<std::ptrdiff_t>(groupsFrom), rel8.begin(), rel8.end());
  rel16_.insert(rel16_.begin() + static_cast<std::ptrdiff_t>(groupsFrom), rel16.begin(),
                rel16.end());
  return inserted16;
}

std::size_t LogLines::HeapBytes() const {
  // A deque's blocks hold 512 bytes here, and its map one pointer a block.
  const auto blocks = [](std::size_t bytes) { return (bytes + 511) / 512 * (512 + sizeof(void*)); };
  return blocks(text_.size()) + 2 * blocks(rel8_.size() * sizeof(std::uint16_t)) +
         groups_.capacity() * sizeof(Group);
}

}  // namespace kelvaro::platform
