// kelvaro-bench-window: the program itself in this process, on Qt's offscreen platform: the real
// start-up, main window, timer, worker threads, checks and log box, pointed at a demo exchange
// of its own.
//
// It reports the idle window's RSS, and then polls with the window's own Start at the given
// interval for the given time (its Stop and exit after that), counting the lines that reached the
// log box, the CPU time per check and, with --restock-every, the time from each restock at the
// exchange to the alarm's start (the wave output's test seam records when it is asked to play).
//
// It runs on whatever platform QT_QPA_PLATFORM names (offscreen when unset; xcb under Xvfb), and
// can use an exchange already running (--centre). When that exchange tags its replies, the time
// from its writing of each reply to the line's insertion into the log box is measured on the
// machine's monotonic clock (the box signals every change as it happens, on the window's thread).
// It also reports the window thread's CPU per line, Qt's pooled threads' CPU per check, the RSS
// growth from the first minute on (runs longer than a minute) against the bytes logged since, and
// whether Ctrl+A, Ctrl+C in the box copies the whole log at the end.
#include <stdlib.h>

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "check/log_line.h"
#include "platform/script/script_heap.h"
#include "platform/sound/wave_output.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "restocks.h"
#include "shell/main_window.h"
#include "shell/program.h"
#include "shell/worker_threads.h"
#include "timed_request.h"

namespace {

using namespace kelvaro;
using bench::Clock;

struct Options {
  double idleSeconds = 3;
  int intervalMs = 500;
  double seconds = 0;  // 0: idle only
  double restockEvery = 0;
  std::string centre;
  std::string jsonOut;
};

// A change to the log box's document: where, how much was inserted, and when.
struct Insertion {
  qint64 position;
  qint64 added;
  std::int64_t atNs;
};

// The window's message loop, for a while.
void RunEventsFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--idle-seconds") {
      options.idleSeconds = std::stod(value);
    } else if (name == "--interval-ms") {
      options.intervalMs = std::stoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::stod(value);
    } else if (name == "--restock-every") {
      options.restockEvery = std::stod(value);
    } else if (name == "--centre") {
      options.centre = value;
    } else if (name == "--json") {
      options.jsonOut = value;
    } else {
      std::fprintf(stderr,
                   "Usage: kelvaro-bench-window [--idle-seconds S] [--interval-ms N] "
                   "[--seconds S] [--restock-every S] [--centre URL] [--json PATH]\n");
      return std::nullopt;
    }
  }
  return options;
}

// The restocks the exchange is told to make, and when it started on this process's clock.
struct RestockPlan {
  std::vector<double> times;
  std::optional<Clock::time_point> exchangeStart;
};

// The alarms the wave output was asked to play, as its test seam saw them.
struct AlarmLog {
  std::mutex mutex;
  std::vector<bench::Alarm> alarms;
};

// What the polling measured (nothing when the run was idle only).
struct PollFigures {
  long lines = 0;
  double rate = 0, cpuPerCheck = 0, exitMs = 0;
  std::uint64_t rssEnd = 0;
  std::uint64_t logBytes = 0;
  std::uint64_t heapsCreated = 0, heapsDestroyed = 0;
  bench::WrittenToLine writtenToLine;
  // The window's thread (this one) per line, Qt's pooled threads per check; the RSS and log bytes
  // after the first minute and right after Stop (before exit lets the window go); the whole log
  // copied with Ctrl+A, Ctrl+C.
  double windowCpuPerLine = 0, poolCpuPerCheck = 0;
  int pooledThreads = 0;
  std::uint64_t rssMinute = 0, logBytesMinute = 0, rssPolled = 0;
  bool copied = false;
  double copyMs = 0;
  int restockCount = 0, alarmed = 0;
  double worstMs = 0, worstOver = -1e9, meanMs = 0;
};

// The user's copy of the whole log, as keys pressed in the box: whether the clipboard then holds
// `text`, and how long the copy took.
std::pair<bool, double> CopyTheWholeLog(platform::LogBox* log, const QString& text) {
  QGuiApplication::clipboard()->clear();
  const auto copyStart = Clock::now();
  for (const int key : {Qt::Key_A, Qt::Key_C}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier,
                    QString(QChar(key - Qt::Key_A + 1)));
    QCoreApplication::sendEvent(log, &press);
  }
  const QString clipboard = QGuiApplication::clipboard()->text();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - copyStart).count();
  const bool copied = clipboard == text;
  QGuiApplication::clipboard()->clear();
  return {copied, ms};
}

