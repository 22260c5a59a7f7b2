// Wave output against SDL's disk audio driver: the driver writes what the device would have
// played into a file, in real time unless SDL_DISKAUDIODELAY says otherwise, so the tests read
// back real mixed samples.
#include "platform/sound/wave_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "check/alarm_sound.h"

namespace kelvaro::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 22050;

void PutU16(std::vector<unsigned char>& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value & 0xff));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
}

void PutU32(std::vector<unsigned char>& out, std::uint32_t value) {
  PutU16(out, value & 0xffff);
  PutU16(out, value >> 16);
}

void PutTag(std::vector<unsigned char>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<unsigned char>(tag[i]));
  }
}

// A mono 16-bit PCM WAV image at kRate holding `seconds` of the constant level `level`. A
// constant level makes mixing easy to see: two playbacks that overlap add up to twice the level.
std::vector<unsigned char> LevelWave(std::int16_t level, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::vector<unsigned char> wav;
  PutTag(wav, "RIFF");
  PutU32(wav, 36 + frames * 2);
  PutTag(wav, "WAVE");
  PutTag(wav, "fmt ");
  PutU32(wav, 16);
  PutU16(wav, 1);  // PCM
  PutU16(wav, 1);  // mono
  PutU32(wav, kRate);
  PutU32(wav, kRate * 2);
  PutU16(wav, 2);
  PutU16(wav, 16);
  PutTag(wav, "data");
  PutU32(wav, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    PutU16(wav, static_cast<std::uint16_t>(level));
  }
  return wav;
}

// The images outlive every test (the wave output keeps decoded images by address).
const std::vector<unsigned char>& Level8000() {
  static const auto* wav = new std::vector<unsigned char>(LevelWave(8000, 0.25));
  return *wav;
}
const std::vector<unsigned char>& Level1000() {
  static const auto* wav = new std::vector<unsigned char>(LevelWave(1000, 0.4));
  return *wav;
}
const std::vector<unsigned char>& Silence() {
  static const auto* wav = new std::vector<unsigned char>(LevelWave(0, 0.05));
  return *wav;
}

struct Recording {
  WaveOutputFormat format;
  std::vector<std::int16_t> samples;  // interleaved

  long long Frames() const { return static_cast<long long>(samples.size()) / format.channels; }
  int Peak() const {
    int peak = 0;
    for (std::int16_t s : samples) {
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
  }
  // Sum of |sample| over the whole recording, per channel: the amount of sound played.
  double Energy() const {
    double sum = 0;
    for (std::int16_t s : samples) {
      sum += std::abs(static_cast<int>(s));
    }
    return sum / format.channels;
  }
  // Frames between the first and the last one louder than `threshold`, in seconds.
  double SoundingSeconds(int threshold) const {
    long long first = -1;
    long long last = -1;
    for (long long frame = 0; frame < Frames(); ++frame) {
      if (std::abs(static_cast<int>(samples[frame * format.channels])) > threshold) {
        if (first < 0) {
          first = frame;
        }
        last = frame;
      }
    }
    return first < 0 ? 0.0 : static_cast<double>(last - first + 1) / format.samplesPerSecond;
  }
};

class WaveOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShutdownWaveOutput();
    static std::atomic<int> counter{0};
    file_ = std::filesystem::path(::testing::TempDir()) /
            ("kelvaro-wave-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");
  }

  void TearDown() override {
    SetWaveOutputObserver({});
    ShutdownWaveOutput();
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }

  // Waits until the device has written `seconds` of sound (the generous bound only proves that
  // nothing hangs), then closes it and reads back what it played.
  Recording RecordFor(double seconds) {
    const std::optional<WaveOutputFormat> format = OpenWaveOutputFormat();
    EXPECT_TRUE(format.has_value()) << "the device did not open";
    if (!format) {
      return {};
    }
    EXPECT_EQ(format->bitsPerSample, 16);
    EXPECT_TRUE(format->isSigned);
    EXPECT_FALSE(format->isFloat);
    EXPECT_FALSE(format->isBigEndian);
    const auto bytes =
        static_cast<std::uintmax_t>(seconds * format->samplesPerSecond) * format->channels * 2;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    while (std::filesystem::file_size(file_, error) < bytes || error) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the device wrote too little: " << std::filesystem::file_size(file_, error)
                      << " of " << bytes << " bytes";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ShutdownWaveOutput();
    Recording recording{*format, {}};
    std::ifstream in(file_, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    recording.samples.resize(raw.size() / 2);
    std::memcpy(recording.samples.data(), raw.data(), recording.samples.size() * 2);
    return recording;
  }

  std::filesystem::path file_;
};

