// Bytes and UTF-16 code units in hexadecimal, so that a failing conversion shows what it made.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kelvaro::platform {

inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buffer[4];
  for (const char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(c));
    out += buffer;
  }
  return out;
}

inline std::string Hex(std::u16string_view units) {
  std::string out;
  char buffer[8];
  for (const char16_t c : units) {
    std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

}  // namespace kelvaro::platform