// Each insertion's text, read back from the box (it only ever grows at its end): the lines in it,
// with the moment they arrived.
std::vector<bench::LineArrival> ArrivalsIn(const QString& text,
                                           std::span<const Insertion> insertions) {
  std::vector<bench::LineArrival> arrivals;
  for (const Insertion& insertion : insertions) {
    const std::string piece = text.mid(insertion.position, insertion.added).toStdString();
    for (std::size_t at = piece.find(kStockMarker); at != std::string::npos;
         at = piece.find(kStockMarker, at + 1)) {
      arrivals.push_back(
          {bench::ReplyTagOfLine(std::string_view(piece).substr(at)), insertion.atNs});
    }
  }
  return arrivals;
}

// Polls with the window's own Start for the run's time, then Stop and the session's exit.
PollFigures PollIntoTheWindow(const Options& options, ProgramSession& session,
                              bench::DemoExchange& exchange, const RestockPlan& restocks,
                              AlarmLog& alarmLog) {
  PollFigures f;
  MainWindow* window = session.Window();
  window->IntervalBox()->setText(QString::number(options.intervalMs));
  // Filled in place, so that the observer's own bookkeeping stays small beside the box's.
  std::vector<Insertion> insertions(
      static_cast<std::size_t>(options.seconds * 1000.0 / std::max(1, options.intervalMs)) + 4096);
  std::size_t inserted = 0;
  QObject::connect(window->LogBox(), &platform::LogBox::contentsChange,
                   [&](qint64 position, qint64, qint64 added) {
                     if (added > 0 && inserted < insertions.size()) {
                       insertions[inserted++] = {position, added, bench::MonotonicNanoseconds()};
                     }
                   });
  (void)bench::TakeReplyTimes(exchange.port());
  const platform::ScriptHeapCounts heapsBefore = platform::CountScriptHeaps();
  platform::LogBox* log = window->LogBox();
  const bench::NamedThreads poolStart = bench::QtPooledThreads();
  const double windowCpuStart = bench::ThreadCpuSeconds();
  const double cpuStart = bench::ProcessCpuSeconds();
  const auto start = Clock::now();
  window->OnStartClicked();
  if (options.seconds > 60) {
    RunEventsFor(60);
    f.rssMinute = bench::ResidentBytes();
    f.logBytesMinute = static_cast<std::uint64_t>(log->toPlainText().toUtf8().size());
    RunEventsFor(options.seconds - 60);
  } else {
    RunEventsFor(options.seconds);
  }
  window->OnStopClicked();
  const auto stop = Clock::now();
  // As exit does: wait for the running checks while their lines land, then read the box.
  WaitForWorkers([log] { log->ServeAppendsFor(std::chrono::milliseconds(5)); });
  const double windowCpu = bench::ThreadCpuSeconds() - windowCpuStart;
  const bench::NamedThreads poolEnd = bench::QtPooledThreads();
  f.rssPolled = bench::ResidentBytes();
  const QString text = log->toPlainText();
  std::tie(f.copied, f.copyMs) = CopyTheWholeLog(log, text);
  QObject::disconnect(log, &platform::LogBox::contentsChange, nullptr, nullptr);
  session.Exit();
  const auto exited = Clock::now();
  const double cpuEnd = bench::ProcessCpuSeconds();
  const platform::ScriptHeapCounts heapsAfter = platform::CountScriptHeaps();
  f.heapsCreated = heapsAfter.created - heapsBefore.created;
  f.heapsDestroyed = heapsAfter.destroyed - heapsBefore.destroyed;
  const std::vector<bench::LineArrival> arrivals =
      ArrivalsIn(text, std::span<const Insertion>(insertions).first(inserted));
  f.writtenToLine = bench::MeasureWrittenToLine(exchange.port(), arrivals);
  f.rssEnd = bench::ResidentBytes();
  f.exitMs = std::chrono::duration<double, std::milli>(exited - stop).count();
  const double elapsed = std::chrono::duration<double>(stop - start).count();
  // The lines in the box, as the user sees them.
  f.lines = static_cast<long>(text.count(QLatin1Char('\n')));
  f.logBytes = static_cast<std::uint64_t>(text.toUtf8().size());
  f.rate = f.lines / elapsed;
  f.cpuPerCheck = f.lines > 0 ? (cpuEnd - cpuStart) * 1e6 / f.lines : 0;
  f.windowCpuPerLine = f.lines > 0 ? windowCpu * 1e6 / f.lines : 0;
  f.poolCpuPerCheck = f.lines > 0 ? (poolEnd.cpuSeconds - poolStart.cpuSeconds) * 1e6 / f.lines : 0;
  f.pooledThreads = poolEnd.count;

  if (restocks.exchangeStart) {
    const bench::RestockFigures matched = bench::MatchRestocksToAlarms(
        alarmLog.alarms, restocks.times, *restocks.exchangeStart, start, stop, options.intervalMs);
    f.restockCount = matched.restocks;
    f.alarmed = matched.alarmed;
    f.meanMs = matched.meanMs;
    f.worstMs = matched.worstMs;
    f.worstOver = matched.worstOverBoundMs;
  }
  return f;
}

