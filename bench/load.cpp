// kelvaro-load: the program's polling, whole, without the window.
//
// A tick loop on the main thread stands in for the window's timer (a precise timer whose missed
// ticks are dropped, not queued); every tick starts one worker thread with StartWorkerThread and
// InventoryWorker, as the window's OnPollTimer does, so each worker runs the real
// RunInventoryCheck: the real WebRequest on the real HTTP request object, the real program-wide
// document and its lock, the real timestamps and time text. Only the log box is replaced, by a
// sink that keeps every line (as the box would) and timestamps it.
//
// Two observers are added and do nothing else: the HTTP request class is registered wrapped, so
// that a worker knows when its reply arrived (Send returned), and the wave output's test seam
// records when an alarm starts. The demo exchange runs as a child process on a free loopback port,
// or is one already running (--centre), whose CPU then counts for neither side.
//
// With an exchange that tags its replies (--tag-replies), the time from the exchange's writing of
// a reply to its line reaching the log is measured too, on the machine's monotonic clock.
//
// Afterwards the Python baseline (bench/baseline.py: urllib and json, one check after another)
// runs against the same exchange, and the figures are printed side by side with their ratios.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "check/inventory_check.h"
#include "check/log_line.h"
#include "common/spawn_child.h"
#include "platform/automation/apartment.h"
#include "platform/script/script_control.h"
#include "platform/script/script_heap.h"
#include "platform/sound/wave_output.h"
#include "restocks.h"
#include "shell/program_document.h"
#include "shell/worker_threads.h"
#include "timed_request.h"

namespace {

using namespace kelvaro;
using bench::Clock;
using bench::SendTimes;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double MiB(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// ---- Options ----

struct Options {
  double intervalMs = 1;
  double seconds = 10;
  long checks = 0;  // when > 0, stop after this many ticks instead
  std::string exchangeBinary;
  std::string centre;  // a running exchange to use instead of starting one
  std::vector<std::string> exchangeOptions;
  double restockEvery = 0;  // seconds between restocks; 0: the stock stays 0
  std::string baseline;     // path of baseline.py; empty: no baseline
  std::string python = "python3";
  double baselineSeconds = -1;  // default: the same as ours
  std::string jsonOut;
  std::string label;
  // Ticks stop early when this many workers are alive at once: the checks cannot keep up, and
  // the run would only pile up threads.
  long maxAlive = 4000;
};

void Usage() {
  std::fputs(
      "Usage: kelvaro-load [options]\n"
      "  --interval-ms N        polling interval (default 1)\n"
      "  --seconds S            run for S seconds (default 10)\n"
      "  --checks N             run for N ticks instead\n"
      "  --restock-every S      stock 3 for S/2 seconds every S seconds (default: stock 0)\n"
      "  --exchange PATH        the demo exchange binary (default: this build's)\n"
      "  --exchange-option OPT  an extra option for it (repeatable), e.g. --latency=2\n"
      "  --centre URL           use the demo exchange running at URL (http://127.0.0.1:PORT)\n"
      "  --baseline PATH        run the Python baseline too (bench/baseline.py)\n"
      "  --python PATH          its interpreter (default python3)\n"
      "  --baseline-seconds S   its run time (default: the same as ours)\n"
      "  --json PATH            also write the figures as JSON\n"
      "  --label TEXT           a name for this run in the JSON\n"
      "  --max-alive N          stop ticking early when N workers are alive (default 4000)\n",
      stderr);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kelvaro-load: %s needs a value\n", name.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (name == "--interval-ms") {
      options.intervalMs = std::stod(value());
    } else if (name == "--seconds") {
      options.seconds = std::stod(value());
    } else if (name == "--checks") {
      options.checks = std::stol(value());
    } else if (name == "--restock-every") {
      options.restockEvery = std::stod(value());
    } else if (name == "--exchange") {
      options.exchangeBinary = value();
    } else if (name == "--centre") {
      options.centre = value();
    } else if (name == "--exchange-option") {
      options.exchangeOptions.push_back(value());
    } else if (name == "--baseline") {
      options.baseline = value();
    } else if (name == "--python") {
      options.python = value();
    } else if (name == "--baseline-seconds") {
      options.baselineSeconds = std::stod(value());
    } else if (name == "--json") {
      options.jsonOut = value();
    } else if (name == "--label") {
      options.label = value();
    } else if (name == "--max-alive") {
      options.maxAlive = std::stol(value());
    } else {
      Usage();
      return std::nullopt;
    }
  }
  if (options.intervalMs <= 0 || (options.seconds <= 0 && options.checks <= 0)) {
    Usage();
    return std::nullopt;
  }
  return options;
}

