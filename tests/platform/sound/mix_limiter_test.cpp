// The limiter of the wave output's mix, fed as the mixer feeds it: every playback's samples
// through its channel's effect, then the sum into the device's stream, one callback at a time.
#include "platform/sound/mix_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

namespace kelvaro::platform {
namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kBufferFrames = 1024;
constexpr int kMixerChannels = 16;
constexpr int kCeiling = LimitedMix::kCeiling;

std::size_t Frames(double seconds) {
  return static_cast<std::size_t>(std::lround(seconds * kRate));
}

// A playback's level at a frame (both stereo channels alike).
using Signal = std::function<int(std::size_t frame)>;

Signal Tone(int amplitude, double hertz) {
  return [=](std::size_t frame) {
    return static_cast<int>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hertz * frame / kRate)));
  };
}

Signal Level(int level) {
  return [=](std::size_t) { return level; };
}

// `level` from frame `from` to frame `to` (exclusive), silence elsewhere.
Signal Between(std::size_t from, std::size_t to, int level) {
  return [=](std::size_t frame) { return frame >= from && frame < to ? level : 0; };
}

struct Mixed {
  std::vector<int> sum;              // the exact sum of the playbacks, left channel
  std::vector<std::int16_t> out;     // what the device got, left channel
  bool silencedEveryChannel = true;  // each channel's own stream was left silent
  bool channelsAlike = true;         // right channel equal to the left one
};

// Runs `playbacks` for `frames` frames through one mix, a callback of kBufferFrames at a time.
Mixed Mix(const std::vector<Signal>& playbacks, std::size_t frames) {
  LimitedMix mix;
  mix.Prepare(kRate, kChannels, kBufferFrames, kMixerChannels);
  Mixed mixed;
  for (std::size_t start = 0; start < frames; start += kBufferFrames) {
    const std::size_t count = std::min<std::size_t>(kBufferFrames, frames - start);
    const int bytes = static_cast<int>(count * kChannels * sizeof(std::int16_t));
    std::vector<int> sum(count, 0);
    for (std::size_t p = 0; p < playbacks.size(); ++p) {
      std::vector<std::int16_t> piece(count * kChannels);
      for (std::size_t f = 0; f < count; ++f) {
        const auto sample = static_cast<std::int16_t>(playbacks[p](start + f));
        piece[f * kChannels] = piece[f * kChannels + 1] = sample;
        sum[f] += sample;
      }
      LimitedMix::Collect(static_cast<int>(p), piece.data(), bytes, &mix);
      mixed.silencedEveryChannel &=
          std::all_of(piece.begin(), piece.end(), [](std::int16_t s) { return s == 0; });
    }
    std::vector<std::int16_t> stream(count * kChannels, 0);  // the mixer's silence
    LimitedMix::Write(&mix, reinterpret_cast<std::uint8_t*>(stream.data()), bytes);
    for (std::size_t f = 0; f < count; ++f) {
      mixed.sum.push_back(sum[f]);
      mixed.out.push_back(stream[f * kChannels]);
      mixed.channelsAlike &= stream[f * kChannels] == stream[f * kChannels + 1];
    }
  }
  return mixed;
}

// The gain the limiter applied at `frame`, read where the sum is loud enough to show it.
double GainAt(const Mixed& mixed, std::size_t frame) {
  return static_cast<double>(mixed.out[frame]) / mixed.sum[frame];
}