void PrintPollFigures(const Options& options, std::uint64_t idleRss, const PollFigures& f) {
  std::printf(
      "  polling into the window: interval %d ms for %.1f s: %ld lines, %.1f checks/s, "
      "CPU %.1f us per check, exit %.1f ms after Stop, RSS %.1f -> %.1f MiB, log %.2f "
      "MiB (UTF-8)\n",
      options.intervalMs, options.seconds, f.lines, f.rate, f.cpuPerCheck, f.exitMs,
      idleRss / 1048576.0, f.rssEnd / 1048576.0, f.logBytes / 1048576.0);
  std::printf(
      "  the window's thread %.1f us per line; Qt's pooled threads %.1f us per check (%d "
      "threads); RSS after Stop %.1f MiB",
      f.windowCpuPerLine, f.poolCpuPerCheck, f.pooledThreads, f.rssPolled / 1048576.0);
  if (f.rssMinute > 0) {
    const double grown = static_cast<double>(f.rssPolled) - static_cast<double>(f.rssMinute);
    const double logged = static_cast<double>(f.logBytes) - static_cast<double>(f.logBytesMinute);
    std::printf("; from minute 1: RSS %.1f -> %.1f MiB for %.2f MiB of lines, %.2f x",
                f.rssMinute / 1048576.0, f.rssPolled / 1048576.0, logged / 1048576.0,
                logged > 0 ? grown / logged : 0);
  }
  std::printf("\n  Ctrl+A, Ctrl+C of the whole log: %s in %.1f ms\n",
              f.copied ? "copied whole" : "NOT copied", f.copyMs);
  bench::PrintWrittenToLine("the log box", f.writtenToLine);
  std::printf("  engine heaps: %llu created, %llu destroyed\n",
              static_cast<unsigned long long>(f.heapsCreated),
              static_cast<unsigned long long>(f.heapsDestroyed));
  if (f.restockCount > 0) {
    std::printf(
        "  restocks %d, alarmed %d; restock to alarm mean %.2f ms, worst %.2f ms; "
        "worst against interval + reply + 5 ms: %+.2f ms\n",
        f.restockCount, f.alarmed, f.meanMs, f.worstMs, f.worstOver);
  }
}