// ---- Observers ----

// The log: every line, as the box keeps them, and when each arrived.
struct LogSink {
  std::mutex mutex;
  std::string text;
  long lines = 0;
  long emptyStock = 0;
  long malformed = 0;
  // Filled in place: the samples' memory is taken and touched before the run, so that the
  // tool's own bookkeeping does not show as growth of the process.
  std::vector<double> replyToLineUs;
  std::size_t samples = 0;
  std::vector<bench::LineArrival> arrivals;  // one per line, for a tagging exchange
  std::size_t arrived = 0;
  double checkMsTotal = 0;
  std::vector<long> perSecond;  // lines by whole second since the start
  std::size_t seconds = 0;      // of perSecond, the seconds that saw a line (up to the last)
  Clock::time_point start;
  Clock::time_point lastLine;

  void Append(const Text& line) {
    const auto now = Clock::now();
    const std::string_view bytes = line.view();
    const std::optional<std::string_view> stock = StockOfLogLine(bytes);
    const bool wellFormed = stock && bytes.ends_with("\r\n");
    const bool empty = wellFormed && stock->empty();
    const double latency = bench::LastSend().valid ? Micros(now - bench::LastSend().end) : -1;
    const double checkMs =
        bench::LastSend().valid ? Micros(now - bench::LastSend().created) / 1000.0 : 0;
    const bench::LineArrival arrival{bench::ReplyTagOfLine(bytes), bench::MonotonicNanoseconds()};
    std::lock_guard lock(mutex);
    if (arrived < arrivals.size()) {
      arrivals[arrived++] = arrival;
    }
    text.append(bytes);
    ++lines;
    lastLine = std::max(lastLine, now);
    emptyStock += empty ? 1 : 0;
    malformed += wellFormed ? 0 : 1;
    if (latency >= 0) {
      if (samples < replyToLineUs.size()) {
        replyToLineUs[samples++] = latency;
      }
    }
    checkMsTotal += checkMs;
    const auto second = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    if (second >= perSecond.size()) {
      perSecond.resize(second + 1, 0);
    }
    ++perSecond[second];
    seconds = std::max(seconds, second + 1);
  }
};

struct AlarmLog {
  std::mutex mutex;
  std::vector<bench::Alarm> alarms;
};

// ---- Results ----

struct Figures {
  long checks = 0;
  double seconds = 0;
  double rate = 0;
  double cpuPerCheckUs = 0;
  double latencyP50Us = 0;
  double latencyP99Us = 0;
  double peakThreads = 0;
  std::uint64_t rssStart = 0;
  std::uint64_t rssEnd = 0;
  std::uint64_t logBytes = 0;
  bool valid = false;
};

struct OurRun {
  Figures figures;
  long ticks = 0;
  long lostTicks = 0;
  long emptyStock = 0;
  long malformed = 0;
  long exchangeRequests = -1;
  bool stoppedEarly = false;
  double tickSeconds = 0;
  long peakProcessThreads = 0;
  long threadsBefore = 0;
  long threadsAfter = 0;
  double drainMs = 0;
  double minSecondRate = 0;
  std::uint64_t rssWarm = 0;
  std::uint64_t logBytesAfterWarm = 0;
  double expectedAlive = 0;  // rate x mean check duration
  double meanCheckMs = 0;
  // Restocks.
  int restocks = 0;
  int restocksAlarmed = 0;
  double restockWorstMs = 0;
  double restockWorstOverBoundMs = -1e9;  // worst (delay - interval - reply - 5 ms)
  double restockMeanMs = 0;
  long alarms = 0;
  // Reply written (at the exchange) to its line in the log, when the exchange tags its replies.
  bench::WrittenToLine writtenToLine;
  // Engine heaps over the run (from the first tick until every worker ended).
  std::uint64_t heapsCreated = 0;
  std::uint64_t heapsDestroyed = 0;
};

