// Polling under load, in process: the program's session (window, timer, workers, the program-wide
// document and the log box) at a 1 ms interval (4 ms under the sanitizers) against a demo exchange
// that answers after one second, so that about a thousand checks are in flight at once (a
// quarter of that under the sanitizers). Then Stop: every worker ends
// within the check's time-outs, every tick has logged its line, and memory stays bounded. The
// same with the exchange killed and started again half-way.
//
// Past the bound on exchanges in flight, against an exchange that never answers: every tick still
// logs its line at once. Over TLS against a server that closes its connections often: every check
// answered, the certificates read once.
//
// The short runs (5-10 s) always run; the long ones (60 s) only with KELVARO_LONG_TESTS=1.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "common/child_process.h"
#include "common/process_figures.h"
#include "common/qt_application.h"
#include "common/test_http_server.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "platform/script/script_heap.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "platform/widgets/timer_control.h"
#include "shell/main_window.h"
#include "shell/open_files.h"
#include "shell/program.h"
#include "shell/worker_threads.h"

namespace kelvaro {
namespace {

using test::DemoExchange;
using test::kSanitized;
using test::LongTestsWanted;
using test::PeakResidentKiB;
using test::PumpUntil;
using test::ResidentKiB;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The polling interval. Under the sanitizers a thread costs megabytes and starts slowly: a
// quarter of the pace still keeps hundreds of checks in flight.
constexpr int kIntervalMs = kSanitized ? 4 : 1;

struct LoadRun {
  std::chrono::seconds duration;
  // Called once, half-way through the run, on the window's thread.
  std::function<void()> halfWay;
};

struct LoadFigures {
  int ticks = 0;                // ticks up to Stop: each started one check
  std::size_t peakWorkers = 0;  // checks running at once, sampled
  long peakRssKiB = 0;          // resident memory, sampled
  long rssAtHalfKiB = 0;
  long rssAtStopKiB = 0;
  long rssAfterKiB = 0;     // once every check has ended
  double drainSeconds = 0;  // from Stop until the last worker ended
  int lines = 0;
  int emptyLines = 0;  // lines without a stock: checks that got no reply
  // The set of clean script controls, sampled, and the heaps made and destroyed meanwhile.
  std::size_t peakCleanControls = 0;
  std::size_t peakCleanControlBytes = 0;
  std::uint64_t heapsCreated = 0;
  std::uint64_t heapsDestroyed = 0;
};

class LoadTest : public ::testing::Test {
 public:
  // As the program does at start: the checks in flight are bounded by the open-file limit.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(OpenFileLimitSuffices(why)) << why;
  }
  void TearDown() override {
    if (session_) {
      session_->Exit();
    }
    platform::SetHttpExchangesInFlightLimitForTesting(-1);
    platform::SetHttpTrustedCertificatesForTesting({});
  }