void WriteJson(const Options& options, std::uint64_t idleRss, std::uint64_t rssBeforeQt,
               const PollFigures& f) {
  std::ofstream out(options.jsonOut);
  out << "{\"idle_rss\":" << idleRss << ",\"rss_before_gui\":" << rssBeforeQt
      << ",\"interval_ms\":" << options.intervalMs << ",\"seconds\":" << options.seconds
      << ",\"lines\":" << f.lines << ",\"rate\":" << f.rate
      << ",\"cpu_per_check_us\":" << f.cpuPerCheck << ",\"exit_ms\":" << f.exitMs
      << ",\"rss_end\":" << f.rssEnd << ",\"log_bytes\":" << f.logBytes
      << ",\"restocks\":" << f.restockCount << ",\"restocks_alarmed\":" << f.alarmed
      << ",\"restock_mean_ms\":" << f.meanMs << ",\"restock_worst_ms\":" << f.worstMs
      << ",\"restock_worst_over_bound_ms\":" << (f.alarmed > 0 ? f.worstOver : 0)
      << ",\"platform\":" << bench::JsonQuote(QGuiApplication::platformName().toStdString())
      << ",\"tagged_lines\":" << f.writtenToLine.taggedLines
      << ",\"matched_lines\":" << f.writtenToLine.matchedLines
      << ",\"written_to_line_p50_us\":" << f.writtenToLine.p50Us
      << ",\"written_to_line_p99_us\":" << f.writtenToLine.p99Us
      << ",\"heaps_created\":" << f.heapsCreated << ",\"heaps_destroyed\":" << f.heapsDestroyed
      << ",\"window_thread_cpu_per_line_us\":" << f.windowCpuPerLine
      << ",\"pool_cpu_per_check_us\":" << f.poolCpuPerCheck
      << ",\"pooled_threads\":" << f.pooledThreads << ",\"rss_minute\":" << f.rssMinute
      << ",\"log_bytes_minute\":" << f.logBytesMinute << ",\"rss_polled\":" << f.rssPolled
      << ",\"copy_ok\":" << (f.copied ? "true" : "false") << ",\"copy_ms\":" << f.copyMs << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    return 2;
  }
  const Options& options = *parsed;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  RestockPlan restocks;
  std::vector<std::string> exchangeOptions;
  if (options.restockEvery > 0 && options.seconds > 0) {
    restocks.times = bench::RestockTimes(options.idleSeconds + 1.0, options.restockEvery,
                                         options.idleSeconds + options.seconds);
    exchangeOptions = {"--stock", bench::StockSchedule(restocks.times, options.restockEvery)};
  }
  if (!options.centre.empty() && !restocks.times.empty()) {
    std::fprintf(stderr, "kelvaro-bench-window: --restock-every needs an exchange of its own\n");
    return 2;
  }
  std::unique_ptr<bench::DemoExchange> ownExchange =
      options.centre.empty() ? std::make_unique<bench::DemoExchange>(exchangeOptions)
                             : bench::DemoExchange::Attach(options.centre);
  if (!ownExchange || !ownExchange->Running()) {
    return 1;
  }
  bench::DemoExchange& exchange = *ownExchange;
  if (!restocks.times.empty()) {
    restocks.exchangeStart = exchange.StartInstant();
  }

  const std::uint64_t rssBeforeQt = bench::ResidentBytes();
  int qtArgc = 1;
  char name[] = "kelvaro";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);

  AlarmLog alarmLog;
  ProgramOptions programOptions;
  programOptions.exchangeCentre = exchange.Centre();
  ProgramSession session(programOptions);
  session.Start();
  // After start-up, which registered the real classes: the same class, timed; and the alarm seen.
  bench::RegisterTimedHttpRequestClass();
  platform::SetWaveOutputObserver([&](std::span<const unsigned char>) {
    const bench::Alarm alarm{Clock::now(), bench::LastSend()};
    std::lock_guard lock(alarmLog.mutex);
    alarmLog.alarms.push_back(alarm);
  });
  RunEventsFor(options.idleSeconds);
  const std::uint64_t idleRss = bench::ResidentBytes();
  std::printf("kelvaro-bench-window: idle window RSS %.1f MiB (before the GUI library %.1f MiB)\n",
              idleRss / 1048576.0, rssBeforeQt / 1048576.0);

  PollFigures figures;
  figures.rssEnd = idleRss;
  if (options.seconds > 0) {
    figures = PollIntoTheWindow(options, session, exchange, restocks, alarmLog);
    PrintPollFigures(options, idleRss, figures);
  } else {
    session.Exit();
  }
  platform::SetWaveOutputObserver({});

  if (!options.jsonOut.empty()) {
    WriteJson(options, idleRss, rssBeforeQt, figures);
  }
  return 0;
}