std::string FiguresJson(const Figures& f) {
  std::ostringstream out;
  out << "{\"checks\":" << f.checks << ",\"seconds\":" << f.seconds << ",\"rate\":" << f.rate
      << ",\"cpu_per_check_us\":" << f.cpuPerCheckUs << ",\"latency_p50_us\":" << f.latencyP50Us
      << ",\"latency_p99_us\":" << f.latencyP99Us << ",\"peak_threads\":" << f.peakThreads
      << ",\"rss_start\":" << f.rssStart << ",\"rss_end\":" << f.rssEnd
      << ",\"log_bytes\":" << f.logBytes << "}";
  return out.str();
}

// ---- Our run ----

void SleepUntil(Clock::time_point when) {
  const auto since = when.time_since_epoch();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  ts.tv_nsec = static_cast<long>((since - std::chrono::seconds(ts.tv_sec)).count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// What the checks are given, as the shell gives it at start-up: the program-wide document, the
// sink for the log, and a count of the stocks handed on.
void InstallCheckSetup(LogSink& sink, std::atomic<long>& stockReports,
                       const bench::DemoExchange& exchange) {
  InventoryCheckSetup setup;
  setup.document = ProgramDocument();
  setup.documentLock = &ProgramDocumentLock();
  setup.appendToLog = [&sink](const Text& line) { sink.Append(line); };
  // As in the program, every logged stock is handed on (there to the window's thread), so the
  // checks append and report one at a time, in the order of their lines.
  setup.stockLogged = [&stockReports](const Text&) {
    stockReports.fetch_add(1, std::memory_order_relaxed);
  };
  setup.exchangeCentre = Text(exchange.Centre());
  SetInventoryCheckSetup(std::move(setup));
}

// The ticks' span, and the most workers and threads seen alive during it.
struct TickSpan {
  Clock::time_point start;
  Clock::time_point stop;
  std::size_t peakAlive = 0;
  int peakThreads = 0;
};

// The window's timer, standing in: one worker per tick until the planned ticks are done or too
// many workers are alive at once.
TickSpan RunTicks(const Options& options, long plannedTicks, LogSink& sink, OurRun& run) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(options.intervalMs));
  const long warmTick = std::max(1L, plannedTicks / 10);
  TickSpan span;
  span.start = Clock::now();
  sink.start = span.start;
  Clock::time_point next = span.start;
  Clock::time_point lastSample = span.start;
  for (long tick = 0; tick < plannedTicks; ++tick) {
    next += interval;
    SleepUntil(next);
    const auto now = Clock::now();
    if (next + interval < now) {
      next = now;  // late by more than a tick: the missed ones are dropped, as the timer does
    }
    std::uint32_t threadId = 0;
    StartWorkerThread(InventoryWorker, 0, &threadId);
    ++run.ticks;
    run.lostTicks += threadId == 0 ? 1 : 0;
    const std::size_t alive = RunningWorkerCount();
    const bool newPeak = alive > span.peakAlive;
    span.peakAlive = std::max(span.peakAlive, alive);
    if (static_cast<long>(alive) >= options.maxAlive) {
      run.stoppedEarly = true;
      break;
    }
    // Reading the process's stat costs tens of microseconds of this process's CPU, which the
    // run's CPU per check counts. The thread count grows when workers do (a parked thread lives
    // for seconds), so it is read at each new peak of workers alive, and otherwise seldom.
    if (newPeak || now - lastSample >= std::chrono::milliseconds(100)) {
      lastSample = now;
      span.peakThreads = std::max(span.peakThreads, bench::ThreadCount());
    }
    if (tick + 1 == warmTick) {
      run.rssWarm = bench::ResidentBytes();
      std::lock_guard lock(sink.mutex);
      run.logBytesAfterWarm = sink.text.size();
    }
  }
  span.stop = Clock::now();
  return span;
}

