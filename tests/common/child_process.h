// Child processes for the tests: the demo exchange, Xvfb and the program itself. Every one is
// started through SpawnChild (common/spawn_child.h): it never outlives the test, however the test
// ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::test {

class ChildProcess {
 public:
  struct Options {
    // Added to (or, with an empty value, removed from) the test's own environment.
    std::map<std::string, std::string> environment;
    bool clearDisplay = false;  // also remove DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM
    bool captureStdout = false;
    bool captureStderr = false;
    int stderrFd = -1;  // without captureStderr: the child's standard error goes here
    int passFd = -1;    // kept open in the child under the same number
  };

  ChildProcess() = default;
  ~ChildProcess();  // kills a child still running, and its process group, and waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }
  pid_t pid() const { return pid_; }
  bool Running();

  // A line of the child's standard output, waiting for it up to `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Everything the child wrote to its standard error so far (after it ended: all of it).
  std::string Stderr();

  bool Signal(int signal);
  // Ends the child and its process group: SIGTERM, then SIGKILL once `grace` has passed. Its exit
  // status as Wait gives it.
  std::optional<int> End(std::chrono::milliseconds grace);
  // The exit status once the child has ended (its exit code, or 128 + the signal that ended it),
  // or nothing when it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string stdoutBuffer_;
  std::string stderrBuffer_;
  std::optional<int> status_;
};

// The demo exchange on a free port, as a child process.
class DemoExchange {
 public:
  // `options` are the exchange's own (--stock, --latency, --body, ...).
  bool Start(const std::vector<std::string>& options);
  std::string Centre() const { return "http://" + address_; }  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  // The number of inventory requests received, from its counters; -1 when it cannot be read.
  long Requests() const { return Counter("requests"); }
  long PeakInFlight() const { return Counter("peak_in_flight"); }
  long Counter(const std::string& name) const;
  bool Stop();  // SIGTERM; true when it ended with status 0

 private:
  ChildProcess process_;
  std::string address_;
  int port_ = 0;
};

// A virtual X display of the test's own: Xvfb picks a free number (-displayfd), passing over
// those other servers on the machine hold. The display counts as started once an X connection
// setup on it has been answered by the server just started; a server found on that number that is
// not that one (one of a test running beside, still shutting down, holds its socket) makes it try
// again with a new server. Start gives up within seconds (about 20 to wait for another test's
// start, 20 for its own), and failure() then says why.
class XvfbDisplay {
 public:
  // `server` is the program run as Xvfb is (with -displayfd FD ...); tests of this class give
  // stand-ins that fail in the ways a server can.
  explicit XvfbDisplay(std::string server = "/usr/bin/Xvfb") : server_path_(std::move(server)) {}
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  [[nodiscard]] bool Start();
  const std::string& failure() const { return failure_; }  // why the last Start failed
  const std::string& name() const { return name_; }        // ":N"
  pid_t ServerPid() const { return server_ ? server_->pid() : -1; }
  // The display goes away as an X server that crashes does: the server is killed at once
  // (SIGKILL). name() stays, and nothing answers on it any more.
  bool Kill();
  // The environment that sends an X client here (and to no other display or platform).
  std::map<std::string, std::string> Environment() const;
  // The first visible window whose name matches `namePattern` (xdotool's search), waiting for it
  // up to `limit`; empty when none appeared.
  std::string WaitForWindow(const std::string& namePattern, std::chrono::milliseconds limit) const;

 private:
  bool StartOnce(std::chrono::steady_clock::time_point deadline, std::string& why);
  void Stop();
  void StopServer();  // with the start-and-stop lock held

  std::string server_path_;
  std::unique_ptr<ChildProcess> server_;
  int log_ = -1;  // the server's standard error, in memory
  std::string name_;
  std::string failure_;
};

// Runs a command to its end; its standard output, or nothing when it failed.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& environment);

}  // namespace kelvaro::test
