// Polling end to end, in process: the main window's timer and handlers, the worker threads, the
// checks and the log box, against the demo exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTextDocument>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <utility>

#include "check/alarm_sound.h"
#include "check/inventory_check.h"
#include "common/child_process.h"
#include "common/qt_application.h"
#include "json/json_document.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "platform/sound/wave_output.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "platform/widgets/timer_control.h"
#include "shell/main_window.h"
#include "shell/worker_threads.h"

namespace kelvaro {
namespace {

using kelvaro::test::DemoExchange;
using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using namespace std::chrono_literals;

class PollingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::RegisterHttpRequestClass();
    platform::RegisterScriptControlClasses();
  }

  void SetUp() override {
    platform::SetWaveOutputObserver([this](std::span<const unsigned char> wav) {
      EXPECT_EQ(wav.data(), AlarmSound().data());
      ++alarms_;
    });
    QObject::connect(window_.Timer(), &platform::TimerControl::Elapsed, [this] { ++ticks_; });
    window_.show();
  }

  void TearDown() override {
    window_.OnStopClicked();
    FinishChecks();
    SetInventoryCheckSetup({});
    platform::SetWaveOutputObserver({});
  }

  // Points the checks at `centre`, logging into the window (and keeping each line's bytes).
  void Install(const std::string& centre) {
    InventoryCheckSetup setup;
    setup.document = &document_;
    setup.documentLock = &documentLock_;
    setup.appendToLog = [this, log = window_.LogHandle()](const Text& line) {
      {
        std::lock_guard lock(linesMutex_);
        lines_.push_back(line.bytes());
      }
      static_cast<void>(log.AppendAtEnd(line.view()));  // a line for a closed box is dropped
    };
    setup.exchangeCentre = Text(centre.c_str());
    SetInventoryCheckSetup(std::move(setup));
  }

  bool StartExchange(const std::vector<std::string>& options) {
    if (!exchange_.Start(options)) {
      return false;
    }
    Install(exchange_.Centre());
    return true;
  }

  // Waits for the running checks while the window's thread carries out their appends.
  void FinishChecks() {
    WaitForWorkers([this] { window_.LogBox()->ServeAppendsFor(5ms); });
    QCoreApplication::processEvents();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }
  int BoxLines() { return window_.LogBox()->toPlainText().count(QLatin1Char('\n')); }

  MainWindow window_;
  JsonDocument document_;
  std::mutex documentLock_;
  DemoExchange exchange_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  std::atomic<int> alarms_{0};
  int ticks_ = 0;
};

struct StockCase {
  const char* name;
  std::vector<std::string> exchangeOptions;
  const char* stock;
  int alarms;
};

class PollingStockTest : public PollingTest, public ::testing::WithParamInterface<StockCase> {};

TEST_P(PollingStockTest, OneTickLogsOneLineAndRingsWhenInStock) {
  const StockCase& row = GetParam();
  if (row.exchangeOptions.empty()) {
    // No server: an exchange that has come and gone leaves its port closed.
    ASSERT_TRUE(exchange_.Start({}));
    const std::string centre = exchange_.Centre();
    ASSERT_TRUE(exchange_.Stop());
    Install(centre);
  } else {
    ASSERT_TRUE(StartExchange(row.exchangeOptions));
  }
  window_.OnPollTimer();
  ASSERT_TRUE(PumpUntil([&] { return BoxLines() == 1; }));
  FinishChecks();

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex form(R"(\d{4}-\d{1,2}-\d{1,2} \d{2}:\d{2}:\d{2}:\d{3} >>> Stock:)" +
                        std::string(row.stock) + "\r\n");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  // In the box the line ends the text, its CR LF one line break.
  const QString box = window_.LogBox()->toPlainText();
  EXPECT_TRUE(box.endsWith(QStringLiteral(" >>> Stock:") + QString::fromUtf8(row.stock) + "\n"))
      << box.toStdString();
  EXPECT_EQ(alarms_, row.alarms);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PollingStockTest,
    ::testing::Values(
        StockCase{.name = "Five", .exchangeOptions = {"--stock", "5"}, .stock = "5", .alarms = 1},
        StockCase{.name = "Zero", .exchangeOptions = {"--stock", "0"}, .stock = "0", .alarms = 0},
        StockCase{
            .name = "Negative", .exchangeOptions = {"--stock", "-3"}, .stock = "-3", .alarms = 0},
        StockCase{
            .name = "Null", .exchangeOptions = {"--stock", "null"}, .stock = "null", .alarms = 0},
        StockCase{
            .name = "Fraction", .exchangeOptions = {"--stock", "2.7"}, .stock = "2.7", .alarms = 1},
        StockCase{
            .name = "String", .exchangeOptions = {"--stock", "\"3\""}, .stock = "3", .alarms = 1},
        StockCase{.name = "HtmlPage",
                  .exchangeOptions = {"--status", "502", "--content-type", "text/html", "--body",
                                      "<html><body><h1>502 Bad Gateway</h1></body></html>"},
                  .stock = "",
                  .alarms = 0},
        StockCase{.name = "NoServer", .exchangeOptions = {}, .stock = "", .alarms = 0}),
    [](const ::testing::TestParamInfo<StockCase>& row) { return std::string(row.param.name); });

