// UTF-8 and UTF-16, written out by hand: the conversions between them, and the pieces the code
// page converters read and write Unicode with.
//
// These never fail, stop early or read past the end: invalid UTF-8 gives one U+FFFD for each
// longest broken start of a sequence, and a lone UTF-16 surrogate is one U+FFFD. Every function
// may be called from several threads at once. Included by codepage.h, which callers include.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro::platform {

std::string Utf16ToUtf8(std::u16string_view utf16);
std::u16string Utf8ToUtf16(std::string_view utf8);

// Kept inline: the converters run on every check, character by character.
namespace utf {

constexpr char32_t kReplacement = 0xFFFD;

inline void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Calls emit(code point) for each character, and emit(invalid) once for each invalid sequence.
// An invalid sequence is the longest start of a well-formed one (at least one byte), so that a
// broken character never swallows the bytes after it.
template <class Emit>
void DecodeUtf8(std::string_view s, char32_t invalid, Emit emit) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      emit(b0);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) {
        low = 0xA0;  // no overlong forms
      } else if (b0 == 0xED) {
        high = 0x9F;  // no surrogates
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) {
        low = 0x90;
      } else if (b0 == 0xF4) {
        high = 0x8F;  // nothing above U+10FFFF
      }
    } else {
      emit(invalid);
      ++i;
      continue;
    }
    char32_t c = b0 & (0xFF >> (length + 1));
    std::size_t k = 1;
    for (; k < length && i + k < s.size(); ++k) {
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (k == length) {
      emit(c);
    } else {
      emit(invalid);
    }
    i += k;
  }
}

template <class Emit>
void DecodeUtf16(std::u16string_view s, char32_t invalid, Emit emit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u < 0xD800 || u > 0xDFFF) {
      emit(u);
    } else if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      emit(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      emit(invalid);  // a lone surrogate
    }
  }
}

inline bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline bool IsAscii(std::u16string_view s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

// Text already known to be plain ASCII, in code units of the other width. One allocation: a
// string's assign from iterators of another unit type builds a temporary string first.
template <typename To, typename From>
std::basic_string<To> AsciiIn(std::basic_string_view<From> ascii) {
  std::basic_string<To> out(ascii.size(), To{});
  std::transform(ascii.begin(), ascii.end(), out.begin(),
                 [](From c) { return static_cast<To>(c); });
  return out;
}

}  // namespace utf
}  // namespace kelvaro::platform
