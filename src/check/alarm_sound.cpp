#include "check/alarm_sound.h"

#include <cstddef>

// Made by scripts/make-alarm-sound.sh and embedded at build time from src/check/alarm_sound.wav.
namespace kelvaro::embedded {
extern const unsigned char alarm_sound[];
extern const std::size_t alarm_sound_size;
}  // namespace kelvaro::embedded

namespace kelvaro {

std::span<const unsigned char> AlarmSound() {
  return {embedded::alarm_sound, embedded::alarm_sound_size};
}

}  // namespace kelvaro