// The figures the log gives once every worker has ended: the lines, their rate and latencies,
// the slowest second, and the workers one expects alive at once.
void ReadTheLog(LogSink& sink, const TickSpan& span, double cpuSeconds, int exchangePort,
                OurRun& run) {
  const double elapsed = std::chrono::duration<double>(span.stop - span.start).count();
  run.figures.checks = sink.lines;
  // Checks per second: the lines over the time from the first tick to the last line, so that
  // checks still finishing after the ticks count against the time they took.
  const double seconds =
      std::max(elapsed, std::chrono::duration<double>(sink.lastLine - span.start).count());
  run.figures.seconds = seconds;
  run.tickSeconds = elapsed;
  run.figures.rate = static_cast<double>(sink.lines) / seconds;
  run.figures.cpuPerCheckUs =
      sink.lines > 0 ? cpuSeconds * 1e6 / static_cast<double>(sink.lines) : 0;
  sink.replyToLineUs.resize(sink.samples);
  run.figures.latencyP50Us = bench::Quantile(sink.replyToLineUs, 0.50);
  run.figures.latencyP99Us = bench::Quantile(sink.replyToLineUs, 0.99);
  run.figures.peakThreads = static_cast<double>(span.peakAlive);
  sink.arrivals.resize(sink.arrived);
  run.writtenToLine = bench::MeasureWrittenToLine(exchangePort, sink.arrivals);
  run.figures.logBytes = sink.text.size();
  run.logBytesAfterWarm = sink.text.size() - run.logBytesAfterWarm;
  run.figures.valid = true;
  run.peakProcessThreads = span.peakThreads;
  run.emptyStock = sink.emptyStock;
  run.malformed = sink.malformed;
  // The slowest whole second of the run (the last, partial one left out).
  if (sink.seconds > 1) {
    const auto first = sink.perSecond.begin();
    run.minSecondRate = static_cast<double>(
        *std::min_element(first, first + static_cast<std::ptrdiff_t>(sink.seconds - 1)));
  } else if (sink.seconds == 1) {
    run.minSecondRate = static_cast<double>(sink.perSecond.front());
  }

  // Little's law: the workers one expects alive at once are the rate times the mean time a
  // check takes (from its request object's creation to its line, a lower bound).
  run.meanCheckMs = sink.lines > 0 ? sink.checkMsTotal / static_cast<double>(sink.lines) : 0;
  run.expectedAlive = run.figures.rate * run.meanCheckMs / 1000.0;
}

