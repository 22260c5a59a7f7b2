#include "platform/sound/wave_output.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sound/mix_limiter.h"

namespace kelvaro::platform {
namespace {

// The mixer starts with as many channels as SDL_mixer's default and doubles them whenever every
// one is busy, so no playback is ever cut off to make room. The ceiling is far beyond anything a
// person could hear apart; it only bounds memory and mixing work if plays run away.
constexpr int kInitialChannels = 8;
constexpr int kMaxChannels = 1024;

// Decoded images are kept for reuse: the program plays the same constant again and again, and a
// play should cost no more than starting a channel. Beyond this many distinct images, the ones
// that are not sounding are dropped.
constexpr std::size_t kMaxCachedImages = 16;

// After a failed open (no audio device), plays stay silent and cheap for a while before the
// device is tried again, in case one has appeared.
constexpr auto kRetryAfterFailure = std::chrono::seconds(10);

// Plays waiting for the audio thread; more than this at once are dropped.
constexpr std::size_t kMaxPendingPlays = 256;

// How long exit waits for the audio thread to end.
constexpr auto kShutdownLimit = std::chrono::milliseconds(500);

constexpr int kDeviceFrequency = 44100;
constexpr int kDeviceChannels = 2;
constexpr int kDeviceBufferFrames = 1024;  // about 23 ms at 44.1 kHz

void DiscardSdlLog(void*, int, SDL_LogPriority, const char*) {}

// The ALSA library prints its own errors to stderr (a machine without a sound card gives a dozen
// lines) unless a handler is installed. It is loaded here only to install one; SDL loads the
// same library and so shares the handler. ALSA's headers are not needed for this.
void DiscardAlsaError(const char*, int, const char*, int, const char*, ...) {}
using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler);

// Who is told, once per process, that the device cannot be opened.
struct UnavailableReport {
  std::mutex mutex;
  std::function<void(std::string_view reason)> reporter;
  bool told = false;
};

UnavailableReport& Unavailable() {
  static UnavailableReport& report = *new UnavailableReport;
  return report;
}

void ReportUnavailable(const char* reason) {
  UnavailableReport& report = Unavailable();
  std::lock_guard lock(report.mutex);
  if (report.told || !report.reporter) {
    return;
  }
  report.told = true;
  report.reporter(reason != nullptr ? std::string_view(reason) : std::string_view());
}

struct CachedImage {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  Mix_Chunk* chunk = nullptr;  // null when the image could not be decoded
};

// The device and everything decoded for it. Used by the audio thread only: SDL keeps per-thread
// state (its error text, for one) that it never frees for threads it did not start, so no other
// thread ever calls into it.
class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { Close(); }

  // Opens the device on first use; returns the format it is fed with, or nothing.
  std::optional<WaveOutputFormat> Play(std::span<const unsigned char> wav) {
    if (!EnsureOpen()) {
      return std::nullopt;
    }
    if (Mix_Chunk* chunk = ChunkFor(wav)) {
      int channel = FreeChannel();
      if (channel < 0 && Grow()) {
        channel = FreeChannel();
      }
      if (channel >= 0) {
        // The effect goes on before the play starts: a channel keeps its effects until its
        // playback ends, so no part of the playback can reach the mixer past the limiter.
        if (limited_) {
          Mix_UnregisterEffect(channel, &LimitedMix::Collect);
          Mix_RegisterEffect(channel, &LimitedMix::Collect, nullptr, mix_.get());
        }
        if (Mix_PlayChannel(channel, chunk, 0) < 0 && limited_) {
          Mix_UnregisterEffect(channel, &LimitedMix::Collect);
        }
      }
    }
    return format_;
  }

  // Starts the audio library without opening the device. The library connects to the session
  // bus when it starts, and waits for as long as a stopped bus does not answer: started here,
  // once, at the program's start, it is past that wait before any alarm, and an alarm then
  // opens the device without it. Failing is silent: the first play tries again (and says so).
  void Prepare() {
    if (prepared_) {
      return;
    }
    SetHints();
    prepared_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  }

