/*
 * Escapes a Text for a script string literal by walking it one code page 936 character at a time;
 * ScriptStringLiteral adds the apostrophes.
 */
#include "support/script_literal.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/codepage/codepage.h"

namespace kelvaro {

Text ScriptStringBody(const Text& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view bytes = value.view();
  std::string out;
  // Only an estimate: 80 bytes reserve 98, and heavier escaping makes the string grow.
  out.reserve(bytes.size() + bytes.size() / 8 + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = platform::Cp936CharLength(bytes, at);
    const char c = bytes[at];
    const auto byte = static_cast<unsigned char>(c);
    // A trail byte may be 0x5C, the code of a backslash, so the pair is copied whole before the
    // escape tests.
    if (length == 2) {
      out.append(bytes.substr(at, 2));
    } else if (platform::IsCp936LeadByte(byte)) {
      out += "\\uFFFD";
    } else if (c == '\\' || c == '\'' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      // High digit first: byte 0x1F becomes \x1F.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
    at += length;
  }
  return Text(std::move(out));
}

Text ScriptStringLiteral(const Text& value) {
  return ConcatText({"'", ScriptStringBody(value), "'"});
}

}  // namespace kelvaro
