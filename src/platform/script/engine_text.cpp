/*
 * Converts strings between UTF-16 and the engine's byte form by shifting bits, with no state kept
 * between calls. Both directions first test for pure ASCII, which is copied element by element.
 * Other text goes through a loop that picks the sequence length from the unit's value or the lead
 * byte's high bits.
 */
#include "platform/script/engine_text.h"

#include <algorithm>
#include <cstdint>

namespace kelvaro::platform::script {
namespace {

bool IsAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; });
}

}  // namespace

std::string ToEngineText(std::u16string_view text) {
  std::string out;
  if (IsAscii(text)) {
    out.assign(text.begin(), text.end());
    return out;
  }
  out.reserve(text.size());
  for (char16_t unit : text) {
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      // Surrogates take this branch too: D83D DE00 becomes ED A0 BD ED B8 80, six bytes.
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

std::u16string FromEngineText(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::u16string out;
  if (std::all_of(p, p + size, [](unsigned char byte) { return byte < 0x80; })) {
    out.assign(p, p + size);
    return out;
  }
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(size);
  std::size_t i = 0;
  auto follows = [&](std::size_t count) {
    // Must precede the reads below: with two bytes left, follows(2) fails here instead of reading
    // past the end.
    if (size - i <= count) {
      return false;
    }
    for (std::size_t k = 1; k <= count; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
    }
    return true;
  };
  while (i < size) {
    const unsigned lead = p[i];
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && follows(1)) {
      out += static_cast<char16_t>(((lead & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else if ((lead & 0xF0) == 0xE0 && follows(2)) {
      out += static_cast<char16_t>(((lead & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                   (p[i + 2] & 0x3F));
      i += 3;
    } else if ((lead & 0xF8) == 0xF0 && follows(3)) {
      const std::uint32_t code = ((lead & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                                 ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      if (code >= 0x10000 && code <= 0x10FFFF) {
        // F0 9F 98 80 decodes to 0x1F600; less 0x10000 that is 0xF600, giving D83D and DE00.
        out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        out += u'\uFFFD';
      }
      i += 4;
    } else {
      // Advancing a single byte lets decoding resume at the next valid lead; a final E4 BD gives
      // two U+FFFD.
      out += u'\uFFFD';
      i += 1;
    }
  }
  return out;
}

}  // namespace kelvaro::platform::script
