#include "platform/codepage/utf.h"

#include <algorithm>

namespace kelvaro::platform {

std::string Utf16ToUtf8(std::u16string_view utf16) {
  // Plain ASCII (header names and values, URLs, forms) is copied without the decoder.
  if (utf::IsAscii(utf16)) {
    return utf::AsciiIn<char>(utf16);
  }
  std::string out;
  out.reserve(utf16.size());
  utf::DecodeUtf16(utf16, utf::kReplacement, [&](char32_t c) { utf::AppendUtf8(out, c); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  if (utf::IsAscii(utf8)) {
    return utf::AsciiIn<char16_t>(utf8);
  }
  std::u16string out;
  out.reserve(utf8.size());
  utf::DecodeUtf8(utf8, utf::kReplacement, [&](char32_t c) { utf::AppendUtf16(out, c); });
  return out;
}

}  // namespace kelvaro::platform
