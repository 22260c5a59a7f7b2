// Code page 936 (GBK) to and from UTF-16 and UTF-8, on iconv.
//
// These never fail, stop early or read past the end: a character that GBK cannot hold becomes
// "?", and an invalid byte sequence becomes U+FFFD (towards Unicode) before conversion goes on.
// Lone UTF-16 surrogates and invalid UTF-8 count as invalid sequences.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::platform {

std::u16string Cp936ToUtf16(std::string_view gbk);
std::string Utf16ToCp936(std::u16string_view utf16);
std::string Cp936ToUtf8(std::string_view gbk);
std::string Utf8ToCp936(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::u16string Utf8ToUtf16(std::string_view utf8);

}  // namespace kelvaro::platform