OurRun RunOurs(const Options& options, bench::DemoExchange& exchange,
               const std::vector<double>& restocks,
               std::optional<Clock::time_point> exchangeStart) {
  OurRun run;
  LogSink sink;
  AlarmLog alarmLog;
  platform::SetWaveOutputObserver([&](std::span<const unsigned char>) {
    const bench::Alarm alarm{Clock::now(), bench::LastSend()};
    std::lock_guard lock(alarmLog.mutex);
    alarmLog.alarms.push_back(alarm);
  });
  std::atomic<long> stockReports{0};
  InstallCheckSetup(sink, stockReports, exchange);
  RefuseNewWorkers(false);

  const long plannedTicks =
      options.checks > 0
          ? options.checks
          : static_cast<long>(std::llround(options.seconds * 1000.0 / options.intervalMs));
  sink.replyToLineUs.assign(static_cast<std::size_t>(plannedTicks), 0.0);
  sink.arrivals.assign(static_cast<std::size_t>(plannedTicks), bench::LineArrival{0, 0});
  // Reply times of earlier clients of a shared exchange are not ours.
  (void)bench::TakeReplyTimes(exchange.port());
  const platform::ScriptHeapCounts heapsBefore = platform::CountScriptHeaps();
  sink.perSecond.assign(static_cast<std::size_t>(plannedTicks * options.intervalMs / 1000) + 64, 0);
  run.threadsBefore = bench::ThreadCount();
  run.figures.rssStart = bench::ResidentBytes();
  const double cpuStart = bench::ProcessCpuSeconds();
  const TickSpan span = RunTicks(options, plannedTicks, sink, run);
  // Every worker is left to finish on its own; the wait only watches.
  while (RunningWorkerCount() > 0 && Clock::now() - span.stop < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto drained = Clock::now();
  WaitForWorkers(nullptr);
  const double cpuEnd = bench::ProcessCpuSeconds();
  const platform::ScriptHeapCounts heapsAfter = platform::CountScriptHeaps();
  run.heapsCreated = heapsAfter.created - heapsBefore.created;
  run.heapsDestroyed = heapsAfter.destroyed - heapsBefore.destroyed;
  run.figures.rssEnd = bench::ResidentBytes();
  run.threadsAfter = bench::ThreadCount();
  RefuseNewWorkers(true);
  SetInventoryCheckSetup({});
  platform::SetWaveOutputObserver({});

  run.drainMs = std::chrono::duration<double, std::milli>(drained - span.stop).count();
  ReadTheLog(sink, span, cpuEnd - cpuStart, exchange.port(), run);

  // Restock to alarm: the first alarm at or after each restock, against its bound.
  run.alarms = static_cast<long>(alarmLog.alarms.size());
  if (exchangeStart && !restocks.empty()) {
    const bench::RestockFigures matched =
        bench::MatchRestocksToAlarms(alarmLog.alarms, restocks, *exchangeStart,
                                     Clock::time_point::min(), span.stop, options.intervalMs);
    run.restocks = matched.restocks;
    run.restocksAlarmed = matched.alarmed;
    run.restockMeanMs = matched.meanMs;
    run.restockWorstMs = matched.worstMs;
    run.restockWorstOverBoundMs = matched.worstOverBoundMs;
  }
  return run;
}

// ---- The baseline ----

Figures RunBaseline(const Options& options, const bench::DemoExchange& exchange) {
  Figures figures;
  const double seconds = options.baselineSeconds >= 0 ? options.baselineSeconds : options.seconds;
  std::vector<std::string> args = {
      options.python,  options.baseline,
      "--url",         std::string(InventoryCheckUrl(Text(exchange.Centre())).view()),
      "--interval-ms", std::to_string(options.intervalMs),
      "--seconds",     std::to_string(seconds)};
  if (options.checks > 0 && options.baselineSeconds < 0) {
    args[6] = "--checks";
    args[7] = std::to_string(options.checks);
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return figures;
  }
  const pid_t pid = test::SpawnChild(
      {.argv = args, .environment = test::CurrentEnvironment(), .descriptors = {{pipeFds[1], 1}}});
  close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0) {
    waitpid(pid, &status, 0);
  }
  auto number = [&](const char* key) { return bench::JsonNumber(output, key).value_or(0); };
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
    std::fprintf(stderr, "kelvaro-load: the baseline failed (%s)\n", options.baseline.c_str());
    return figures;
  }
  figures.checks = static_cast<long>(number("checks"));
  figures.seconds = number("seconds");
  figures.rate = number("rate");
  figures.cpuPerCheckUs = number("cpu_per_check_us");
  figures.latencyP50Us = number("latency_p50_us");
  figures.latencyP99Us = number("latency_p99_us");
  figures.peakThreads = number("peak_threads");
  figures.rssStart = static_cast<std::uint64_t>(number("rss_start"));
  figures.rssEnd = static_cast<std::uint64_t>(number("rss_end"));
  figures.logBytes = static_cast<std::uint64_t>(number("log_bytes"));
  figures.valid = true;
  return figures;
}

// ---- Report ----

void PrintRow(const char* name, double ours, std::optional<double> theirs, const char* format) {
  char a[32], b[32] = "", r[32] = "";
  std::snprintf(a, sizeof a, format, ours);
  if (theirs) {
    std::snprintf(b, sizeof b, format, *theirs);
    if (*theirs != 0) {
      std::snprintf(r, sizeof r, "%.2f", ours / *theirs);
    }
  }
  std::printf("  %-32s %14s %14s %8s\n", name, a, b, r);
}

