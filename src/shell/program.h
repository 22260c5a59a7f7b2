// The program: start-up, the message loop and exit.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace kelvaro {

class MainWindow;
class RestockSignals;

struct ProgramOptions {
  // Scheme and host of the exchange centre; empty means the one the program was built for. Only
  // test builds of the program set it.
  std::string exchangeCentre;
};

// Runs the program from start-up to exit and returns the process's exit status: 0 after the
// main window was closed or the process was asked to end (SIGTERM, SIGINT), 1 when the main
// window cannot be created (no display) or the open-file limit is too low for the program. When
// the display goes away while the program runs, the process ends at once with status 1, checks
// in flight and all (it does not return then).
int RunProgram(const ProgramOptions& options = {});

// The program between its GUI library's start and end: RunProgram is a session around the
// message loop. Tests drive one in a process that has its own application object.
class ProgramSession {
 public:
  explicit ProgramSession(ProgramOptions options = {});
  ~ProgramSession();  // runs Exit() if it has not run
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // Start-up: the platform's initialisation, the program-wide document and its place on the exit
  // list, the main window (shown), and the checks' setup.
  void Start();
  // Exit: stops the timer, cancels the requests in flight, waits for the running checks (their
  // log lines still land), then runs the exit list and closes the window.
  void Exit();

  MainWindow* Window() const { return window_.get(); }

 private:
  ProgramOptions options_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<RestockSignals> restock_;
  std::thread trustStoreLoad_;
  bool started_ = false;
  bool exited_ = false;
};

}  // namespace kelvaro