TEST(LimitedMix, WhatStaysUnderTheCeilingPassesBitForBit) {
  struct Row {
    const char* name;
    std::vector<Signal> playbacks;
  };
  const Row rows[] = {
      {.name = "one alarm alone at 90 % of full scale", .playbacks = {Tone(29490, 440)}},
      {.name = "two tones whose sum peaks under the ceiling",
       .playbacks = {Tone(15000, 523.25), Tone(15000, 659.25)}},
      {.name = "a sum exactly at the ceiling", .playbacks = {Level(15892), Level(15892)}},
      {.name = "a sum exactly at the negative ceiling",
       .playbacks = {Level(-15892), Level(-15892)}},
      {.name = "opposite full-scale playbacks that cancel",
       .playbacks = {Level(32767), Level(-32767)}},
      {.name = "a sum that passes beyond 16 bits on its way",
       .playbacks = {Level(20000), Level(20000), Level(-30000)}},
      {.name = "silence", .playbacks = {Level(0), Level(0)}},
      {.name = "no playback at all", .playbacks = {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Mixed mixed = Mix(row.playbacks, Frames(0.5));
    EXPECT_TRUE(mixed.silencedEveryChannel);
    EXPECT_TRUE(mixed.channelsAlike);
    for (std::size_t f = 0; f < mixed.out.size(); ++f) {
      ASSERT_EQ(mixed.out[f], mixed.sum[f]) << "frame " << f;
    }
  }
}

// Above the ceiling the limiter scales the sum rather than clipping it: the output keeps the
// sum's sign, is never louder than it, never beyond the ceiling, and its gain moves smoothly (no
// faster than from 1 to 0 over 2 ms), so a peak never turns into a flat top.
TEST(LimitedMix, PeaksAboveTheCeilingAreScaledUnderItWithoutClipping) {
  struct Row {
    const char* name;
    std::vector<Signal> playbacks;
  };
  const Row rows[] = {
      {.name = "two full tones", .playbacks = {Tone(30000, 440), Tone(30000, 554.37)}},
      {.name = "two full-scale levels", .playbacks = {Level(32767), Level(32767)}},
      {.name = "ten alarms",
       .playbacks = {Tone(29000, 440), Tone(29000, 466), Tone(29000, 494), Tone(29000, 523),
                     Tone(29000, 554), Tone(29000, 587), Tone(29000, 622), Tone(29000, 659),
                     Tone(29000, 698), Tone(29000, 740)}},
      {.name = "a loud burst within a quiet tone",
       .playbacks = {Tone(20000, 300), Between(Frames(0.1), Frames(0.2), 25000)}},
  };
  const double fastestStep = 1.0 / (0.002 * kRate);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Mixed mixed = Mix(row.playbacks, Frames(0.5));
    EXPECT_TRUE(mixed.channelsAlike);
    int loudest = 0;
    std::optional<std::size_t> last;
    for (std::size_t f = 0; f < mixed.out.size(); ++f) {
      const int out = mixed.out[f];
      const int sum = mixed.sum[f];
      ASSERT_LE(std::abs(out), kCeiling) << "frame " << f;
      ASSERT_LE(std::abs(out), std::abs(sum)) << "frame " << f;
      ASSERT_TRUE(out == 0 || (out > 0) == (sum > 0)) << "frame " << f;
      loudest = std::max(loudest, std::abs(out));
      if (std::abs(sum) > 4000) {
        if (last) {
          // The gain between two frames moves no faster than the fastest fall, give or take the
          // rounding of the samples.
          const double step = std::abs(GainAt(mixed, f) - GainAt(mixed, *last));
          ASSERT_LE(step, fastestStep * static_cast<double>(f - *last) + 1.0 / 4000)
              << "frame " << f;
        }
        last = f;
      }
    }
    EXPECT_GE(loudest, kCeiling - 1) << "the peaks are brought to the ceiling, not below it";
  }
}

// The gain starts to fall at most 2 ms before a peak, reaches the peak's own level at it, and
// passes everything before that fall untouched.
TEST(LimitedMix, TheGainFallsOnlyJustBeforeAPeak) {
  const std::size_t peak = 3 * kBufferFrames + kBufferFrames / 2;  // inside one callback
  const Mixed mixed = Mix({Level(10000), Between(peak, peak + 1, 30000)}, Frames(0.2));
  EXPECT_EQ(mixed.out[peak], kCeiling);
  EXPECT_LT(mixed.out[peak - 1], 10000) << "the gain falls ahead of the peak";
  const std::size_t twoMilliseconds = Frames(0.002);
  for (std::size_t f = 0; f + twoMilliseconds < peak; ++f) {
    ASSERT_EQ(mixed.out[f], 10000) << "frame " << f;
  }
}

// After a peak the gain recovers with a time constant of 150 ms and is exactly 1 again within a
// few time constants (about two seconds), after which the sum passes bit for bit again.
TEST(LimitedMix, TheGainRecoversInAbout150MsAndThenPassesExactly) {
  const std::size_t burstEnd = Frames(0.1);
  const Mixed mixed = Mix({Level(10000), Between(0, burstEnd, 30000)}, burstEnd + Frames(3.0));
  const double low = GainAt(mixed, burstEnd - 1);
  ASSERT_NEAR(low, static_cast<double>(kCeiling) / 40000, 0.001);
  struct Row {
    const char* name;
    double after;  // seconds after the burst
    double gain;
  };
  const Row rows[] = {
      {.name = "50 ms", .after = 0.050, .gain = 1 - (1 - low) * std::exp(-0.050 / 0.150)},
      {.name = "one time constant", .after = 0.150, .gain = 1 - (1 - low) * std::exp(-1.0)},
      {.name = "three time constants", .after = 0.450, .gain = 1 - (1 - low) * std::exp(-3.0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(GainAt(mixed, burstEnd + Frames(row.after)), row.gain, 0.002);
  }
  for (std::size_t f = burstEnd + Frames(2.5); f < mixed.out.size(); ++f) {
    ASSERT_EQ(mixed.out[f], 10000) << "frame " << f;
  }
}

// Silence stays silence whatever the gain, also while it recovers from a loud passage.
TEST(LimitedMix, SilenceStaysSilenceAfterALoudPassage) {
  const std::size_t burstEnd = Frames(0.1);
  const Mixed mixed =
      Mix({Between(0, burstEnd, 32767), Between(0, burstEnd, 32767)}, burstEnd + Frames(0.5));
  for (std::size_t f = burstEnd; f < mixed.out.size(); ++f) {
    ASSERT_EQ(mixed.out[f], 0) << "frame " << f;
  }
}

}  // namespace
}  // namespace kelvaro::platform
