// Figures of a running process from /proc (resident memory and threads), and how the load runs
// are set for the build and the machine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kelvaro::test {

// Builds with sanitizers run every thread several times slower: their runs prove that nothing
// hangs, crashes, races or leaks under load, and the bounds that depend on speed widen or drop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The minute-long runs, only when asked for.
inline bool LongTestsWanted() {
  const char* wanted = std::getenv("KELVARO_LONG_TESTS");
  return wanted != nullptr && std::string(wanted) == "1";
}

// A "Name:   value" field of /proc/PID/status as a number (kB for the memory fields); -1 when
// the process or the field is not there.
inline long ProcessStatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

inline long ResidentKiB(pid_t pid = getpid()) {
  return ProcessStatusField(pid, "VmRSS");
}
inline long PeakResidentKiB(pid_t pid = getpid()) {
  return ProcessStatusField(pid, "VmHWM");
}
inline long ThreadCount(pid_t pid = getpid()) {
  return ProcessStatusField(pid, "Threads");
}

}  // namespace kelvaro::test
