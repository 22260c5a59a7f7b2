// kelvaro-bench-window: the program itself in this process, on Qt's offscreen platform: the real
// start-up, main window, timer, worker threads, checks and log box, pointed at a demo exchange
// of its own.
//
// It reports the idle window's RSS, and then polls with the window's own Start at the given
// interval for the given time (its Stop and exit after that), counting the lines that reached the
// log box, the CPU time per check and, with --restock-every, the time from each restock at the
// exchange to the alarm's start (the wave output's test seam records when it is asked to play).
#include <stdlib.h>

#include <QApplication>
#include <QEventLoop>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/interval_box.h"
#include "platform/log_box.h"
#include "platform/wave_output.h"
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
  std::string jsonOut;
};

// The window's message loop, for a while.
void RunEventsFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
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
    } else if (name == "--json") {
      options.jsonOut = value;
    } else {
      std::fprintf(stderr,
                   "Usage: kelvaro-bench-window [--idle-seconds S] [--interval-ms N] "
                   "[--seconds S] [--restock-every S] [--json PATH]\n");
      return 2;
    }
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  std::vector<double> restocks;
  std::vector<std::string> exchangeOptions;
  if (options.restockEvery > 0 && options.seconds > 0) {
    std::ostringstream schedule;
    schedule.precision(6);
    schedule << std::fixed << "0@0";
    const double first = options.idleSeconds + 1.0;
    for (double t = first; t + options.restockEvery / 2 < options.idleSeconds + options.seconds;
         t += options.restockEvery) {
      restocks.push_back(t);
      schedule << ",3@" << t << ",0@" << t + options.restockEvery / 2;
    }
    exchangeOptions = {"--stock", schedule.str()};
  }
  bench::DemoExchange exchange(exchangeOptions);
  if (!exchange.Running()) {
    return 1;
  }
  const std::optional<Clock::time_point> exchangeStart =
      restocks.empty() ? std::nullopt : exchange.StartInstant();

  const std::uint64_t rssBeforeQt = bench::ResidentBytes();
  int qtArgc = 1;
  char name[] = "kelvaro";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);

  struct Alarm {
    Clock::time_point at;
    bench::SendTimes send;
  };
  std::mutex alarmMutex;
  std::vector<Alarm> alarms;

  ProgramOptions programOptions;
  programOptions.exchangeCentre = exchange.Centre();
  ProgramSession session(programOptions);
  session.Start();
  // After start-up, which registered the real classes: the same class, timed; and the alarm seen.
  bench::RegisterTimedHttpRequestClass();
  platform::SetWaveOutputObserver([&](std::span<const unsigned char>) {
    const Alarm alarm{Clock::now(), bench::LastSend()};
    std::lock_guard lock(alarmMutex);
    alarms.push_back(alarm);
  });
  MainWindow* window = session.Window();
  RunEventsFor(options.idleSeconds);
  const std::uint64_t idleRss = bench::ResidentBytes();
  std::printf("kelvaro-bench-window: idle window RSS %.1f MiB (before the GUI library %.1f MiB)\n",
              idleRss / 1048576.0, rssBeforeQt / 1048576.0);

  long lines = 0;
  double rate = 0, cpuPerCheck = 0, exitMs = 0;
  std::uint64_t rssEnd = idleRss;
  std::uint64_t logBytes = 0;
  int restockCount = 0, alarmed = 0;
  double worstMs = 0, worstOver = -1e9, meanMs = 0;
  if (options.seconds > 0) {
    window->IntervalBox()->setText(QString::number(options.intervalMs));
    const double cpuStart = bench::ProcessCpuSeconds();
    const auto start = Clock::now();
    window->OnStartClicked();
    RunEventsFor(options.seconds);
    window->OnStopClicked();
    const auto stop = Clock::now();
    // As exit does: wait for the running checks while their lines land, then read the box.
    platform::LogBox* log = window->LogBox();
    WaitForWorkers([log] { log->ServeAppendsFor(std::chrono::milliseconds(5)); });
    const QString text = log->toPlainText();
    session.Exit();
    const auto exited = Clock::now();
    const double cpuEnd = bench::ProcessCpuSeconds();
    rssEnd = bench::ResidentBytes();
    exitMs = std::chrono::duration<double, std::milli>(exited - stop).count();
    const double elapsed = std::chrono::duration<double>(stop - start).count();
    // The lines in the box, as the user sees them.
    lines = static_cast<long>(text.count(QLatin1Char('\n')));
    logBytes = static_cast<std::uint64_t>(text.toUtf8().size());
    rate = lines / elapsed;
    cpuPerCheck = lines > 0 ? (cpuEnd - cpuStart) * 1e6 / lines : 0;

    if (exchangeStart) {
      std::sort(alarms.begin(), alarms.end(),
                [](const Alarm& a, const Alarm& b) { return a.at < b.at; });
      double total = 0;
      for (double t : restocks) {
        const auto restock = *exchangeStart + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(t));
        if (restock < start || restock >= stop) {
          continue;
        }
        ++restockCount;
        auto it =
            std::lower_bound(alarms.begin(), alarms.end(), restock,
                             [](const Alarm& a, Clock::time_point when) { return a.at < when; });
        if (it == alarms.end()) {
          continue;
        }
        ++alarmed;
        const double delay = std::chrono::duration<double, std::milli>(it->at - restock).count();
        const double reply =
            it->send.valid
                ? std::chrono::duration<double, std::milli>(it->send.end - it->send.begin).count()
                : 0;
        total += delay;
        worstMs = std::max(worstMs, delay);
        worstOver = std::max(worstOver, delay - (options.intervalMs + reply + 5.0));
      }
      meanMs = alarmed > 0 ? total / alarmed : 0;
    }
    std::printf(
        "  polling into the window: interval %d ms for %.1f s: %ld lines, %.1f checks/s, "
        "CPU %.1f us per check, exit %.1f ms after Stop, RSS %.1f -> %.1f MiB, log %.2f "
        "MiB (UTF-8)\n",
        options.intervalMs, options.seconds, lines, rate, cpuPerCheck, exitMs, idleRss / 1048576.0,
        rssEnd / 1048576.0, logBytes / 1048576.0);
    if (restockCount > 0) {
      std::printf(
          "  restocks %d, alarmed %d; restock to alarm mean %.2f ms, worst %.2f ms; "
          "worst against interval + reply + 5 ms: %+.2f ms\n",
          restockCount, alarmed, meanMs, worstMs, worstOver);
    }
  } else {
    session.Exit();
  }
  platform::SetWaveOutputObserver({});

  if (!options.jsonOut.empty()) {
    std::ofstream out(options.jsonOut);
    out << "{\"idle_rss\":" << idleRss << ",\"rss_before_gui\":" << rssBeforeQt
        << ",\"interval_ms\":" << options.intervalMs << ",\"seconds\":" << options.seconds
        << ",\"lines\":" << lines << ",\"rate\":" << rate << ",\"cpu_per_check_us\":" << cpuPerCheck
        << ",\"exit_ms\":" << exitMs << ",\"rss_end\":" << rssEnd << ",\"log_bytes\":" << logBytes
        << ",\"restocks\":" << restockCount << ",\"restocks_alarmed\":" << alarmed
        << ",\"restock_mean_ms\":" << meanMs << ",\"restock_worst_ms\":" << worstMs
        << ",\"restock_worst_over_bound_ms\":" << (alarmed > 0 ? worstOver : 0) << "}\n";
  }
  return 0;
}