  void Close() {
    if (open_) {
      Mix_HaltChannel(-1);
      Mix_SetPostMix(nullptr, nullptr);
      limited_ = false;
      for (CachedImage& image : images_) {
        if (image.chunk != nullptr) {
          Mix_FreeChunk(image.chunk);
        }
      }
      images_.clear();
      Mix_CloseAudio();
      Mix_Quit();
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) {
        SDL_Quit();
      }
      open_ = false;
      channels_ = 0;
      format_.reset();
    }
    if (prepared_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) {
        SDL_Quit();
      }
      prepared_ = false;
    }
    if (alsa_ != nullptr) {
      dlclose(alsa_);
      alsa_ = nullptr;
    }
    SDL_TLSCleanup();
  }

 private:
  bool EnsureOpen() {
    if (open_) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (failedAt_ && now - *failedAt_ < kRetryAfterFailure) {
      return false;
    }
    SetHints();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      failedAt_ = now;
      ReportUnavailable(SDL_GetError());
      return false;
    }
    if (Mix_OpenAudioDevice(
            kDeviceFrequency, AUDIO_S16SYS, kDeviceChannels, kDeviceBufferFrames, nullptr,
            SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE) != 0) {
      ReportUnavailable(Mix_GetError());
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      failedAt_ = now;
      return false;
    }
    channels_ = Mix_AllocateChannels(kInitialChannels);
    open_ = true;
    failedAt_.reset();
    int frequency = 0;
    int channels = 0;
    Uint16 format = 0;
    if (Mix_QuerySpec(&frequency, &format, &channels) != 0) {
      WaveOutputFormat result;
      result.samplesPerSecond = frequency;
      result.channels = channels;
      result.bitsPerSample = SDL_AUDIO_BITSIZE(format);
      result.isFloat = SDL_AUDIO_ISFLOAT(format) != 0;
      result.isSigned = SDL_AUDIO_ISSIGNED(format) != 0;
      result.isBigEndian = SDL_AUDIO_ISBIGENDIAN(format) != 0;
      format_ = result;
      // The limiter works on the 16-bit samples the device was asked for; a device that took
      // another format (it may not: no format change is allowed above) mixes as SDL_mixer does.
      if (format == AUDIO_S16SYS) {
        mix_ = std::make_unique<LimitedMix>();
        mix_->Prepare(frequency, channels, kDeviceBufferFrames, kMaxChannels);
        Mix_SetPostMix(&LimitedMix::Write, mix_.get());
        limited_ = true;
      }
    }
    return true;
  }

  // A channel with nothing playing, or -1 when every one is busy.
  int FreeChannel() const {
    for (int channel = 0; channel < channels_; ++channel) {
      if (Mix_Playing(channel) == 0) {
        return channel;
      }
    }
    return -1;
  }

  void SetHints() {
    SilenceAudioLibraries();
    // SDL would otherwise take over SIGINT and SIGTERM, which the program handles itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Kelvaro");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Alarm");
  }

  void SilenceAudioLibraries() {
    SDL_LogSetOutputFunction(DiscardSdlLog, nullptr);
    if (alsa_ == nullptr) {
      alsa_ = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    }
    if (alsa_ != nullptr) {
      if (auto set =
              reinterpret_cast<AlsaSetErrorHandler>(dlsym(alsa_, "snd_lib_error_set_handler"))) {
        set(DiscardAlsaError);
      }
    }
  }

  Mix_Chunk* ChunkFor(std::span<const unsigned char> wav) {
    for (const CachedImage& image : images_) {
      if (image.data == wav.data() && image.size == wav.size()) {
        return image.chunk;
      }
    }
    if (images_.size() >= kMaxCachedImages) {
      DropSilentImages();
    }
    CachedImage image{wav.data(), wav.size(), nullptr};
    if (!wav.empty() && wav.size() <= static_cast<std::size_t>(INT_MAX)) {
      if (SDL_RWops* source = SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size()))) {
        image.chunk = Mix_LoadWAV_RW(source, 1);
      }
    }
    images_.push_back(image);
    return image.chunk;
  }

  void DropSilentImages() {
    std::erase_if(images_, [&](const CachedImage& image) {
      if (image.chunk == nullptr) {
        return true;
      }
      for (int channel = 0; channel < channels_; ++channel) {
        if (Mix_Playing(channel) != 0 && Mix_GetChunk(channel) == image.chunk) {
          return false;
        }
      }
      Mix_FreeChunk(image.chunk);
      return true;
    });
  }

  bool Grow() {
    if (channels_ >= kMaxChannels) {
      return false;
    }
    channels_ = Mix_AllocateChannels(std::min(channels_ * 2, kMaxChannels));
    return true;
  }

  bool open_ = false;
  bool limited_ = false;
  std::unique_ptr<LimitedMix> mix_;  // outlives the device's callbacks: reset only on reopen
  int channels_ = 0;
  std::optional<WaveOutputFormat> format_;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
  std::vector<CachedImage> images_;
  void* alsa_ = nullptr;
  bool prepared_ = false;
};

