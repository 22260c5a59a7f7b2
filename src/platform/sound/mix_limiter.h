// LimitedMix: the wave output's mix of its playbacks, summed in 32 bits and kept within full scale
// by a limiter. Internal to the sound library; it knows nothing of SDL but the shapes of the
// mixer's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaro::platform {

// The mix of the playbacks, kept within full scale. SDL_mixer adds the channels up in 16 bits
// and clips the sum, so ten overlapping alarms would come out as a square wave. Instead every
// channel hands its samples to this mix (an effect on the channel, which then gives the mixer
// silence), and after the channels the mix is summed here in 32 bits and written to the stream
// through a limiter: a gain that never lets a sample beyond kCeiling, falls smoothly to its level
// just before a peak and recovers slowly after it. Where the sum stays within kCeiling (one alarm
// alone peaks at about 90 % of full scale) the gain is exactly 1 and every sample passes as it was.
//
// The sum leaves out the mixer's volumes: every channel plays at full volume, which nothing here
// changes. Runs on SDL's audio thread, inside the mixer's callback, except for Prepare, which runs
// before the callbacks are installed.
class LimitedMix {
 public:
  // 97 % of full scale: loud, with room for the rounding of the gain.
  static constexpr int kCeiling = 31784;

  // For a device of `samplesPerSecond` and `channels` interleaved channels of signed 16-bit
  // samples, fed `bufferFrames` frames a callback, whose mixer has at most `mixerChannels`
  // channels (a channel beyond them is left out of the sum).
  void Prepare(int samplesPerSecond, int channels, int bufferFrames, int mixerChannels);

  // A channel's effect: its next samples go into the sum, and the mixer gets silence.
  static void Collect(int channel, void* stream, int length, void* self);

  // After the channels: the limited sum into the stream (which holds the mixer's silence).
  static void Write(void* self, std::uint8_t* stream, int length);

 private:
  void Add(int channel, const std::int16_t* samples, int count);
  void Out(std::int16_t* stream, int count);

  int frameChannels_ = 2;
  double attackStep_ = 0;
  double releaseFactor_ = 0;
  double gain_ = 1.0;
  std::vector<int> sum_;
  std::vector<double> gains_;
  std::vector<std::size_t> offsets_;
  std::size_t used_ = 0;
};

}  // namespace kelvaro::platform