// The report on standard output: our figures beside the baseline's, then ours alone.
void PrintReport(const Options& options, const std::string& centre, const OurRun& ours,
                 const Figures& baseline, bool restocked) {
  std::optional<double> none;
  auto theirs = [&](double v) { return baseline.valid ? std::optional<double>(v) : none; };
  const Figures& f = ours.figures;
  std::printf("kelvaro-load: interval %.3g ms, %s %.6g%s, exchange %s\n", options.intervalMs,
              options.checks > 0 ? "ticks" : "for",
              options.checks > 0 ? static_cast<double>(options.checks) : options.seconds,
              options.checks > 0 ? "" : " s", centre.c_str());
  std::printf("  %-32s %14s %14s %8s\n", "", "kelvaro", baseline.valid ? "python" : "", "ratio");
  PrintRow("checks done", static_cast<double>(f.checks),
           theirs(static_cast<double>(baseline.checks)), "%.0f");
  PrintRow("run time, to the last line (s)", f.seconds, theirs(baseline.seconds), "%.2f");
  PrintRow("checks per second", f.rate, theirs(baseline.rate), "%.1f");
  PrintRow("CPU per check (us)", f.cpuPerCheckUs, theirs(baseline.cpuPerCheckUs), "%.1f");
  PrintRow("reply to log line p50 (us)", f.latencyP50Us, theirs(baseline.latencyP50Us), "%.1f");
  PrintRow("reply to log line p99 (us)", f.latencyP99Us, theirs(baseline.latencyP99Us), "%.1f");
  PrintRow("peak threads alive (workers)", f.peakThreads, theirs(baseline.peakThreads), "%.0f");
  PrintRow("RSS at start (MiB)", MiB(f.rssStart), theirs(MiB(baseline.rssStart)), "%.1f");
  PrintRow("RSS at end (MiB)", MiB(f.rssEnd), theirs(MiB(baseline.rssEnd)), "%.1f");
  PrintRow("log bytes (MiB)", MiB(f.logBytes), theirs(MiB(baseline.logBytes)), "%.2f");
  std::printf(
      "  ticks %ld (lost %ld), lines %ld (empty stock %ld, malformed %ld), exchange "
      "requests %ld\n",
      ours.ticks, ours.lostTicks, f.checks, ours.emptyStock, ours.malformed, ours.exchangeRequests);
  std::printf("  mean check %.3f ms: rate x duration = %.2f workers expected alive\n",
              ours.meanCheckMs, ours.expectedAlive);
  std::printf(
      "  slowest whole second: %.0f checks; peak process threads %ld (before %ld, after "
      "%ld); all workers ended %.1f ms after the last tick\n",
      ours.minSecondRate, ours.peakProcessThreads, ours.threadsBefore, ours.threadsAfter,
      ours.drainMs);
  const double growth = static_cast<double>(f.rssEnd) - static_cast<double>(f.rssStart);
  const double growthWarm = static_cast<double>(f.rssEnd) - static_cast<double>(ours.rssWarm);
  std::printf(
      "  RSS growth %.2f MiB = %.2f x the log bytes; after the first tenth of the run "
      "%.2f MiB = %.2f x the log bytes added since\n",
      growth / 1048576.0, f.logBytes ? growth / static_cast<double>(f.logBytes) : 0,
      growthWarm / 1048576.0,
      ours.logBytesAfterWarm ? growthWarm / static_cast<double>(ours.logBytesAfterWarm) : 0);
  bench::PrintWrittenToLine("the log", ours.writtenToLine);
  std::printf("  engine heaps: %llu created, %llu destroyed, %.3f and %.3f per check\n",
              static_cast<unsigned long long>(ours.heapsCreated),
              static_cast<unsigned long long>(ours.heapsDestroyed),
              f.checks > 0 ? static_cast<double>(ours.heapsCreated) / f.checks : 0.0,
              f.checks > 0 ? static_cast<double>(ours.heapsDestroyed) / f.checks : 0.0);
  if (restocked) {
    std::printf(
        "  restocks %d, alarmed %d, alarms %ld; restock to alarm mean %.2f ms, worst "
        "%.2f ms; worst against interval + reply + 5 ms: %+.2f ms\n",
        ours.restocks, ours.restocksAlarmed, ours.alarms, ours.restockMeanMs, ours.restockWorstMs,
        ours.restockWorstOverBoundMs);
  }
}