// Plays are handed to one audio thread, started by Prepare or the first play and ended by Shutdown,
// so a caller never waits for the device to open or an image to decode.
class WaveOutput {
 public:
  void Play(std::span<const unsigned char> wav) {
    std::lock_guard lock(mutex_);
    if (stopping_ || pending_.size() >= kMaxPendingPlays || !StartThread()) {
      return;  // no thread to be had: this play is lost, a later one tries again
    }
    pending_.push_back(wav);
    changed_.notify_all();
  }

  // Starts the audio thread, which prepares the audio library first of all.
  void Prepare() {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      StartThread();
    }
  }

  void Shutdown() {
    std::lock_guard serial(shutdownMutex_);
    {
      std::lock_guard lock(mutex_);
      if (!running_) {
        return;
      }
      stopping_ = true;
      changed_.notify_all();
    }
    // Play leaves thread_ alone while running_ is set. The audio library may hold the thread
    // where no deadline reaches (it connects to the session bus when it starts, and waits as
    // long as a stopped bus does not answer): exit waits for it only so long, and leaves it
    // behind, refusing plays, when it does not end.
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kShutdownLimit, [&] { return ended_; })) {
        thread_.detach();
        return;
      }
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    ended_ = false;
    pending_.clear();
    format_.reset();
    running_ = false;
    stopping_ = false;
    changed_.notify_all();
  }

  std::optional<WaveOutputFormat> Format() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running_ || stopping_ || (pending_.empty() && !busy_); });
    return format_;
  }

 private:
  bool StartThread() {  // with mutex_ held
    if (running_) {
      return true;
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  void Run() {
    Device device;
    {
      std::lock_guard lock(mutex_);
      busy_ = true;  // Format() waits for the preparation too
    }
    device.Prepare();
    std::unique_lock lock(mutex_);
    busy_ = false;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) {
        break;
      }
      const std::span<const unsigned char> wav = pending_.front();
      pending_.pop_front();
      busy_ = true;
      lock.unlock();
      std::optional<WaveOutputFormat> format = device.Play(wav);
      lock.lock();
      format_ = format;
      busy_ = false;
      changed_.notify_all();
    }
    lock.unlock();
    device.Close();
    lock.lock();
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex shutdownMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const unsigned char>> pending_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool busy_ = false;
  bool ended_ = false;  // Run has returned from its last call into the audio library
  std::optional<WaveOutputFormat> format_;
};

using Observer = std::function<void(std::span<const unsigned char>)>;

struct State {
  WaveOutput output;
  std::mutex observerMutex;
  std::shared_ptr<const Observer> observer;
};

// Never destroyed: worker threads may still play while the program exits.
State& Shared() {
  static State& state = *new State;
  return state;
}

}  // namespace

void PlayWaveFromMemory(std::span<const unsigned char> wav) {
  State& state = Shared();
  std::shared_ptr<const Observer> current;
  {
    std::lock_guard lock(state.observerMutex);
    current = state.observer;
  }
  if (current) {
    (*current)(wav);
    return;
  }
  state.output.Play(wav);
}

void SetWaveOutputObserver(std::function<void(std::span<const unsigned char>)> newObserver) {
  std::shared_ptr<const Observer> next;
  if (newObserver) {
    next = std::make_shared<const Observer>(std::move(newObserver));
  }
  State& state = Shared();
  std::lock_guard lock(state.observerMutex);
  state.observer = std::move(next);
}

void SetWaveOutputUnavailableReporter(std::function<void(std::string_view reason)> reporter) {
  UnavailableReport& report = Unavailable();
  std::lock_guard lock(report.mutex);
  report.reporter = std::move(reporter);
}

void PrepareWaveOutput() {
  Shared().output.Prepare();
}

void ShutdownWaveOutput() {
  Shared().output.Shutdown();
}

std::optional<WaveOutputFormat> OpenWaveOutputFormat() {
  return Shared().output.Format();
}

}  // namespace kelvaro::platform
