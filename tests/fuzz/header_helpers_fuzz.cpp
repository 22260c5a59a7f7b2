// Fuzzes NormalizeHeaderNames, and on the way TextBefore, TextBetween and Base64Encode.
//
// Input: a flags byte (4: fold case), a start byte (see Reader::Int), then zero-separated fields:
// a header block, a separator (also the opening marker) and a closing marker. Base64Encode takes
// the whole input as its bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "support/text.h"
#include "text_model.h"
#include "web/header_helpers.h"

namespace kelvaro::fuzz {
namespace {

// The line with the first letter of its name, and each letter of the name that follows a "-",
// made capital. Everything from the first colon on stays as it is.
std::string CapitalisedLine(const Text& line) {
  std::string out = line.bytes();
  const auto colon = static_cast<std::size_t>(FindText(line, ":") - 1);
  bool pieceStart = true;
  for (std::size_t p = 0; p < colon;) {
    const std::size_t length = CharacterLength(out, p);
    if (pieceStart && out[p] >= 'a' && out[p] <= 'z') {
      out[p] = static_cast<char>(out[p] - 'a' + 'A');
    }
    pieceStart = length == 1 && out[p] == '-';
    p += length;
  }
  return out;
}

void CheckNormalizeHeaderNames(const Text& headers) {
  const Text normalized = NormalizeHeaderNames(headers);
  // The lines that have a colon, each with its name capitalised, one "\r\n" between them.
  std::string expected;
  bool first = true;
  const TextArray lines = SplitText(headers, "\r\n");
  for (std::int32_t i = 1; i <= Count(lines); ++i) {
    const Text& line = Item(lines, i);
    if (FindText(line, ":") == -1) {
      continue;
    }
    if (!first) {
      expected += "\r\n";
    }
    first = false;
    expected += CapitalisedLine(line);
  }
  FUZZ_CHECK(normalized.view() == expected, Escaped(headers.view()) + " gives " +
                                                Escaped(normalized.view()) + ", expected " +
                                                Escaped(expected));
  FUZZ_CHECK(NormalizeHeaderNames(normalized) == normalized, Escaped(normalized.view()));
}

void CheckTextBefore(const Text& text, const Text& separator, std::int32_t start, bool fold) {
  const Text before = TextBefore(text, separator, start, fold);
  const std::string detail = Escaped(text.view()) + " / " + Escaped(separator.view()) + " start " +
                             std::to_string(start) + " gives " + Escaped(before.view());
  FUZZ_CHECK(StartsWith(text, before), detail);
  // A piece in front of the separator is followed by it.
  FUZZ_CHECK(before.empty() || (before.size() + separator.size() <= text.size() &&
                                MatchesAt(text.view(), before.size(), separator.view(), fold)),
             detail);
}

void CheckTextBetween(const Text& text, const Text& opening, const Text& closing,
                      std::int32_t start, bool fold) {
  const Text between = TextBetween(text, opening, closing, start, fold);
  FUZZ_CHECK(text.view().find(between.view()) != std::string_view::npos,
             Escaped(text.view()) + " gives " + Escaped(between.view()));
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  return c == '/' ? 63 : -1;
}

void CheckBase64(std::string_view bytes) {
  const Text encoded = Base64Encode(Bytes(bytes));
  const std::string_view e = encoded.view();
  FUZZ_CHECK(e.size() == (bytes.size() + 2) / 3 * 4,
             std::to_string(e.size()) + " for " + std::to_string(bytes.size()));
  const std::size_t padding = (3 - bytes.size() % 3) % 3;
  std::string decoded;
  for (std::size_t i = 0; i + 4 <= e.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const bool pad = i + 4 == e.size() && k >= 4 - padding;
      const int value = pad ? 0 : Base64Value(e[i + k]);
      FUZZ_CHECK(value >= 0 && (!pad || e[i + k] == '='), Escaped(e));
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    decoded += static_cast<char>(group >> 16);
    decoded += static_cast<char>(group >> 8 & 0xFF);
    decoded += static_cast<char>(group & 0xFF);
  }
  decoded.resize(decoded.size() - (e.empty() ? 0 : padding));
  FUZZ_CHECK(decoded == bytes, Escaped(bytes) + " gives " + Escaped(e));
}

}  // namespace

KELVARO_FUZZ_TARGET(header_helpers, nullptr) {
  CheckBase64(std::string_view(reinterpret_cast<const char*>(data), size));
  Reader in(data, size);
  const bool fold = (in.Byte() & 4) != 0;
  const std::int32_t start = in.Int();
  const Text headers(in.Field());
  const Text separator(in.Field());
  const Text closing(in.Field());

  CheckNormalizeHeaderNames(headers);
  CheckTextBefore(headers, separator, start, fold);
  CheckTextBetween(headers, separator, closing, start, fold);
}

}  // namespace kelvaro::fuzz