TEST_F(WaveOutputTest, PlaysAnImageOnceIntoTheDevice) {
  PlayWaveFromMemory(Level8000());
  const Recording recording = RecordFor(0.6);
  EXPECT_GT(recording.Peak(), 7000);
  EXPECT_LT(recording.Peak(), 9500) << "one playback must not sound twice";
  EXPECT_NEAR(recording.SoundingSeconds(4000), 0.25, 0.03);
  EXPECT_NEAR(recording.Energy(), 8000 * 0.25 * recording.format.samplesPerSecond,
              8000 * 0.25 * recording.format.samplesPerSecond * 0.1);
}

TEST_F(WaveOutputTest, TwoPlaysInARowAreMixedAndNeitherIsCutOff) {
  PlayWaveFromMemory(Level8000());
  PlayWaveFromMemory(Level8000());
  const Recording recording = RecordFor(0.8);
  const double single = 8000 * 0.25 * recording.format.samplesPerSecond;
  // Overlapping, they add up; played whole, both contribute all their sound.
  EXPECT_GT(recording.Peak(), 14000);
  EXPECT_NEAR(recording.Energy(), 2 * single, 2 * single * 0.1);
}

TEST_F(WaveOutputTest, PlaysFromManyThreadsAtOnceBeyondTheInitialChannels) {
  constexpr int kThreads = 24;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      PlayWaveFromMemory(Level1000());
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Recording recording = RecordFor(1.2);
  const double single = 1000 * 0.4 * recording.format.samplesPerSecond;
  // More playbacks sounded together than the mixer had channels to begin with, and every one of
  // them played to its end.
  EXPECT_GT(recording.Peak(), 12 * 1000);
  EXPECT_NEAR(recording.Energy(), kThreads * single, kThreads * single * 0.1);
}

TEST_F(WaveOutputTest, BadImagesPlayNothing) {
  static const std::vector<unsigned char> garbage(200, 0x5a);
  static const std::vector<unsigned char> truncated(Level8000().begin(), Level8000().begin() + 30);
  static const std::vector<unsigned char> noData(Level8000().begin(), Level8000().begin() + 44);
  PlayWaveFromMemory({});
  PlayWaveFromMemory(garbage);
  PlayWaveFromMemory(truncated);
  PlayWaveFromMemory(noData);
  PlayWaveFromMemory(garbage);  // a known bad image again
  const Recording recording = RecordFor(0.2);
  EXPECT_EQ(recording.Peak(), 0);
}

TEST_F(WaveOutputTest, ObserverTakesThePlaysInsteadOfTheDevice) {
  std::vector<std::span<const unsigned char>> seen;
  SetWaveOutputObserver([&](std::span<const unsigned char> wav) { seen.push_back(wav); });
  PlayWaveFromMemory(Level8000());
  PlayWaveFromMemory(Level1000());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data(), Level8000().data());
  EXPECT_EQ(seen[0].size(), Level8000().size());
  EXPECT_EQ(seen[1].data(), Level1000().data());
  EXPECT_FALSE(OpenWaveOutputFormat().has_value()) << "the device was opened";

  SetWaveOutputObserver({});
  PlayWaveFromMemory(Level8000());
  EXPECT_EQ(seen.size(), 2u);
  const Recording recording = RecordFor(0.4);
  EXPECT_GT(recording.Peak(), 7000);
}

