#include "platform/sound/mix_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvaro::platform {

void LimitedMix::Prepare(int samplesPerSecond, int channels, int bufferFrames, int mixerChannels) {
  frameChannels_ = std::max(channels, 1);
  const double rate = std::max(samplesPerSecond, 1);
  // The gain reaches a peak's level over 2 ms before it and recovers with a time constant of
  // 150 ms after it: short enough to follow the chimes' strokes, slow enough not to be heard
  // as distortion.
  attackStep_ = 1.0 / (0.002 * rate);
  releaseFactor_ = 1.0 - std::exp(-1.0 / (0.150 * rate));
  gain_ = 1.0;
  sum_.assign(static_cast<std::size_t>(bufferFrames * frameChannels_ * 4), 0);
  offsets_.assign(static_cast<std::size_t>(std::max(mixerChannels, 0)), 0);
}

void LimitedMix::Collect(int channel, void* stream, int length, void* self) {
  static_cast<LimitedMix*>(self)->Add(channel, static_cast<std::int16_t*>(stream),
                                      length / static_cast<int>(sizeof(std::int16_t)));
  std::memset(stream, 0, static_cast<std::size_t>(length));
}

void LimitedMix::Write(void* self, std::uint8_t* stream, int length) {
  static_cast<LimitedMix*>(self)->Out(reinterpret_cast<std::int16_t*>(stream),
                                      length / static_cast<int>(sizeof(std::int16_t)));
}

void LimitedMix::Add(int channel, const std::int16_t* samples, int count) {
  if (channel < 0 || channel >= static_cast<int>(offsets_.size())) {
    return;
  }
  // A channel is handed its part of one callback's stream piece by piece, in order.
  const std::size_t at = offsets_[static_cast<std::size_t>(channel)];
  const std::size_t end = at + static_cast<std::size_t>(count);
  if (end > sum_.size()) {
    sum_.resize(end, 0);
  }
  for (int i = 0; i < count; ++i) {
    sum_[at + static_cast<std::size_t>(i)] += samples[i];
  }
  offsets_[static_cast<std::size_t>(channel)] = end;
  used_ = std::max(used_, end);
}

void LimitedMix::Out(std::int16_t* stream, int count) {
  const auto samples = std::min(static_cast<std::size_t>(count), used_);
  const std::size_t frames = samples / static_cast<std::size_t>(frameChannels_);
  gains_.resize(frames);
  // The highest gain each frame allows, then, backwards, the fall towards each peak.
  double next = 1.0;
  for (std::size_t f = frames; f-- > 0;) {
    int peak = 0;
    for (int c = 0; c < frameChannels_; ++c) {
      peak = std::max(peak, std::abs(sum_[f * frameChannels_ + c]));
    }
    const double allowed = peak > kCeiling ? static_cast<double>(kCeiling) / peak : 1.0;
    next = std::min(allowed, next + attackStep_);
    gains_[f] = next;
  }
  // Forwards, the slow recovery from the gain the last callback ended with.
  for (std::size_t f = 0; f < frames; ++f) {
    double gain = gain_ + (1.0 - gain_) * releaseFactor_;
    if (gain > 1.0 - 1e-6) {
      gain = 1.0;
    }
    gain_ = std::min(gains_[f], gain);
    for (int c = 0; c < frameChannels_; ++c) {
      const std::size_t i = f * frameChannels_ + c;
      const int sample = gain_ == 1.0 ? sum_[i] : static_cast<int>(std::lround(sum_[i] * gain_));
      stream[i] = static_cast<std::int16_t>(std::clamp(sample, -kCeiling, kCeiling));
      sum_[i] = 0;
    }
  }
  // Nothing sounded in the rest of the stream (channels that ended early): the gain recovers
  // over it as over silence.
  for (std::size_t f = frames; f < static_cast<std::size_t>(count) / frameChannels_; ++f) {
    gain_ = std::min(1.0, gain_ + (1.0 - gain_) * releaseFactor_);
    if (gain_ > 1.0 - 1e-6) {
      gain_ = 1.0;
    }
  }
  std::fill(sum_.begin() + static_cast<std::ptrdiff_t>(samples),
            sum_.begin() + static_cast<std::ptrdiff_t>(used_), 0);
  std::fill(offsets_.begin(), offsets_.end(), 0);
  used_ = 0;
}

}  // namespace kelvaro::platform
