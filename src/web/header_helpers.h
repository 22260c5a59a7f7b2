// Small text routines with which web requests build and read HTTP header text. None keeps state
// and none changes its arguments.
#pragma once

#include <cstdint>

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