// Start polls at the interval until Stop; the restock rings.
TEST_F(PollingTest, StartPollsUntilStopAndTheRestockRings) {
  ASSERT_TRUE(StartExchange({"--stock", "0@0,5@1.5"}));
  window_.IntervalBox()->setText(QStringLiteral("100"));
  window_.OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return alarms_ >= 2; }));
  window_.OnStopClicked();
  FinishChecks();

  const auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().ends_with(" >>> Stock:0\r\n")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" >>> Stock:5\r\n")) << lines.back();
  // One line and one request per tick; one alarm per line in stock.
  EXPECT_EQ(static_cast<int>(lines.size()), ticks_);
  EXPECT_EQ(exchange_.Requests(), ticks_);
  EXPECT_EQ(BoxLines(), ticks_);
  int inStock = 0;
  for (const auto& line : lines) {
    inStock += line.ends_with(" >>> Stock:5\r\n");
  }
  EXPECT_EQ(alarms_, inStock);
}

// Replies slower than the interval: the checks overlap, and every one still lands its line.
TEST_F(PollingTest, ASlowExchangeGivesOverlappingChecks) {
  ASSERT_TRUE(StartExchange({"--stock", "0", "--latency", "700"}));
  window_.IntervalBox()->setText(QStringLiteral("50"));
  window_.OnStartClicked();
  // Three requests waiting at the exchange at once are three checks running at once.
  ASSERT_TRUE(PumpUntil([&] { return exchange_.Counter("in_flight") >= 3; }));
  EXPECT_GE(RunningWorkerCount(), 3u);
  window_.OnStopClicked();
  FinishChecks();
  EXPECT_GE(exchange_.PeakInFlight(), 3);
  EXPECT_EQ(static_cast<int>(Lines().size()), ticks_);
  EXPECT_EQ(BoxLines(), ticks_);
}

// Stop ends the ticks, not the checks: their lines still come, and none after them.
TEST_F(PollingTest, StopWhileChecksRun) {
  ASSERT_TRUE(StartExchange({"--stock", "0", "--latency", "500"}));
  window_.IntervalBox()->setText(QStringLiteral("40"));
  window_.OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return RunningWorkerCount() >= 3; }));
  window_.OnStopClicked();
  const int ticksAtStop = ticks_;
  EXPECT_LT(BoxLines(), ticksAtStop);  // some checks are still waiting for their reply
  ASSERT_TRUE(PumpUntil([&] { return RunningWorkerCount() == 0; }));
  FinishChecks();
  EXPECT_EQ(BoxLines(), ticksAtStop);
  PumpFor(700ms);
  EXPECT_EQ(ticks_, ticksAtStop);
  EXPECT_EQ(BoxLines(), ticksAtStop);
}

// The alarm for real: SDL's disk driver writes what the device plays into a file, which fills
// with sound after a check in stock.
TEST_F(PollingTest, TheAlarmReachesTheAudioDevice) {
  // Set before the device is first opened, which is the first play that reaches it.
  const std::string file =
      ::testing::TempDir() + "kelvaro-polling-audio-" + std::to_string(getpid()) + ".raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  platform::SetWaveOutputObserver({});
  ASSERT_TRUE(StartExchange({"--stock", "5"}));
  window_.OnPollTimer();
  ASSERT_TRUE(PumpUntil([&] { return BoxLines() == 1; }));
  FinishChecks();
  const auto format = platform::OpenWaveOutputFormat();
  ASSERT_TRUE(format.has_value());
  // Loud samples in the file, read in the device's format (silence is all zeros in the signed
  // and float formats).
  auto nonSilent = [&] {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::size_t loud = 0;
    if (format->isFloat && format->bitsPerSample == 32) {
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float sample = 0;
        std::memcpy(&sample, bytes.data() + i, 4);
        loud += sample > 0.03f || sample < -0.03f;
      }
    } else if (format->bitsPerSample == 16 && format->isSigned && !format->isBigEndian) {
      for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + i, 2);
        loud += sample > 1000 || sample < -1000;
      }
    } else {
      ADD_FAILURE() << "unexpected device format, " << format->bitsPerSample << " bits";
      return true;
    }
    return loud > 1000;
  };
  EXPECT_TRUE(PumpUntil(nonSilent, 20s));
  platform::ShutdownWaveOutput();
  std::remove(file.c_str());
}

}  // namespace
}  // namespace kelvaro