void WriteJson(const Options& options, double runSeconds, const OurRun& ours,
               const Figures& baseline) {
  std::ofstream out(options.jsonOut);
  out << "{\"label\":" << bench::JsonQuote(options.label) << ",\"machine\":" << bench::MachineJson()
      << ",\"interval_ms\":" << options.intervalMs << ",\"planned_seconds\":" << runSeconds
      << ",\"ours\":" << FiguresJson(ours.figures) << ",\"ticks\":" << ours.ticks
      << ",\"lost_ticks\":" << ours.lostTicks
      << ",\"stopped_early\":" << (ours.stoppedEarly ? "true" : "false")
      << ",\"tick_seconds\":" << ours.tickSeconds << ",\"max_alive\":" << options.maxAlive
      << ",\"empty_stock\":" << ours.emptyStock << ",\"malformed\":" << ours.malformed
      << ",\"exchange_requests\":" << ours.exchangeRequests
      << ",\"min_second_rate\":" << ours.minSecondRate
      << ",\"peak_process_threads\":" << ours.peakProcessThreads
      << ",\"threads_before\":" << ours.threadsBefore << ",\"threads_after\":" << ours.threadsAfter
      << ",\"drain_ms\":" << ours.drainMs << ",\"mean_check_ms\":" << ours.meanCheckMs
      << ",\"expected_alive\":" << ours.expectedAlive << ",\"rss_warm\":" << ours.rssWarm
      << ",\"log_bytes_after_warm\":" << ours.logBytesAfterWarm << ",\"restocks\":" << ours.restocks
      << ",\"restocks_alarmed\":" << ours.restocksAlarmed << ",\"alarms\":" << ours.alarms
      << ",\"restock_mean_ms\":" << ours.restockMeanMs
      << ",\"restock_worst_ms\":" << ours.restockWorstMs << ",\"restock_worst_over_bound_ms\":"
      << (ours.restocksAlarmed > 0 ? ours.restockWorstOverBoundMs : 0)
      << ",\"tagged_lines\":" << ours.writtenToLine.taggedLines
      << ",\"matched_lines\":" << ours.writtenToLine.matchedLines
      << ",\"written_to_line_p50_us\":" << ours.writtenToLine.p50Us
      << ",\"written_to_line_p99_us\":" << ours.writtenToLine.p99Us
      << ",\"heaps_created\":" << ours.heapsCreated
      << ",\"heaps_destroyed\":" << ours.heapsDestroyed
      << ",\"baseline\":" << (baseline.valid ? FiguresJson(baseline) : std::string("null"))
      << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    return 2;
  }
  const Options& options = *parsed;
  signal(SIGPIPE, SIG_IGN);

  const double runSeconds =
      options.checks > 0 ? options.checks * options.intervalMs / 1000.0 : options.seconds;
  const std::vector<double> restocks = bench::RestockTimes(1.0, options.restockEvery, runSeconds);
  std::vector<std::string> exchangeOptions = options.exchangeOptions;
  if (!restocks.empty()) {
    exchangeOptions.push_back("--stock");
    exchangeOptions.push_back(bench::StockSchedule(restocks, options.restockEvery));
  }
  std::unique_ptr<bench::DemoExchange> ownExchange =
      options.centre.empty()
          ? std::make_unique<bench::DemoExchange>(exchangeOptions, options.exchangeBinary)
          : bench::DemoExchange::Attach(options.centre);
  if (!ownExchange || !ownExchange->Running()) {
    return 1;
  }
  if (!options.centre.empty() && !restocks.empty()) {
    std::fprintf(stderr, "kelvaro-load: --restock-every needs an exchange of its own\n");
    return 2;
  }
  bench::DemoExchange& exchange = *ownExchange;
  // The stock schedule counts from the exchange's start-up: learn it on our clock.
  const std::optional<Clock::time_point> exchangeStart =
      restocks.empty() ? std::nullopt : exchange.StartInstant();

  // Start-up as the program does it: the platform's classes, the program-wide document.
  bench::RegisterTimedHttpRequestClass();
  platform::RegisterScriptControlClasses();
  platform::CoInitialize(nullptr);
  CreateProgramDocument();

  OurRun ours = RunOurs(options, exchange, restocks, exchangeStart);
  const std::string stats = exchange.Stats();
  ours.exchangeRequests = static_cast<long>(bench::JsonNumber(stats, "requests").value_or(-1));

  DestroyProgramDocument();
  platform::CoUninitialize();

  const std::string centre = exchange.Centre();
  Figures baseline;
  if (!options.baseline.empty() && options.restockEvery <= 0) {
    baseline = RunBaseline(options, exchange);
  }
  exchange.Stop();

  PrintReport(options, centre, ours, baseline, !restocks.empty());
  if (!options.jsonOut.empty()) {
    WriteJson(options, runSeconds, ours, baseline);
  }
  return 0;
}
