// Locale ids of the automation layer: the one locale the program runs in, which every Invoke
// passes on.
#pragma once

#include <cstdint>

namespace kelvaro::platform {

// Chinese (PRC): the locale whose ANSI code page is 936, the one every Text is in.
inline constexpr std::int32_t kLocaleChinesePrc = 0x0804;
// Always kLocaleChinesePrc.
inline std::int32_t GetUserDefaultLCID() {
  return kLocaleChinesePrc;
}

}  // namespace kelvaro::platform
