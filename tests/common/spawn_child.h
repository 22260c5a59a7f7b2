// Starting a child process that never outlives the test: the one way every test helper and every
// benchmark starts a server or a tool (Xvfb, the demo exchange, the program itself, dbus-daemon,
// xdotool, the Python baseline).
//
// The child runs in a process group of its own (so that ending it ends what it started, such as
// the keymap compiler Xvfb runs) and gets SIGKILL from the kernel when the thread that started it
// ends, however the test ends: a failed assertion, a crash, ctest's time-out, SIGKILL. Its
// standard input is /dev/null. Trap: the signal follows the starting *thread*, not the process;
// start a child from the test's main thread or from a thread that outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::test {

struct SpawnRequest {
  // argv[0] is a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> environment;
  // dup2(from, to) in the child, in this order; `to` is then open in the child whatever flags
  // `from` had.
  std::vector<std::pair<int, int>> descriptors;
};

// The child's pid, or -1 when it could not be started (no such program, exec refused: errno
// tells why).
pid_t SpawnChild(const SpawnRequest& request);

// Ends the child's process group: SIGTERM, and SIGKILL once `grace` has passed; then reaps the
// child. Its exit status (its exit code, or 128 + the signal that ended it), nothing when it could
// not be reaped.
std::optional<int> EndChild(pid_t pid, std::chrono::milliseconds grace);

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace kelvaro::test
