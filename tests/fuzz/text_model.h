// The character rule of the text operations, written out plainly, for the fuzz targets' checks.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelvaro::fuzz {

// Length of the character at byte i (0-based): a byte of 0x80 or above takes the next one along,
// unless it is the last byte.
inline std::size_t CharacterLength(std::string_view s, std::size_t i) {
  return (static_cast<unsigned char>(s[i]) >= 0x80 && i + 1 < s.size()) ? 2 : 1;
}

// Which bytes begin a character when the walk starts at byte `from`; bytes before it never do.
inline std::vector<bool> CharacterStarts(std::string_view s, std::size_t from) {
  std::vector<bool> starts(s.size(), false);
  for (std::size_t p = from; p < s.size(); p += CharacterLength(s, p)) {
    starts[p] = true;
  }
  return starts;
}

inline char FoldLetter(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether sought lies at byte p of s, which the caller has made sure holds enough bytes. The
// characters of s are walked from p; folding takes ASCII capitals as small letters in one-byte
// characters only, both bytes of a two-byte character being matched exactly.
inline bool MatchesAt(std::string_view s, std::size_t p, std::string_view sought, bool fold) {
  for (std::size_t k = 0; k < sought.size();) {
    const std::size_t length = CharacterLength(s, p + k);
    for (std::size_t j = 0; j < length && k + j < sought.size(); ++j) {
      const char a = s[p + k + j];
      const char b = sought[k + j];
      if (fold && length == 1 ? FoldLetter(a) != FoldLetter(b) : a != b) {
        return false;
      }
    }
    k += length;
  }
  return true;
}

}  // namespace kelvaro::fuzz
