// Fuzzes the scanning text operations and ToInteger.
//
// Input: a flags byte (1: a start is given, 2: a count/limit is given, 4: fold case), the start
// and count bytes when flagged (see Reader::Int), then three zero-separated fields: text, sought
// (also the delimiter) and replacement.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "support/text.h"
#include "text_model.h"

namespace kelvaro::fuzz {
namespace {

using Size = std::size_t;

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Show(std::string_view what, std::int32_t value) {
  return std::string(what) + " = " + std::to_string(value);
}

// 0-based index where a search begins: start moved up to 1, less one.
Size SearchBegin(std::optional<std::int32_t> start) {
  return start ? static_cast<Size>(std::max<std::int64_t>(*start, 1) - 1) : 0;
}

void CheckFindText(const Text& text, const Text& sought, std::optional<std::int32_t> start,
                   bool fold) {
  const std::string_view s = text.view();
  const std::string_view t = sought.view();
  const std::int32_t found = FindText(text, sought, start, fold);
  const Size begin = SearchBegin(start);

  // The first character start at or after the beginning where sought lies, else -1.
  std::int32_t expected = -1;
  if (begin < s.size()) {
    if (t.empty()) {
      expected = 1;
    } else {
      const std::vector<bool> starts = CharacterStarts(s, begin);
      for (Size p = begin; p + t.size() <= s.size(); ++p) {
        if (starts[p] && MatchesAt(s, p, t, fold)) {
          expected = static_cast<std::int32_t>(p + 1);
          break;
        }
      }
    }
  }
  FUZZ_CHECK(found == expected, Show("FindText", found) + ", expected " + std::to_string(expected) +
                                    " for " + Escaped(s) + " / " + Escaped(t));
  FUZZ_CHECK(found == -1 || (found >= 1 && static_cast<Size>(found) <= s.size()));
  if (fold && !t.empty()) {
    // Folding only adds matches, so it never finds a later one.
    const std::int32_t exact = FindText(text, sought, start, false);
    FUZZ_CHECK(exact == -1 || (found != -1 && found <= exact),
               Show("folded", found) + Show(", exact", exact));
  }
}

void CheckFindTextReverse(const Text& text, const Text& sought, std::optional<std::int32_t> start,
                          bool fold) {
  const std::string_view s = text.view();
  const std::string_view t = sought.view();
  const std::int32_t found = FindTextReverse(text, sought, start, fold);
  Size area = s.size();
  if (start) {
    area = std::min<Size>(area, static_cast<Size>(std::max<std::int64_t>(*start - 1LL, 0)));
  }
  // The last character start, counted from byte 1, whose occurrence lies wholly in the area.
  std::int32_t expected = -1;
  if (t.empty()) {
    expected = area > 0 ? 1 : -1;
  } else {
    const std::vector<bool> starts = CharacterStarts(s, 0);
    for (Size p = 0; p + t.size() <= area; ++p) {
      if (starts[p] && MatchesAt(s, p, t, fold)) {
        expected = static_cast<std::int32_t>(p + 1);
      }
    }
  }
  FUZZ_CHECK(found == expected, Show("FindTextReverse", found) + ", expected " +
                                    std::to_string(expected) + " for " + Escaped(s) + " / " +
                                    Escaped(t));
  if (!start && found != -1) {
    // Over the whole text the first occurrence comes no later than the last.
    const std::int32_t first = FindText(text, sought, std::nullopt, fold);
    FUZZ_CHECK(first != -1 && first <= found, Show("first", first) + Show(", last", found));
  }
}

void CheckReplaceText(const Text& text, const Text& sought, const Text& replacement,
                      std::optional<std::int32_t> start, std::optional<std::int32_t> count,
                      bool caseSensitive) {
  const Text result = ReplaceText(text, sought, replacement, start, count, caseSensitive);
  const Size n = text.size();
  const Size first = SearchBegin(start);
  const bool limited = count && *count >= 0;
  const std::string detail = Escaped(text.view()) + " / " + Escaped(sought.view()) + " -> " +
                             Escaped(replacement.view()) + " gives " + Escaped(result.view());

  // Nothing to replace leaves the text as it was; ReplaceText walks from the same place FindText
  // starts at.
  if (sought.empty() || first >= n || (limited && *count == 0) ||
      FindText(text, sought, start, !caseSensitive) == -1) {
    FUZZ_CHECK(result == text, detail);
    return;
  }
  // The bytes in front of the start are copied unchanged.
  FUZZ_CHECK(result.view().substr(0, first) == text.view().substr(0, first), detail);
  // Each replacement changes the length by the same amount, and there are no more of them than
  // the count allows or the text can hold.
  const auto grown = static_cast<std::int64_t>(result.size()) - static_cast<std::int64_t>(n);
  const auto step =
      static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(sought.size());
  if (step == 0) {
    FUZZ_CHECK(grown == 0, detail);
  } else {
    FUZZ_CHECK(grown % step == 0, detail);
    const std::int64_t replaced = grown / step;
    FUZZ_CHECK(replaced >= 1, detail);
    FUZZ_CHECK(replaced <= static_cast<std::int64_t>((n - first) / sought.size()), detail);
    FUZZ_CHECK(!limited || replaced <= *count, detail);
  }
  if (replacement.empty()) {
    FUZZ_CHECK(result.size() < n, detail);
  }
  if (caseSensitive) {
    FUZZ_CHECK(ReplaceText(text, sought, sought, start, count, true) == text, detail);
  }
}

void CheckSplitText(const Text& text, const Text& delimiter, std::optional<std::int32_t> limit) {
  const TextArray pieces = SplitText(text, delimiter, limit);
  const std::int32_t count = Count(pieces);
  const std::string detail = Escaped(text.view()) + " on " + Escaped(delimiter.view()) + ": " +
                             std::to_string(count) + " items";
  if (text.empty() || (limit && *limit <= 0)) {
    FUZZ_CHECK(count == 0, detail);
    return;
  }
  if (delimiter.empty()) {
    FUZZ_CHECK(count == 1 && Item(pieces, 1) == text, detail);
    return;
  }
  FUZZ_CHECK(count >= 1, detail);
  FUZZ_CHECK(!limit || count <= *limit, detail);

  // The items joined by the delimiter give the text back: all of it, all but a final delimiter,
  // or, when the limit cut the splitting short, the part in front of a delimiter.
  std::string joined;
  for (std::int32_t i = 1; i <= count; ++i) {
    if (i > 1) {
      joined += delimiter.bytes();
    }
    joined += Item(pieces, i).bytes();
    // No item holds the delimiter where a character begins.
    FUZZ_CHECK(FindText(Item(pieces, i), delimiter) == -1,
               detail + ", item " + Escaped(Item(pieces, i).view()));
  }
  const std::string_view s = text.view();
  const std::string withDelimiter = joined + delimiter.bytes();
  const bool whole = s == joined || s == withDelimiter;
  const bool cut = limit && count == *limit && s.starts_with(withDelimiter);
  FUZZ_CHECK(whole || cut, detail + ", joined " + Escaped(joined));
}

void CheckTrimSpaces(const Text& text) {
  const Text trimmed = TrimSpaces(text);
  const std::string detail = Escaped(text.view()) + " gives " + Escaped(trimmed.view());
  FUZZ_CHECK(text.view().find(trimmed.view()) != std::string_view::npos, detail);
  FUZZ_CHECK(TrimSpaces(trimmed) == trimmed, detail);
  FUZZ_CHECK(!trimmed.view().starts_with(" ") && !trimmed.view().starts_with("\xA1\xA1"), detail);
  if (IsAscii(text.view())) {
    const std::string_view s = text.view();
    const Size begin = s.find_first_not_of(' ');
    const std::string_view expected = begin == std::string_view::npos
                                          ? std::string_view()
                                          : s.substr(begin, s.find_last_not_of(' ') - begin + 1);
    FUZZ_CHECK(trimmed.view() == expected, detail);
  }
}

// atoi over ASCII text, saturating at the ends of the 32-bit range.
std::int32_t ReadInteger(std::string_view s) {
  Size p = 0;
  while (p < s.size() && (s[p] == ' ' || (s[p] >= '\t' && s[p] <= '\r'))) {
    ++p;
  }
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  std::int64_t value = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
    value = std::min<std::int64_t>(value * 10 + (s[p] - '0'), std::int64_t{1} << 40);
  }
  value = negative ? -value : value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The full-width form of ASCII text: printable characters as 0xA3 (c + 0x80), spaces as the
// ideographic space.
std::string FullWidth(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == ' ') {
      out += "\xA1\xA1";
    } else if (c > ' ' && c < 0x7F) {
      out += '\xA3';
      out += static_cast<char>(c + 0x80);
    } else {
      out += c;
    }
  }
  return out;
}

