#include "platform/codepage/utf.h"

#include <algorithm>

namespace kelvaro::platform {

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // Plain ASCII (header names and values, URLs, forms) is copied without the decoder.
  if (std::all_of(utf16.begin(), utf16.end(), [](char16_t c) { return c < 0x80; })) {
    out.assign(utf16.begin(), utf16.end());
    return out;
  }
  out.reserve(utf16.size());
  utf::DecodeUtf16(utf16, utf::kReplacement, [&](char32_t c) { utf::AppendUtf8(out, c); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  if (std::all_of(utf8.begin(), utf8.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(utf8.begin(), utf8.end());
    return out;
  }
  out.reserve(utf8.size());
  utf::DecodeUtf8(utf8, utf::kReplacement, [&](char32_t c) { utf::AppendUtf16(out, c); });
  return out;
}

}  // namespace kelvaro::platform
