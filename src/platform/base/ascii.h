// ASCII case folding for byte and UTF-16 text: only 'A'..'Z' and 'a'..'z' change, every other
// unit (a GBK trail byte, a non-ASCII letter) stays as it is. Names, program identifiers, header
// names and keywords all compare this way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro::platform {

template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

namespace ascii_detail {
template <typename Char>
constexpr bool EqualsIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

template <typename Char>
std::basic_string<Char> Lowered(std::basic_string_view<Char> s) {
  std::basic_string<Char> out(s);
  for (Char& c : out) {
    c = AsciiLower(c);
  }
  return out;
}
}  // namespace ascii_detail

// Whether a and b are the same text once ASCII letters are folded to one case. The overloads take
// string views, so literals and strings of either width convert without naming a type.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return ascii_detail::EqualsIgnoringCase(a, b);
}
constexpr bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return ascii_detail::EqualsIgnoringCase(a, b);
}

// s with its ASCII capitals lowered: a key under which differently cased names meet.
inline std::string AsciiLowered(std::string_view s) {
  return ascii_detail::Lowered(s);
}
inline std::u16string AsciiLowered(std::u16string_view s) {
  return ascii_detail::Lowered(s);
}

}  // namespace kelvaro::platform
