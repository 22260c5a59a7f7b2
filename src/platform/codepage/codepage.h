// Code page 936 (GBK) to and from UTF-16 and UTF-8, on iconv.
//
// These never fail, stop early or read past the end: a character that GBK cannot hold becomes
// "?", and an invalid byte sequence becomes U+FFFD (towards Unicode) before conversion goes on.
// Lone UTF-16 surrogates and invalid UTF-8 count as invalid sequences.
//
// In detail: towards code page 936 an invalid sequence becomes "?" like an unmappable character,
// and a character outside the BMP is one "?". From code page 936, a lead and a trail byte that the
// table does not hold are one U+FFFD; any other bad byte (0xFF, a lead byte before a byte that
// cannot follow it, a lead byte at the very end) is a U+FFFD of its own, so the byte after it is
// still read. Invalid UTF-8 gives one U+FFFD (or "?") for each longest broken start of a
// sequence. Every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/codepage/utf.h"  // UTF-8 and UTF-16 between themselves

namespace kelvaro::platform {

std::u16string Cp936ToUtf16(std::string_view gbk);
std::string Utf16ToCp936(std::u16string_view utf16);
std::string Cp936ToUtf8(std::string_view gbk);
std::string Utf8ToCp936(std::string_view utf8);

// How the converters above read `gbk` at `at` (which must be inside it): 2 for a lead byte
// (0x81..0xFE) followed by a byte that may trail it (0x40..0x7E, 0x80..0xFE), 1 for any other
// byte. Code that escapes text for a script literal walks it this way: a lead byte with no trail
// after it is a character of its own, and the byte after it (an apostrophe, say) is read alone.
std::size_t Cp936CharLength(std::string_view gbk, std::size_t at);
bool IsCp936LeadByte(unsigned char byte);

}  // namespace kelvaro::platform