TEST_F(WaveOutputTest, ObserverCanBeSwappedWhilePlaysRun) {
  std::atomic<int> observed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> players;
  for (int i = 0; i < 4; ++i) {
    players.emplace_back([&] {
      while (!stop) {
        PlayWaveFromMemory(Silence());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    SetWaveOutputObserver([&](std::span<const unsigned char>) { ++observed; });
    SetWaveOutputObserver({});
  }
  stop = true;
  for (std::thread& player : players) {
    player.join();
  }
  // After the swaps under load the seam is in a clean state: a play set to be observed reaches
  // the observer exactly once, and once it is cleared plays go to the device again (opened
  // afresh, so that the recording starts with this play and not behind the players' backlog).
  ShutdownWaveOutput();
  std::atomic<int> afterwards{0};
  SetWaveOutputObserver([&](std::span<const unsigned char>) { ++afterwards; });
  PlayWaveFromMemory(Level8000());
  EXPECT_EQ(afterwards.load(), 1);
  SetWaveOutputObserver({});
  PlayWaveFromMemory(Level8000());
  EXPECT_EQ(afterwards.load(), 1);
  const Recording recording = RecordFor(0.4);
  EXPECT_GT(recording.Peak(), 7000);
}

TEST_F(WaveOutputTest, ShutdownWhilePlayingThenPlayingAgainReopens) {
  std::atomic<bool> stop{false};
  std::thread player([&] {
    while (!stop) {
      PlayWaveFromMemory(Silence());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    PlayWaveFromMemory(Level1000());
    ShutdownWaveOutput();
  }
  stop = true;
  player.join();
  ShutdownWaveOutput();

  PlayWaveFromMemory(Level8000());
  const Recording recording = RecordFor(0.4);
  EXPECT_GT(recording.Peak(), 7000);
}

// The alarm is Microsoft ADPCM: the device must decode it whole, about five seconds of sound.
TEST_F(WaveOutputTest, PlaysTheAlarmSoundWhole) {
  ShutdownWaveOutput();
  setenv("SDL_DISKAUDIODELAY", "2", 1);  // write faster than real time
  PlayWaveFromMemory(AlarmSound());
  const Recording recording = RecordFor(5.8);
  // Decoded elsewhere (sox), the image peaks at 29377 and its last stroke falls below 1000 at
  // 4.75 s; a decoder that stopped early or garbled the blocks would miss both.
  EXPECT_GT(recording.Peak(), 26000);
  EXPECT_LT(recording.Peak(), 32000);
  EXPECT_NEAR(recording.SoundingSeconds(1000), 4.75, 0.05);
}

// A 16-bit PCM image in the device's own format (so that loading it converts nothing) holding
// a loud two-tone chord, a different one on every channel, peaking near 30000.
std::vector<unsigned char> DeviceFormatChord(const WaveOutputFormat& format, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * format.samplesPerSecond);
  const auto channels = static_cast<unsigned>(format.channels);
  const auto rate = static_cast<std::uint32_t>(format.samplesPerSecond);
  std::vector<unsigned char> wav;
  PutTag(wav, "RIFF");
  PutU32(wav, 36 + frames * channels * 2);
  PutTag(wav, "WAVE");
  PutTag(wav, "fmt ");
  PutU32(wav, 16);
  PutU16(wav, 1);
  PutU16(wav, channels);
  PutU32(wav, rate);
  PutU32(wav, rate * channels * 2);
  PutU16(wav, channels * 2);
  PutU16(wav, 16);
  PutTag(wav, "data");
  PutU32(wav, frames * channels * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (unsigned c = 0; c < channels; ++c) {
      const double v = 18000 * std::sin(2 * M_PI * (440 + 110 * c) * t) +
                       12000 * std::sin(2 * M_PI * (660 + 55 * c) * t);
      PutU16(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v))));
    }
  }
  return wav;
}

// A play alone passes the mix untouched: the device gets exactly the image's samples.
TEST_F(WaveOutputTest, OnePlayAloneReachesTheDeviceSampleForSample) {
  PlayWaveFromMemory(Silence());
  const std::optional<WaveOutputFormat> format = OpenWaveOutputFormat();
  ASSERT_TRUE(format.has_value());
  static const auto* chord = new std::vector<unsigned char>(DeviceFormatChord(*format, 0.3));
  std::vector<std::int16_t> expected((chord->size() - 44) / 2);
  std::memcpy(expected.data(), chord->data() + 44, expected.size() * 2);
  int expectedPeak = 0;
  for (std::int16_t s : expected) {
    expectedPeak = std::max(expectedPeak, std::abs(static_cast<int>(s)));
  }
  ASSERT_GT(expectedPeak, 29000) << "the chord must be as loud as the alarm";

  PlayWaveFromMemory(*chord);
  const Recording recording = RecordFor(0.6);
  const auto first = std::find_if(recording.samples.begin(), recording.samples.end(),
                                  [](std::int16_t s) { return s != 0; });
  ASSERT_NE(first, recording.samples.end()) << "nothing was played";
  const auto at = static_cast<std::size_t>(first - recording.samples.begin());
  // The chord starts at 0 on every channel; its first sample that is not 0 is the second frame's.
  const auto channels = static_cast<std::size_t>(format->channels);
  ASSERT_GE(at, channels);
  const std::size_t start = at - at % channels - channels;
  ASSERT_GE(recording.samples.size(), start + expected.size());
  std::size_t differing = 0;
  std::size_t firstDiffering = expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (recording.samples[start + i] != expected[i]) {
      ++differing;
      firstDiffering = std::min(firstDiffering, i);
    }
  }
  EXPECT_EQ(differing, 0u) << "first at sample " << firstDiffering << " of " << expected.size();
  for (std::size_t i = start + expected.size(); i < recording.samples.size(); ++i) {
    ASSERT_EQ(recording.samples[i], 0) << "sound after the chord ended, sample " << i;
  }
}

