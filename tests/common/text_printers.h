// GoogleTest printers for Text, Bytes and TextArray: bytes outside printable ASCII are shown as
// \xNN so that failures with two-byte characters, CR LF or zero bytes stay readable.
#pragma once

#include <cstdio>
#include <ostream>
#include <string_view>

#include "support/text.h"

namespace kelvaro {

inline void PrintEscapedBytes(std::string_view bytes, std::ostream* os) {
  *os << '\'';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '\'') {
      *os << c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      *os << escaped;
    }
  }
  *os << '\'';
}

inline void PrintTo(const Text& text, std::ostream* os) {
  PrintEscapedBytes(text.view(), os);
}

inline void PrintTo(const Bytes& bytes, std::ostream* os) {
  *os << "Bytes";
  PrintEscapedBytes(bytes.view(), os);
}

inline void PrintTo(const TextArray& array, std::ostream* os) {
  *os << '{';
  for (std::int32_t i = 1; i <= Count(array); ++i) {
    if (i > 1) {
      *os << ", ";
    }
    PrintTo(Item(array, i), os);
  }
  *os << '}';
}

}  // namespace kelvaro
