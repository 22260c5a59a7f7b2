#include "shell/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "check/inventory_check.h"
#include "platform/base/ascii.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "platform/sound/wave_output.h"
#include "platform/widgets/bus_connection.h"
#include "platform/widgets/display_probe.h"
#include "platform/widgets/log_box.h"
#include "platform/widgets/timer_control.h"
#include "shell/exit_list.h"
#include "shell/main_window.h"
#include "shell/open_files.h"
#include "shell/program_document.h"
#include "shell/restock_signals.h"
#include "shell/worker_threads.h"

namespace kelvaro {

namespace {

// How long the GUI library's teardown after the message loop may take.
constexpr std::chrono::milliseconds kExitTeardownLimit{1000};

// A session bus answers its handshake in a few milliseconds.
constexpr std::chrono::milliseconds kSessionBusAnswerLimit{1000};

// While the GUI library starts, its messages are held back: when it cannot start (an X server
// that refuses the connection, a platform plugin that is not installed) it ends the process with
// a fatal message and an abort, and the user gets one line and status 1 instead, as for no
// display at all. A start that succeeds hands the held messages on as they came.
class StartUpMessages {
 public:
  StartUpMessages() { previous_ = qInstallMessageHandler(&StartUpMessages::Handle); }
  ~StartUpMessages() {
    qInstallMessageHandler(previous_);
    std::vector<std::pair<QtMsgType, QString>> held;
    {
      std::lock_guard lock(Held().mutex);
      held.swap(Held().messages);
    }
    for (const auto& [type, message] : held) {
      QMessageLogger logger;
      switch (type) {
        case QtDebugMsg:
          logger.debug("%s", qPrintable(message));
          break;
        case QtInfoMsg:
          logger.info("%s", qPrintable(message));
          break;
        default:
          logger.warning("%s", qPrintable(message));
          break;
      }
    }
  }
  StartUpMessages(const StartUpMessages&) = delete;
  StartUpMessages& operator=(const StartUpMessages&) = delete;

 private:
  struct Store {
    std::mutex mutex;
    std::vector<std::pair<QtMsgType, QString>> messages;
  };
  static Store& Held() {
    static Store& store = *new Store;
    return store;
  }

  static void Handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::lock_guard lock(Held().mutex);
    if (type != QtFatalMsg) {
      Held().messages.emplace_back(type, message);
      return;
    }
    // The first warning usually names the cause ("could not connect to display"); the fatal
    // message itself is a paragraph of advice.
    QString reason = message;
    for (const auto& [heldType, heldMessage] : Held().messages) {
      if (heldType == QtWarningMsg || heldType == QtCriticalMsg) {
        reason = heldMessage;
        break;
      }
    }
    reason = reason.section(QLatin1Char('\n'), 0, 0).trimmed();
    std::fprintf(stderr, "kelvaro: cannot create the main window: %s\n",
                 reason.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }

  QtMessageHandler previous_ = nullptr;
};

// SIGTERM and SIGINT close the main window, as the user would, through a pipe that the handler
// writes to and the message loop watches (nothing else is safe inside a signal handler).
class ExitSignals {
 public:
  explicit ExitSignals(QWidget* window) {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    writeEnd_ = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, window, [this, window] {
      char drained[64];
      while (read(pipe_[0], drained, sizeof drained) > 0) {
      }
      window->close();
    });
    struct sigaction action {};
    action.sa_handler = &ExitSignals::Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &previousTerm_);
    sigaction(SIGINT, &action, &previousInt_);
  }

  ~ExitSignals() {
    if (pipe_[0] < 0) {
      return;
    }
    sigaction(SIGTERM, &previousTerm_, nullptr);
    sigaction(SIGINT, &previousInt_, nullptr);
    writeEnd_ = -1;
    notifier_.reset();
    close(pipe_[0]);
    close(pipe_[1]);
  }

  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  static void Handler(int) {
    const int saved = errno;
    if (writeEnd_ >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t written = write(writeEnd_, &byte, 1);
    }
    errno = saved;
  }

