// Small text routines with which web requests build and read HTTP header text. None keeps state
// and none changes its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace kelvaro {

// Rewrites a block of "\r\n"-separated header lines so that each name is capitalised part by part
// ("content-type" -> "Content-Type"). Lines without a colon are dropped; everything from a line's
// first colon on is kept byte for byte. No trailing "\r\n".
Text NormalizeHeaderNames(const Text& headers);

// The first byte upper-cased when it is an ASCII small letter, the rest unchanged.
Text CapitalizeFirst(const Text& text);

// The trimmed text before / after the first ":" of a header line; empty when there is none.
Text HeaderName(const Text& line);
Text HeaderValue(const Text& line);
// The same, on a line's bytes where they lie: parts of `line`.
std::string_view HeaderNameIn(std::string_view line);
std::string_view HeaderValueIn(std::string_view line);

// Calls `take` with each line of a "\r\n"-separated block, in order, as SplitText gives them:
// empty lines in the middle included, an empty last line left out, line breaks looked for only
// at character starts (a break inside a two-byte character is none). The lines are parts of
// `block`.
template <typename Take>
void ForEachHeaderLine(std::string_view block, Take&& take) {
  std::size_t lineStart = 0;
  std::size_t p = 0;
  while (p < block.size()) {
    if (block[p] == '\r' && p + 1 < block.size() && block[p + 1] == '\n') {
      take(block.substr(lineStart, p - lineStart));
      p += 2;
      lineStart = p;
    } else {
      p += CharLengthAt(block, p);
    }
  }
  if (lineStart < block.size()) {
    take(block.substr(lineStart));
  }
}

// The bytes in front of separator. A start of 0 or more searches forward from start (0 counts as
// 1); a negative start -n finds the last separator that ends before byte TextLength - n, where
// -1 counts as 0. Empty when the separator is not found.
Text TextBefore(const Text& text, const Text& separator, std::int32_t start = 0,
                bool ignoreCase = false);

// The bytes strictly between the first startMarker at or after start and the first endMarker
// after it; empty when either is missing. In both markers the marker text "#引号" (written in the
// program's code page) stands for a double quote.
Text TextBetween(const Text& text, const Text& startMarker, const Text& endMarker,
                 std::int32_t start = 0, bool ignoreCase = false);

// Standard Base64 with "=" padding and no line breaks; the empty Text for empty data.
Text Base64Encode(const Bytes& data);

}  // namespace kelvaro
