// Wave output: plays a WAV image from memory, asynchronously and once.
//
// Every call starts a playback of its own, mixed with those still running; none is cut off. The
// audio device is opened on first use. Where there is no audio device a call does nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace kelvaro::platform {

// Starts playing `wav` (a whole RIFF/WAVE image) and returns at once. The bytes must stay valid
// for as long as the program runs (the program plays constants).
void PlayWaveFromMemory(std::span<const unsigned char> wav);

// Test seam: while set, PlayWaveFromMemory hands the image to `observer` instead of the device.
// Pass an empty function to go back to the device.
void SetWaveOutputObserver(std::function<void(std::span<const unsigned char>)> observer);

// Starts the audio thread and the audio library, without opening the device, and returns at
// once (program start). Plays do the same when nothing did it before them.
void PrepareWaveOutput();

// Told, on the audio thread and once per process, the first time the audio device cannot be
// opened (no sound device), with the audio library's reason. Plays stay silent as before.
void SetWaveOutputUnavailableReporter(std::function<void(std::string_view reason)> reporter);

// Stops every playback and closes the device (program exit). Later plays open it again.
void ShutdownWaveOutput();

// The sample format the open audio device is fed with.
struct WaveOutputFormat {
  int samplesPerSecond = 0;
  int channels = 0;
  int bitsPerSample = 0;
  bool isFloat = false;
  bool isSigned = false;
  bool isBigEndian = false;
};

// The format of the audio device while it is open; nothing before the first play, after
// ShutdownWaveOutput and where there is no device. For tests and diagnostics.
[[nodiscard]] std::optional<WaveOutputFormat> OpenWaveOutputFormat();

}  // namespace kelvaro::platform
