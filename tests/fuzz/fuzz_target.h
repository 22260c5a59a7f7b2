// The frame every fuzz target is written in.
//
// A target is one function of the input bytes, declared with KELVARO_FUZZ_TARGET(name). Built as
// a fuzzer (KELVARO_FUZZ_ENTRY defined), the file gets libFuzzer's entry points and a failed
// FUZZ_CHECK aborts, so libFuzzer keeps the input as a crash. Built into the regression test,
// the target is entered in a table instead, which the test walks to replay the committed seed
// corpus and the stored reproducers through the same checks, and a failed FUZZ_CHECK is a test
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kelvaro::fuzz {

using OneInput = void (*)(const std::uint8_t* data, std::size_t size);
using Setup = void (*)();

// Called when a check fails: aborts in a fuzzer, records a failure in the regression test.
#ifdef KELVARO_FUZZ_ENTRY
[[noreturn]] inline void CheckFailed(const char* condition, const char* detail, const char* file,
                                     int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s%s", file, line, condition, detail,
               *detail != '\0' ? "\n" : "");
  std::abort();
}
#else
void CheckFailed(const char* condition, const char* detail, const char* file, int line);
#endif

#ifndef KELVARO_FUZZ_ENTRY
struct Target {
  std::string name;
  OneInput run;
  Setup setup;
};
std::vector<Target>& Targets();
struct Registration {
  Registration(const char* name, OneInput run, Setup setup) {
    Targets().push_back({name, run, setup});
  }
};
#endif

}  // namespace kelvaro::fuzz

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail): detail is anything that converts to
// std::string, evaluated only when the check fails.
#define FUZZ_CHECK(condition, ...)                                                         \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      ::kelvaro::fuzz::CheckFailed(#condition, std::string(__VA_ARGS__).c_str(), __FILE__, \
                                   __LINE__);                                              \
    }                                                                                      \
  } while (false)

// KELVARO_FUZZ_TARGET(name, setup) { ...body using data and size... }
// setup is a function run once before the first input, or nullptr.
#ifdef KELVARO_FUZZ_ENTRY
#define KELVARO_FUZZ_TARGET(name, setup)                                              \
  static void name##OneInput(const std::uint8_t* data, std::size_t size);             \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    ::kelvaro::fuzz::Setup once = setup;                                              \
    if (once != nullptr) {                                                            \
      once();                                                                         \
    }                                                                                 \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    name##OneInput(data, size);                                                       \
    return 0;                                                                         \
  }                                                                                   \
  static void name##OneInput(const std::uint8_t* data, std::size_t size)
#else
#define KELVARO_FUZZ_TARGET(name, setup)                                                       \
  static void name##OneInput(const std::uint8_t* data, std::size_t size);                      \
  static const ::kelvaro::fuzz::Registration name##Registration(#name, name##OneInput, setup); \
  static void name##OneInput(const std::uint8_t* data, std::size_t size)
#endif
