// Child processes for the tests and the benchmarks: the demo exchange, Xvfb and the program
// itself. Every one is started through SpawnChild (common/spawn_child.h): it never outlives the
// process that started it, however that ends.
#pragma once

#include <signal.h>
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
  // What the child wrote to its standard output that no ReadLine took, and takes it.
  std::string TakeStdout();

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

// The demo exchange as a child process, for the tests and the benchmarks alike: started on a free
// port (or one it is given) and counted as running once it has said "listening on".
class DemoExchange {
 public:
  // What it left when it ended.
  struct Ended {
    std::optional<int> status;  // as ChildProcess::Wait gives it; nothing when it did not end
    std::string out;            // its standard output after the "listening on" line
    std::string err;            // its standard error
  };

  DemoExchange() = default;
  // Starts it at once; Running() tells whether it came up.
  explicit DemoExchange(const std::vector<std::string>& options, const std::string& binary = {});
  // One already running at `centre` ("http://127.0.0.1:PORT"), started by someone else: this
  // object only talks to it, and Stop leaves it running. Nothing when none answers there.
  static std::unique_ptr<DemoExchange> Attach(const std::string& centre);
  ~DemoExchange() = default;  // the child, if still running, is killed with its group
  DemoExchange(const DemoExchange&) = delete;
  DemoExchange& operator=(const DemoExchange&) = delete;

  // `options` are the exchange's own (--stock, --latency, --body, ...); "--port 0" goes before
  // them unless they name a port (as one that starts again after Kill does). `binary` empty: the
  // one this build made. False when it did not say where it listens within 20 s; firstLine()
  // then shows what it said.
  [[nodiscard]] bool Start(std::vector<std::string> options, const std::string& binary = {});
  // Runs it with `options` (and --exit-with-parent, nothing else) to its end: bad options,
  // --help, a taken port.
  [[nodiscard]] static Ended Run(const std::vector<std::string>& options);

  bool Running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Centre() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& firstLine() const { return firstLine_; }

  // GET /demo/stats, the body; empty when it cannot be asked.
  std::string Stats() const;
  // A counter of its stats; -1 when it cannot be read.
  long Counter(const std::string& name) const;
  long Requests() const { return Counter("requests"); }  // inventory requests received
  long PeakInFlight() const { return Counter("peak_in_flight"); }
  // Its start-up instant on this process's steady clock, from its uptime counter (read a few
  // times to narrow the millisecond it reports). Its stock schedule counts from here.
  std::optional<std::chrono::steady_clock::time_point> StartInstant() const;

  // Sends `signal` and waits up to 20 s for it to end (then kills it).
  Ended End(int signal = SIGTERM);
  // SIGTERM; true when it ended with status 0.
  bool Stop();
  // SIGKILL: the connections in flight end without a word.
  void Kill();

 private:
  std::unique_ptr<ChildProcess> process_;  // a new one for each start: it may start again
  std::string firstLine_;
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