void CheckToInteger(const Text& text, std::int32_t number) {
  const std::int32_t value = ToInteger(text);
  if (IsAscii(text.view())) {
    FUZZ_CHECK(value == ReadInteger(text.view()), Escaped(text.view()) + Show(" gives", value));
    const Text wide(FullWidth(text.view()));
    FUZZ_CHECK(ToInteger(wide) == value,
               Escaped(wide.view()) + Show(" gives", ToInteger(wide)) + Show(", narrow", value));
  }
  FUZZ_CHECK(ToInteger(ToText(number)) == number, Show("number", number));
}

}  // namespace

KELVARO_FUZZ_TARGET(text, nullptr) {
  Reader in(data, size);
  const std::uint8_t flags = in.Byte();
  std::optional<std::int32_t> start;
  std::optional<std::int32_t> count;
  if (flags & 1) {
    start = in.Int();
  }
  if (flags & 2) {
    count = in.Int();
  }
  const bool fold = (flags & 4) != 0;
  const Text text(in.Field());
  const Text sought(in.Field());
  const Text replacement(in.Field());

  CheckFindText(text, sought, start, fold);
  CheckFindTextReverse(text, sought, start, fold);
  CheckReplaceText(text, sought, replacement, start, count, !fold);
  CheckReplaceText(text, sought, Text(), start, count, !fold);
  CheckSplitText(text, sought, count);
  CheckTrimSpaces(text);
  CheckTrimSpaces(sought);
  // Spread the two option values over the 32-bit range, wrapping as unsigned arithmetic does.
  const auto number =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(start.value_or(0)) * 65599u +
                                static_cast<std::uint32_t>(count.value_or(0)));
  CheckToInteger(text, number);
}

}  // namespace kelvaro::fuzz
