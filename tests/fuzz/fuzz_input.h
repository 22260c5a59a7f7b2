// Reading a fuzz input as a few option bytes followed by zero-separated fields. Zero bytes never
// occur inside a Text, so they make natural field ends, and seed files stay readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kelvaro::fuzz {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 once the input is used up.
  std::uint8_t Byte() {
    if (rest_.empty()) {
      return 0;
    }
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }

  // A position, count or limit from one byte: mostly small values around the length of short
  // texts (-64 to 175), the top sixteen byte values giving the ends of the 32-bit range and their
  // neighbours.
  std::int32_t Int() {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    static constexpr std::int32_t kEdges[16] = {
        kMin,     kMin + 1, kMax,   kMax - 1, -1000000, 1000000, -65536, 65536,
        kMin / 2, kMax / 2, -32768, 32767,    255,      256,     -129,   128,
    };
    const std::uint8_t byte = Byte();
    if (byte >= 0xF0) {
      return kEdges[byte - 0xF0];
    }
    return static_cast<std::int32_t>(byte) - 64;
  }

  // The bytes up to the next zero byte (which is consumed) or to the end.
  std::string Field() {
    const std::size_t end = rest_.find('\0');
    std::string field(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return field;
  }

  // Everything not read yet.
  std::string_view Rest() {
    const std::string_view rest = rest_;
    rest_ = {};
    return rest;
  }

 private:
  std::string_view rest_;
};

// Bytes as a quoted C string, for check messages.
inline std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out + "\"";
}

}  // namespace kelvaro::fuzz