// Ten alarms overlapping, as a restock held for a few seconds gives: the mix stays loud, close
// to full scale, and never reaches it.
TEST_F(WaveOutputTest, TenOverlappingAlarmsAreLoudAndNeverClip) {
  struct Row {
    const char* name;
    std::chrono::milliseconds apart;
  };
  const Row rows[] = {{.name = "all at once", .apart = 0ms},
                      {.name = "one after another", .apart = 40ms}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShutdownWaveOutput();
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    // Faster than real time: 40 ms apart on the clock puts the plays about 0.4 s apart in sound.
    setenv("SDL_DISKAUDIODELAY", "2", 1);
    for (int i = 0; i < 10; ++i) {
      PlayWaveFromMemory(AlarmSound());
      std::this_thread::sleep_for(row.apart);
    }
    const Recording recording = RecordFor(6.0);
    long long atFullScale = 0;
    for (std::int16_t s : recording.samples) {
      atFullScale += s == 32767 || s == -32768;
    }
    EXPECT_EQ(atFullScale, 0);
    EXPECT_LT(recording.Peak(), 32767);
    EXPECT_GT(recording.Peak(), 32767 * 95 / 100);
    // Loud all through, not ducked to one alarm's level: the ten together carry several times
    // the sound of one (a single alarm's sum of |sample| per channel is about 1.8e7 here).
    EXPECT_GT(recording.Energy(), 4e7);
  }
}

// Without an audio device a play does nothing, and neither SDL nor the sound libraries under it
// may write to the terminal. The default driver covers a machine without a sound card (ALSA
// prints a dozen lines there unless told not to); the image is silence in case there is one.
TEST(WaveOutputWithoutDeviceTest, PlaysNothingAndPrintsNothing) {
  struct Case {
    const char* driver;  // null: SDL's default choice
    bool opens;
  };
  const Case cases[] = {{.driver = "no-such-driver", .opens = false},
                        {.driver = "dummy", .opens = true},
                        {.driver = nullptr, .opens = false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver ? c.driver : "(default)");
    ShutdownWaveOutput();
    if (c.driver) {
      setenv("SDL_AUDIODRIVER", c.driver, 1);
    } else {
      unsetenv("SDL_AUDIODRIVER");
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    PlayWaveFromMemory(Silence());
    PlayWaveFromMemory(Silence());
    const bool opened = OpenWaveOutputFormat().has_value();
    ShutdownWaveOutput();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    if (c.driver) {
      EXPECT_EQ(opened, c.opens);
    }
  }
  setenv("SDL_AUDIODRIVER", "disk", 1);
}

}  // namespace
}  // namespace kelvaro::platform
