#include "web/header_helpers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace kelvaro {
namespace {

// "#引号" in code page 936.
constexpr char kQuoteMarker[] = "\x23\xD2\xFD\xBA\xC5";

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Text NormalizeHeaderNames(const Text& headers) {
  const TextArray lines = SplitText(headers, "\r\n");
  std::string result;
  for (std::int32_t i = 1; i <= Count(lines); ++i) {
    const Text& line = Item(lines, i);
    const std::int32_t colon = FindText(line, ":");
    if (colon == -1) {
      continue;
    }
    const Text name = TextMid(line, 1, colon - 1);
    Text newName;
    if (FindText(name, "-") != -1) {
      const TextArray parts = SplitText(name, "-");
      for (std::int32_t k = 1; k <= Count(parts); ++k) {
        newName = k == 1 ? CapitalizeFirst(Item(parts, k))
                         : ConcatText({newName, "-", CapitalizeFirst(Item(parts, k))});
      }
    } else {
      newName = CapitalizeFirst(name);
    }
    // The rest is measured from the end of the line, which also restores dashes that ended the
    // name (splitting drops the empty piece after them).
    const Text rest = TextRight(line, TextLength(line) - TextLength(newName));
    result += ConcatText({newName, rest, "\r\n"}).bytes();
  }
  const Text block(result);
  return TextLeft(block, TextLength(block) - 2);
}

Text CapitalizeFirst(const Text& text) {
  return ConcatText({ToUpperCase(TextLeft(text, 1)), TextMid(text, 2, TextLength(text))});
}

Text HeaderName(const Text& line) {
  const std::int32_t colon = FindText(line, ":");
  if (colon == -1) {
    return Text();
  }
  return TrimSpaces(TextLeft(line, colon - 1));
}

Text HeaderValue(const Text& line) {
  const std::int32_t colon = FindText(line, ":");
  if (colon == -1) {
    return Text();
  }
  return TrimSpaces(TextRight(line, TextLength(line) - colon));
}

Text TextBefore(const Text& text, const Text& separator, std::int32_t start, bool ignoreCase) {
  std::int32_t position;
  if (start < 0) {
    std::int64_t n = -static_cast<std::int64_t>(start);
    if (n == 1) {
      n = 0;
    }
    // Any end at or below 1 finds nothing, so clamping keeps the result.
    const std::int64_t end = std::max<std::int64_t>(TextLength(text) - n, 0);
    position = FindTextReverse(text, separator, static_cast<std::int32_t>(end), ignoreCase);
  } else {
    position = FindText(text, separator, start == 0 ? 1 : start, ignoreCase);
  }
  if (position == -1) {
    return Text();
  }
  return TextLeft(text, position - 1);
}

Text TextBetween(const Text& text, const Text& startMarker, const Text& endMarker,
                 std::int32_t start, bool ignoreCase) {
  const Text opening = ReplaceText(startMarker, kQuoteMarker, "\"");
  const Text closing = ReplaceText(endMarker, kQuoteMarker, "\"");
  std::int32_t p = FindText(text, opening, start, ignoreCase);
  if (p == -1) {
    return Text();
  }
  p += TextLength(opening);
  const std::int32_t q = FindText(text, closing, p, ignoreCase);
  if (q == -1) {
    return Text();
  }
  return TextMid(text, p, q - p);
}

Text Base64Encode(const Bytes& data) {
  if (data.empty()) {
    return Text();
  }
  const auto r = static_cast<std::int32_t>(Modulo(BytesLength(data), 3));
  const Bytes padded = r > 0 ? ConcatBytes({data, ZeroBytes(3 - r)}) : data;
  const std::int32_t length = BytesLength(padded);
  std::string out;
  out.reserve(static_cast<std::size_t>(length) / 3 * 4);
  for (std::int32_t i = 1; i <= length; i += 3) {
    const std::uint8_t b1 = padded.At(i);
    const std::uint8_t b2 = padded.At(i + 1);
    const std::uint8_t b3 = padded.At(i + 2);
    out += kBase64Alphabet[b1 >> 2];
    out += kBase64Alphabet[((b1 & 3) << 4) + (b2 >> 4)];
    out += kBase64Alphabet[((b2 & 15) << 2) + (b3 >> 6)];
    out += kBase64Alphabet[b3 & 63];
  }
  if (r == 1) {
    out.replace(out.size() - 2, 2, "==");
  } else if (r == 2) {
    out.back() = '=';
  }
  return Text(out);
}

}  // namespace kelvaro
