// One append to the log box when it already holds 10^3 and 10^6 lines, on Qt's offscreen
// platform, with the box shown at its place and size in the window.
//   Append:      the append alone (caret to the end, scroll into view, insert).
//   AppendPaint: the append, a forced repaint and the window's events that follow it. A box that
//                holds its paints until the display's frame ends skips the forced repaint while
//                it holds them, so this no longer shows what a line costs at short intervals.
//   Stream:      lines coming one per interval (1 ms, 20 ms), each appended as the window's
//                thread does it, with the window's events in between as its event loop runs
//                them (the painting included) and the thread asleep the rest of the time. It
//                reports the window thread's CPU time per line, the box's paints per line and
//                the CPU of Qt's pooled threads per line (none should run for a paint).
//   CopyAll:     Ctrl+A, Ctrl+C in a box of 300,000 lines, and whether the clipboard got it all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <time.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "platform/widgets/log_box.h"

namespace {

using kelvaro::platform::LogBox;

const QString kLine = QStringLiteral("2026-1-22 12:34:56:123 >>> Stock:0\r\n");

struct FilledBox {
  std::unique_ptr<QWidget> window;
  LogBox* box = nullptr;
};

// One shown box per size, filled the way the program fills it (one line per append, in batches
// to keep the set-up short), reused by every benchmark of that size.
// Each benchmark appends a fixed number of lines to a box of its own, so that the box it measures
// holds the number of lines it names, give or take a half at 10^3 (the cost does not depend on
// it, as the 10^6 figures show).
constexpr long kAppends = 100;
constexpr int kRepetitions = 5;  // the report takes the median

std::map<std::string, FilledBox> boxes;  // emptied before the application object goes

LogBox* BoxWith(const std::string& kind, long lines) {
  const std::string benchmark = kind + std::to_string(lines);
  auto it = boxes.find(benchmark);
  if (it != boxes.end()) {
    return it->second.box;
  }
  FilledBox filled;
  filled.window = std::make_unique<QWidget>();
  filled.window->setFixedSize(297, 229);
  filled.box = new LogBox(filled.window.get());
  filled.box->setGeometry(7, 3, 280, 176);
  filled.window->show();
  QString batch;
  constexpr long kBatch = 1000;
  for (long i = 0; i < kBatch; ++i) {
    batch += kLine;
  }
  for (long done = 0; done < lines; done += kBatch) {
    filled.box->AppendAtEnd(
        done + kBatch <= lines ? batch
                               : batch.left(static_cast<qsizetype>((lines - done) * kLine.size())));
  }
  QApplication::processEvents();
  LogBox* box = filled.box;
  boxes.emplace(benchmark, std::move(filled));
  return box;
}

void BM_LogBoxAppend(benchmark::State& state) {
  LogBox* box = BoxWith("append", state.range(0));
  for (auto _ : state) {
    box->AppendAtEnd(kLine);
  }
  QApplication::processEvents();
  state.counters["lines"] = static_cast<double>(box->LineCount() - 1);
}
BENCHMARK(BM_LogBoxAppend)
    ->Arg(1000)
    ->Arg(1000000)
    ->Iterations(kAppends)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);

void BM_LogBoxAppendPaint(benchmark::State& state) {
  LogBox* box = BoxWith("paint", state.range(0));
  for (auto _ : state) {
    box->AppendAtEnd(kLine);
    box->repaint();
    QApplication::processEvents();
  }
  state.counters["lines"] = static_cast<double>(box->LineCount() - 1);
}
BENCHMARK(BM_LogBoxAppendPaint)
    ->Arg(1000)
    ->Arg(1000000)
    ->Iterations(kAppends)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);

class PaintCounter : public QObject {
 public:
  long paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
    }
    return QObject::eventFilter(watched, event);
  }
};

void BM_LogBoxStream(benchmark::State& state) {
  LogBox* box = BoxWith("stream", state.range(0));
  const auto interval = std::chrono::microseconds(state.range(1));
  PaintCounter counter;
  box->viewport()->installEventFilter(&counter);
  QTimer tick;
  tick.setSingleShot(true);
  tick.setTimerType(Qt::PreciseTimer);
  bool ticked = false;
  QObject::connect(&tick, &QTimer::timeout, [&] { ticked = true; });
  auto next = std::chrono::steady_clock::now();
  const kelvaro::bench::NamedThreads poolStart = kelvaro::bench::QtPooledThreads();
  const double cpuStart = kelvaro::bench::ThreadCpuSeconds();
  for (auto _ : state) {
    box->AppendAtEnd(kLine);
    // The rest of the interval in the event loop, asleep whenever no event waits.
    next += interval;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    ticked = false;
    tick.start(static_cast<int>(std::max<long>(0, left.count())));
    while (!ticked) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  const double cpu = kelvaro::bench::ThreadCpuSeconds() - cpuStart;
  const kelvaro::bench::NamedThreads poolEnd = kelvaro::bench::QtPooledThreads();
  box->viewport()->removeEventFilter(&counter);
  const auto lines = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_line"] = cpu * 1e6 / lines;
  state.counters["paints_per_line"] = static_cast<double>(counter.paints) / lines;
  // Qt's pooled threads (the raster engine's fills among them), in clock ticks.
  state.counters["pool_us_per_line"] = (poolEnd.cpuSeconds - poolStart.cpuSeconds) * 1e6 / lines;
  state.counters["pooled_threads"] = poolEnd.count;
}
BENCHMARK(BM_LogBoxStream)
    ->Args({1000, 1000})
    ->Iterations(500)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogBoxStream)
    ->Args({1000, 20000})
    ->Iterations(50)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

// The user's copy of the whole log, Ctrl+A then Ctrl+C in the box, at 300,000 lines: the time
// until the clipboard holds it, and whether it holds all of it.
void BM_LogBoxCopyAll(benchmark::State& state) {
  LogBox* box = BoxWith("copy", state.range(0));
  const QString text = box->toPlainText();
  bool whole = true;
  for (auto _ : state) {
    for (const int key : {Qt::Key_A, Qt::Key_C}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier,
                      QString(QChar(key - Qt::Key_A + 1)));
      QCoreApplication::sendEvent(box, &press);
    }
    whole = whole && QGuiApplication::clipboard()->text() == text;
  }
  QGuiApplication::clipboard()->clear();
  state.counters["copied_whole"] = whole ? 1 : 0;
  state.counters["lines"] = static_cast<double>(box->LineCount() - 1);
}
BENCHMARK(BM_LogBoxCopyAll)->Arg(300000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  int qtArgc = 1;
  char name[] = "kelvaro-bench-log-box";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boxes.clear();
  return 0;
}
