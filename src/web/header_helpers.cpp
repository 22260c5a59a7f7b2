#include "web/header_helpers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/ascii.h"

namespace kelvaro {
namespace {

// "#引号" in code page 936.
constexpr char kQuoteMarker[] = "\x23\xD2\xFD\xBA\xC5";

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace {

// Where the first colon of a line stands (at a character start, as FindText finds it), or npos.
std::size_t ColonIn(std::string_view line) {
  for (std::size_t p = 0; p < line.size(); p += CharLengthAt(line, p)) {
    if (line[p] == ':') {
      return p;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Capitalising every dash-separated part of a name and measuring the rest of the line from its
// end comes down to upper-casing, in place, the first byte of the name and the byte after each
// of its dashes (dashes at character starts, as SplitText finds them): CapitalizeFirst changes
// nothing but an ASCII small letter, and the dashes that end a name, dropped with the empty part
// after them, come back with the rest of the line.
Text NormalizeHeaderNames(const Text& headers) {
  std::string result;
  result.reserve(headers.view().size());
  ForEachHeaderLine(headers.view(), [&](std::string_view line) {
    const std::size_t colon = ColonIn(line);
    if (colon == std::string_view::npos) {
      return;  // a line without a colon is dropped
    }
    const std::size_t at = result.size();
    result.append(line);
    result.append("\r\n");
    bool partStarts = true;
    for (std::size_t p = 0; p < colon; p += CharLengthAt(line, p)) {
      if (partStarts) {
        result[at + p] = platform::AsciiUpper(line[p]);
      }
      partStarts = line[p] == '-';
    }
  });
  if (!result.empty()) {
    result.resize(result.size() - 2);
  }
  return Text(std::move(result));
}

Text CapitalizeFirst(const Text& text) {
  return ConcatText({ToUpperCase(TextLeft(text, 1)), TextMid(text, 2, TextLength(text))});
}

std::string_view HeaderNameIn(std::string_view line) {
  const std::size_t colon = ColonIn(line);
  if (colon == std::string_view::npos) {
    return {};
  }
  return TrimSpacesIn(line.substr(0, colon));
}

std::string_view HeaderValueIn(std::string_view line) {
  const std::size_t colon = ColonIn(line);
  if (colon == std::string_view::npos) {
    return {};
  }
  return TrimSpacesIn(line.substr(colon + 1));
}

Text HeaderName(const Text& line) {
  return Text(HeaderNameIn(line.view()));
}

Text HeaderValue(const Text& line) {
  return Text(HeaderValueIn(line.view()));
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