  LoadFigures Run(const std::string& centre, const LoadRun& run) {
    LoadFigures figures;
    session_ = std::make_unique<ProgramSession>(ProgramOptions{.exchangeCentre = centre});
    session_->Start();
    MainWindow& window = *session_->Window();
    QObject::connect(window.Timer(), &platform::TimerControl::Elapsed, [&] { ++figures.ticks; });
    window.IntervalBox()->setText(QString::number(kIntervalMs));
    window.OnStartClicked();

    const platform::ScriptHeapCounts heapsAtStart = platform::CountScriptHeaps();
    QElapsedTimer clock;
    clock.start();
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(run.duration);
    bool halfDone = false;
    qint64 nextSample = 0;
    while (clock.elapsed() < total.count()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (clock.elapsed() >= nextSample) {
        nextSample = clock.elapsed() + 100;
        figures.peakWorkers = std::max(figures.peakWorkers, RunningWorkerCount());
        figures.peakRssKiB = std::max(figures.peakRssKiB, ResidentKiB());
        const platform::CleanScriptControlFigures set = platform::MeasureCleanScriptControls();
        figures.peakCleanControls = std::max(figures.peakCleanControls, set.controls);
        figures.peakCleanControlBytes = std::max(figures.peakCleanControlBytes, set.heapBytes);
      }
      if (!halfDone && clock.elapsed() >= total.count() / 2) {
        halfDone = true;
        figures.rssAtHalfKiB = ResidentKiB();
        if (run.halfWay) {
          run.halfWay();
        }
      }
    }
    window.OnStopClicked();
    const int ticksAtStop = figures.ticks;
    figures.rssAtStopKiB = ResidentKiB();

    const auto stopped = Clock::now();
    // A bound that only proves nobody hangs; ExpectLoadHeld holds the drain to the time-outs.
    EXPECT_TRUE(PumpUntil([] { return RunningWorkerCount() == 0; }, 300s))
        << RunningWorkerCount() << " checks still running";
    figures.drainSeconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    QCoreApplication::processEvents();
    figures.rssAfterKiB = ResidentKiB();
    const platform::ScriptHeapCounts heapsAtEnd = platform::CountScriptHeaps();
    figures.heapsCreated = heapsAtEnd.created - heapsAtStart.created;
    figures.heapsDestroyed = heapsAtEnd.destroyed - heapsAtStart.destroyed;
    figures.peakRssKiB = std::max(figures.peakRssKiB, PeakResidentKiB());

    EXPECT_EQ(figures.ticks, ticksAtStop) << "ticks after Stop";
    const QString log = window.LogBox()->toPlainText();
    figures.lines = static_cast<int>(log.count(QLatin1Char('\n')));
    figures.emptyLines = static_cast<int>(log.count(QStringLiteral(" >>> Stock:\n")));
    // Every tick started a check, and every check logged one line.
    EXPECT_EQ(figures.lines, ticksAtStop);
    const int stockLines = static_cast<int>(log.count(QStringLiteral(" >>> Stock:0\n")));
    EXPECT_EQ(stockLines + figures.emptyLines, figures.lines) << "lines of another form";
    session_->Exit();
    session_.reset();
    Report(figures);
    return figures;
  }

  void Report(const LoadFigures& f) {
    RecordProperty("ticks", f.ticks);
    RecordProperty("peak_workers", static_cast<int>(f.peakWorkers));
    RecordProperty("peak_rss_kib", static_cast<int>(f.peakRssKiB));
    RecordProperty("drain_ms", static_cast<int>(f.drainSeconds * 1000));
    std::printf(
        "figures: ticks=%d lines=%d empty_lines=%d peak_workers=%zu peak_rss_kib=%ld "
        "rss_half_kib=%ld rss_stop_kib=%ld rss_after_kib=%ld drain_s=%.2f clean_controls=%zu "
        "clean_control_bytes=%zu heaps_created=%llu heaps_destroyed=%llu\n",
        f.ticks, f.lines, f.emptyLines, f.peakWorkers, f.peakRssKiB, f.rssAtHalfKiB, f.rssAtStopKiB,
        f.rssAfterKiB, f.drainSeconds, f.peakCleanControls, f.peakCleanControlBytes,
        static_cast<unsigned long long>(f.heapsCreated),
        static_cast<unsigned long long>(f.heapsDestroyed));
  }

