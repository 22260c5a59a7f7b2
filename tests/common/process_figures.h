// Figures of a running process from /proc (resident memory, threads, its state), for the tests
// and the benchmarks alike, and how the load runs are set for the build and the machine.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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

// Field `number` (counted from 1, as proc(5) does; 3 or later) of /proc/PID/stat; empty when the
// process is not there. Far cheaper to read than status, so the load tools sample it while they
// measure. The command name (field 2) may hold spaces and parentheses: the fields after it are
// counted from its last ')'.
inline std::string ProcessStatField(pid_t pid, int number) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  char buffer[1024];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) {
    return {};
  }
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  std::size_t at = text.rfind(')');
  if (at == std::string_view::npos) {
    return {};
  }
  at += 2;  // field 3 starts after ") "
  for (int field = 3; field < number && at < text.size(); ++field) {
    const std::size_t space = text.find(' ', at);
    at = space == std::string_view::npos ? text.size() : space + 1;
  }
  if (at >= text.size()) {
    return {};
  }
  const std::size_t end = text.find_first_of(" \n", at);
  return std::string(text.substr(at, end == std::string_view::npos ? end : end - at));
}

inline long ResidentKiB(pid_t pid = getpid()) {
  return ProcessStatusField(pid, "VmRSS");
}
inline long PeakResidentKiB(pid_t pid = getpid()) {
  return ProcessStatusField(pid, "VmHWM");
}
// The threads the kernel runs for the process (num_threads, field 20 of stat); -1 when it is not
// there.
inline long ThreadCount(pid_t pid = getpid()) {
  const std::string field = ProcessStatField(pid, 20);
  return field.empty() ? -1 : std::atol(field.c_str());
}
// The process's state letter (field 3 of stat: R, S, D, Z, ...); 0 when it is not there.
inline char ProcessState(pid_t pid) {
  const std::string field = ProcessStatField(pid, 3);
  return field.empty() ? 0 : field[0];
}

}  // namespace kelvaro::test
