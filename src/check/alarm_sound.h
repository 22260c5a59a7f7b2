// The alarm the program plays when the watched product is in stock.
#pragma once

#include <span>

namespace kelvaro {

// The whole WAV image of the alarm (Microsoft ADPCM, one channel, 22050 samples per second,
// about five seconds of a two-tone chime), compiled into the program. The bytes live as long
// as the program does, as the wave output requires of what it plays.
std::span<const unsigned char> AlarmSound();

}  // namespace kelvaro