  std::unique_ptr<ProgramSession> session_;
};

// What every run must show besides the checks of Run itself.
void ExpectLoadHeld(const LoadFigures& f, bool longRun) {
  // A 1 ms interval against one-second replies: hundreds of checks in flight at once (how many
  // depends on how fast the window's thread can start workers).
  EXPECT_GE(f.peakWorkers, kSanitized ? 50u : 200u);
  // After Stop every check ends within its time-outs (15 s), here with as much again to spare.
  EXPECT_LT(f.drainSeconds, kSanitized ? 180.0 : 30.0);
  // A bound that proves nothing runs away: a few seconds' worth of checks cannot come near it.
  EXPECT_LT(f.peakRssKiB, (kSanitized ? 6L : 2L) * 1024 * 1024);
  // The set of clean controls stays within its bound while checks give controls back at once.
  EXPECT_LE(f.peakCleanControls, platform::kCleanScriptControlsMax);
  EXPECT_LE(f.peakCleanControlBytes,
            platform::kCleanScriptControlsMax * platform::kCleanScriptControlHeapMax);
  if (longRun && !kSanitized) {
    // Over a minute the program keeps pace: the checks in flight stay near the thousand that a
    // one-second reply and a 1 ms interval give (checks queueing for the shared document would
    // grow without end), and memory stops growing once they are all under way.
    EXPECT_LT(f.peakWorkers, 3000u);
    EXPECT_LT(f.rssAtStopKiB, f.rssAtHalfKiB + f.rssAtHalfKiB / 4 + 64 * 1024);
  }
}

// Against an exchange that answers every request after one second.
void SlowExchange(LoadTest& test, std::chrono::seconds duration) {
  DemoExchange exchange;
  ASSERT_TRUE(exchange.Start({"--stock", "0", "--latency", "1000"}));
  const LoadFigures f = test.Run(exchange.Centre(), {duration, nullptr});
  ExpectLoadHeld(f, duration > 10s);
  EXPECT_EQ(f.emptyLines, 0);  // every check got its reply
  EXPECT_GE(exchange.Counter("peak_in_flight"), kSanitized ? 50 : 200);
  EXPECT_EQ(exchange.Counter("in_flight"), 0);
}

// The exchange dies with every check in flight and comes back on its port a second later: the
// checks in flight log lines without a stock, so do those while it is gone, and the ones after it
// is back read the stock again.
void KilledAndRestarted(LoadTest& test, std::chrono::seconds duration) {
  DemoExchange exchange;
  const std::vector<std::string> options = {"--stock", "0", "--latency", "1000"};
  ASSERT_TRUE(exchange.Start(options));
  std::vector<std::string> again = {"--port", std::to_string(exchange.port())};
  again.insert(again.end(), options.begin(), options.end());
  bool restarted = false;
  const LoadFigures f = test.Run(exchange.Centre(), {duration, [&] {
                                                       exchange.Kill();
                                                       kelvaro::test::PumpFor(1s);
                                                       restarted = exchange.Start(again);
                                                     }});
  ASSERT_TRUE(restarted);
  ExpectLoadHeld(f, duration > 10s);
  EXPECT_GT(f.emptyLines, 0);
  EXPECT_GT(f.lines - f.emptyLines, 0);
  // The restarted exchange answered checks started after it came back. Under the sanitizers, on
  // a small machine, the window's thread may start no check at all in the little time left
  // after the restart: there the run shows only that nothing hangs, crashes, races or leaks.
  if (!kSanitized) {
    EXPECT_GT(exchange.Counter("requests"), 0);
  }
  EXPECT_EQ(exchange.Counter("in_flight"), 0);
}

// Past the bound on exchanges in flight a check fails at once, as one that finds no connection:
// against an exchange that takes every request and never answers, the checks under the bound wait
// while every later tick logs its line straight away. Killed half-way and back on its port with
// stock, the exchange's answers are read by the next checks.
void PastTheBoundOnExchangesInFlight(LoadTest& test, std::chrono::seconds duration) {
  constexpr long kBound = 50;
  platform::SetHttpExchangesInFlightLimitForTesting(kBound);
  DemoExchange exchange;
  ASSERT_TRUE(exchange.Start({"--stall"}));
  const int port = exchange.port();
  long requestsWhileStalled = -1;
  int linesWhileStalled = 0;
  bool restarted = false;
  const LoadFigures f =
      test.Run(exchange.Centre(),
               {duration, [&] {
                  requestsWhileStalled = exchange.Counter("requests");
                  linesWhileStalled = static_cast<int>(
                      test.session_->Window()->LogBox()->toPlainText().count(QLatin1Char('\n')));
                  exchange.Kill();
                  restarted = exchange.Start({"--port", std::to_string(port), "--stock", "0"});
                }});
  ASSERT_TRUE(restarted);
  std::printf("figures: bound=%ld requests_while_stalled=%ld lines_while_stalled=%d\n", kBound,
              requestsWhileStalled, linesWhileStalled);
  // No more than the bound ever reached the exchange while it kept them all, and the ticks past
  // it logged their lines without waiting for the receive time-out.
  EXPECT_LE(requestsWhileStalled, kBound);
  EXPECT_GT(linesWhileStalled, kSanitized ? 10 : 100);
  EXPECT_GT(f.emptyLines, 0);
  EXPECT_GT(f.lines - f.emptyLines, 0) << "no check read the stock once the exchange answered";
  // Checks past the bound end at once: the threads they take stay near the bound.
  EXPECT_LT(f.peakWorkers, static_cast<std::size_t>(kBound) + (kSanitized ? 400u : 200u));
  EXPECT_LT(f.drainSeconds, kSanitized ? 180.0 : 30.0);
  EXPECT_GE(platform::GetHttpExchangeBoundsStats().exchangesRefused, f.emptyLines - kBound);
}

TEST_F(LoadTest, PastTheBoundOnExchangesInFlightFiveSeconds) {
  PastTheBoundOnExchangesInFlight(*this, 5s);
}

// Over TLS against a server that closes its connection after every third reply (saying so, as a
// server does at its limit of requests per connection): every check is answered, the trusted
// certificates are read once for all the connections, and new connections take up the TLS
// sessions of earlier ones.
void TlsExchangeClosingConnections(LoadTest& test, std::chrono::seconds duration) {
  test::TestHttpServer server;
  ASSERT_TRUE(server.StartTls("127.0.0.1"));
  std::atomic<int> served{0};
  server.SetHandler([&](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Ok(R"({"invent":0})", "application/json");
    if (++served % 3 == 0) {
      reply.Header("Connection", "close").CloseAfter();
    }
    return reply;
  });
  platform::SetHttpTrustedCertificatesForTesting(server.certificatePem());
  const platform::HttpTlsStats before = platform::GetHttpTlsStats();
  const LoadFigures f = test.Run("https://" + server.hostPort(), {duration, nullptr});
  const platform::HttpTlsStats after = platform::GetHttpTlsStats();
  const long loads = after.trustStoreLoads - before.trustStoreLoads;
  const long handshakes = after.handshakes - before.handshakes;
  const long resumed = after.resumed - before.resumed;
  std::printf(
      "figures: tls_checks=%d connections=%d handshakes=%ld resumed=%ld trust_store_loads=%ld\n",
      f.lines, server.connectionsAccepted(), handshakes, resumed, loads);
  EXPECT_EQ(f.emptyLines, 0) << "checks without an answer";
  EXPECT_GT(f.lines, kSanitized ? 100 : 1000);
  EXPECT_EQ(loads, 1);
  // The server closed a connection every third request: new connections came all along.
  EXPECT_GE(handshakes, f.lines / 3);
  EXPECT_GT(resumed, handshakes / 2) << "TLS sessions were not taken up again";
}

TEST_F(LoadTest, TlsExchangeClosingConnectionsTenSeconds) {
  TlsExchangeClosingConnections(*this, 10s);
}

TEST_F(LoadTest, TlsExchangeClosingConnectionsTwentySeconds) {
  if (!LongTestsWanted()) {
    GTEST_SKIP() << "a 20-second run; set KELVARO_LONG_TESTS=1";
  }
  TlsExchangeClosingConnections(*this, 20s);
}

TEST_F(LoadTest, SlowExchangeFiveSeconds) {
  SlowExchange(*this, 5s);
}

TEST_F(LoadTest, SlowExchangeSixtySeconds) {
  if (!LongTestsWanted()) {
    GTEST_SKIP() << "a 60-second run; set KELVARO_LONG_TESTS=1";
  }
  SlowExchange(*this, 60s);
}

TEST_F(LoadTest, ExchangeKilledAndRestartedFiveSeconds) {
  KilledAndRestarted(*this, 5s);
}

TEST_F(LoadTest, ExchangeKilledAndRestartedSixtySeconds) {
  if (!LongTestsWanted()) {
    GTEST_SKIP() << "a 60-second run; set KELVARO_LONG_TESTS=1";
  }
  KilledAndRestarted(*this, 60s);
}

}  // namespace
}  // namespace kelvaro
