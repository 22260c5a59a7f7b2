/*
 * Turns whatever text the box holds into the text of a 32-bit integer: a 64-bit reading that
 * saturates instead of wrapping is clamped, so a digit run of any length ends at a limit. The
 * character test stands apart from this and looks at one character at a time.
 */
#include "platform/widgets/interval_text.h"

#include <algorithm>
#include <limits>

namespace kelvaro::platform {

bool IntervalBoxTakesCharacter(char32_t character) {
  return character < 32 || character == U'-' || (character >= U'0' && character <= U'9');
}

std::int64_t ReadInteger64(std::string_view text) {
  std::size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < text.size() && isSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, whose range holds the 64-bit minimum.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (saturated) {
      continue;
    }
    // Division rounds toward zero: digit 8 gives the limit -922337203685477580, from which the
    // step reaches kMin exactly; digit 9 gives one higher, so the same value saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) {
    return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  }
  if (negative) {
    return value;
  }
  // kMin has no positive counterpart, so negating it would overflow.
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::string RewriteIntervalText(std::string_view text) {
  const std::int64_t clamped =
      std::clamp<std::int64_t>(ReadInteger64(text), std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
  return clamped == 0 ? std::string() : std::to_string(clamped);
}

}  // namespace kelvaro::platform