  // Set without a function around it, unlike the process's other objects: a signal handler may
  // not run the guarded first-use initialisation of a function's static.
  static inline volatile sig_atomic_t writeEnd_ = -1;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
};

// The GUI library ends the process with exit(1) when the display goes away ("The X11 connection
// broke"), and so may the X library's own error handler: from the window's thread, inside the
// message loop, while checks run on detached threads. exit() would then run the destructors of
// statics and the libraries' exit handlers under those checks. This handler, registered once
// start-up is done (so after those of the libraries the checks use, and so before them at exit),
// ends the process at once instead, with status 1; nothing the program holds is worth saving.
// After the session's own exit it lets the process end as usual.
struct SessionEnd {
  std::atomic<bool> live{false};
  // The handler of the GUI library's messages that EndAtOnceWhenTheDisplayBreaks replaced.
  QtMessageHandler previousMessageHandler = nullptr;
};

SessionEnd& TheSessionEnd() {
  static SessionEnd& end = *new SessionEnd;
  return end;
}

void EndAtOnceUnderALiveSession() {
  if (!TheSessionEnd().live.load()) {
    return;
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

// The exit handler alone runs too late for statics first built after it was registered (one a
// library makes on first use, say): their destructors run before it. The GUI library says
// why it is about to end the process before it calls exit(), so a session ends at that message,
// before exit() has started; the exit handler stays for an end that comes unannounced.
void EndAtOnceWhenTheDisplayBreaks(QtMsgType type, const QMessageLogContext& context,
                                   const QString& message) {
  if (const QtMessageHandler previous = TheSessionEnd().previousMessageHandler) {
    previous(type, context, message);
  }
  if (message.startsWith(QLatin1String("The X11 connection broke"))) {
    EndAtOnceUnderALiveSession();
  }
}

}  // namespace

ProgramSession::ProgramSession(ProgramOptions options) : options_(std::move(options)) {}

ProgramSession::~ProgramSession() {
  if (started_) {
    Exit();
  }
}

void ProgramSession::Start() {
  if (started_) {
    return;
  }
  started_ = true;
  BoundMallocArenas();  // before the first worker thread
  // The platform's run-time: the automation classes the checks create.
  platform::RegisterHttpRequestClass();
  platform::RegisterScriptControlClasses();
  // The program-wide document, destroyed by the exit list.
  CreateProgramDocument();
  RegisterAtExit(DestroyProgramDocument);
  RegisterAtExit(platform::ShutdownWaveOutput);
  // The main window. Checks can only start from its timer, so the setup is in place before
  // the first one.
  window_ = std::make_unique<MainWindow>();
  InventoryCheckSetup setup;
  setup.document = ProgramDocument();
  setup.documentLock = &ProgramDocumentLock();
  setup.appendToLog = [log = window_->LogHandle()](const Text& line) {
    // A line for a box that is gone or closing has nowhere to go: it is dropped.
    static_cast<void>(log.AppendAtEnd(line.view()));
  };
  setup.exchangeCentre = Text(options_.exchangeCentre);
  restock_ = std::make_unique<RestockSignals>(window_.get());
  setup.stockLogged = restock_->Reporter();
  // An exchange over TLS: the trust store is loaded now, off the window's thread, so that the
  // first check finds it ready (and it is loaded once, however many checks begin together).
  const Text url = InventoryCheckUrl(setup.exchangeCentre);
  if (platform::EqualsIgnoringAsciiCase(url.view().substr(0, 6), "https:")) {
    trustStoreLoad_ = std::thread([] { platform::PrepareHttpTrustStore(); });
  }
  SetInventoryCheckSetup(std::move(setup));
  RefuseNewWorkers(false);
  window_->show();
}

void ProgramSession::Exit() {
  if (!started_ || exited_) {
    return;
  }
  exited_ = true;
  // No more ticks, and no worker from a tick already under way.
  window_->Timer()->SetPeriod(0);
  RefuseNewWorkers(true);
  // Requests in flight end at once with no reply; a check then only logs its line and ends.
  platform::CancelAllHttpRequests();
  // Running checks may be waiting for the window's thread to append their line: carry the
  // appends out while waiting, so every running check ends with its line in the log.
  platform::LogBox* log = window_->LogBox();
  WaitForWorkers([log] { log->ServeAppendsFor(std::chrono::milliseconds(5)); });
  log->CloseAppends();
  SetInventoryCheckSetup({});
  restock_.reset();
  // The exit list: the program-wide document is destroyed here, on the window's thread.
  RunExitList();
  window_->close();
  window_.reset();
  if (trustStoreLoad_.joinable()) {
    trustStoreLoad_.join();
  }
  platform::AllowHttpRequests();
}

int RunProgram(const ProgramOptions& options) {
  // A write to a peer that has gone (the X server, the session bus, a closed standard error)
  // fails with EPIPE where it is made, instead of ending the process: the X library then reports
  // a broken connection, and the display's loss ends the program as it should.
  signal(SIGPIPE, SIG_IGN);
  BoundMallocArenas();  // before any thread; the session sets it too, for those that start one
  std::string why;
  if (!OpenFileLimitSuffices(why)) {
    std::fprintf(stderr, "kelvaro: cannot start: %s\n", why.c_str());
    return 1;
  }
  if (!platform::DisplayAvailable(why)) {
    std::fprintf(stderr, "kelvaro: cannot create the main window: %s\n", why.c_str());
    return 1;
  }
  // Before any thread of the GUI library's: a session bus that does not answer would hold the
  // window's thread (the accessibility bridge connects from there) for as long as it does not.
  platform::HideStalledSessionBus(kSessionBusAnswerLimit);
  // The program takes no command line: the GUI library sees only the program's name.
  int argc = 1;
  char name[] = "kelvaro";
  char* argv[] = {name, nullptr};
  std::optional<StartUpMessages> startUp(std::in_place);
  QApplication application(argc, argv);
  startUp.reset();
  QApplication::setApplicationName(QStringLiteral("kelvaro"));
  QGuiApplication::setDesktopFileName(QStringLiteral("kelvaro"));

  // The alarm's silence is said once: the log and the notification go on without it.
  platform::SetWaveOutputUnavailableReporter([](std::string_view reason) {
    std::fprintf(stderr, "kelvaro: no sound device, the alarm is silent (%.*s)\n",
                 static_cast<int>(reason.size()), reason.data());
    std::fflush(stderr);
  });
  // The audio library starts now, off the window's thread, rather than at the first alarm: the
  // session bus it connects to when it starts may have stopped answering by then.
  platform::PrepareWaveOutput();
  ProgramSession session(options);
  session.Start();
  static const bool registered = std::atexit(EndAtOnceUnderALiveSession) == 0;
  SessionEnd& end = TheSessionEnd();
  end.previousMessageHandler = qInstallMessageHandler(&EndAtOnceWhenTheDisplayBreaks);
  end.live.store(registered);
  const Text centre =
      options.exchangeCentre.empty() ? BuiltInExchangeCentre() : Text(options.exchangeCentre);
  std::fprintf(stderr, "kelvaro: watching the exchange centre at %s%s\n",
               std::string(centre.view()).c_str(),
               options.exchangeCentre.empty() ? " (built in)" : "");
  std::fflush(stderr);
  ExitSignals exitSignals(session.Window());
  // The message loop, until the main window has been closed.
  QApplication::exec();
  session.Exit();
  end.live.store(false);
  // What the GUI library tears down after main returns (its bus connections among it) may wait
  // on a session bus that has stopped answering, for as long as it does not: past this limit
  // the process ends without the rest of that teardown. Everything of the program's own has
  // ended by now.
  try {
    std::thread([] {
      std::this_thread::sleep_for(kExitTeardownLimit);
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the teardown runs unguarded.
  }
  return 0;
}

}  // namespace kelvaro
