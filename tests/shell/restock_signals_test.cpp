// What the program shows besides its log line and alarm when the stock comes up: one desktop
// notification per restock, on a real session bus with a notification service of the test's
// own, and nothing at all (the line and the alarm as ever) without them.
#include "shell/restock_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "check/alarm_sound.h"
#include "check/log_line.h"
#include "common/notification_service.h"
#include "common/qt_application.h"
#include "common/session_bus.h"
#include "common/test_http_server.h"
#include "platform/sound/wave_output.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "shell/main_window.h"
#include "shell/program.h"

namespace kelvaro {
namespace {

using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using test::NotificationService;
using test::RecordedRequest;
using test::Reply;
using test::SessionBus;
using test::TestHttpServer;
using namespace std::chrono_literals;

// The stock texts of the log's lines, in the order they stand in the box.
std::vector<QString> LoggedStocks(MainWindow& window) {
  std::vector<QString> stocks;
  for (const QString& line : window.LogBox()->toPlainText().split(QLatin1Char('\n'))) {
    const QByteArray bytes = line.toUtf8();
    if (const auto stock = StockOfLogLine(std::string_view(bytes.constData(), bytes.size()))) {
      stocks.push_back(QString::fromUtf8(stock->data(), static_cast<qsizetype>(stock->size())));
    }
  }
  return stocks;
}

// The restocks the log shows: lines with stock after lines without (an empty stock, a check
// that got no answer, changes nothing), and the stock each shows.
std::vector<QString> RestocksInTheLog(const std::vector<QString>& stocks) {
  std::vector<QString> restocks;
  bool up = false;
  for (const QString& stock : stocks) {
    if (stock.isEmpty()) {
      continue;
    }
    const bool now = ToInteger(Text(stock.toStdString())) > 0;
    if (now && !up) {
      restocks.push_back(stock);
    }
    up = now;
  }
  return restocks;
}

class RestockSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exchange_.Start());
    platform::SetWaveOutputObserver([this](std::span<const unsigned char> wav) {
      alarms_ += wav.data() == AlarmSound().data();
    });
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      oldAddress_ = old;
    }
  }
  void TearDown() override {
    platform::SetWaveOutputObserver({});
    if (oldAddress_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // The exchange answers the n-th inventory request with stock(n) (a JSON text, or nothing for
  // a reply that is not JSON), `late(n)` milliseconds late.
  void Serve(std::function<std::string(int)> stock, std::function<int(int)> late = {}) {
    exchange_.SetHandler([this, stock = std::move(stock),
                          late = std::move(late)](const RecordedRequest&) {
      const int n = served_++;
      if (late) {
        std::this_thread::sleep_for(std::chrono::milliseconds(late(n)));
      }
      const std::string value = stock(n);
      return Reply::Ok(value.empty() ? std::string("<html></html>") : "{\"invent\":" + value + "}");
    });
  }

  // Polls every 20 ms until the log holds `lines` lines, then ends the session.
  std::vector<QString> PollFor(int lines) {
    ProgramSession session({.exchangeCentre = exchange_.url("")});
    session.Start();
    MainWindow& window = *session.Window();
    window.IntervalBox()->setText(QStringLiteral("20"));
    window.OnStartClicked();
    EXPECT_TRUE(PumpUntil([&] { return LoggedStocks(window).size() >= std::size_t(lines); }));
    window.OnStopClicked();
    PumpFor(300ms);  // the last reports reach the window's thread
    std::vector<QString> stocks = LoggedStocks(window);
    session.Exit();
    return stocks;
  }

  TestHttpServer exchange_;
  std::atomic<int> served_{0};
  std::atomic<int> alarms_{0};
  std::optional<std::string> oldAddress_;
};

TEST_F(RestockSignalsTest, OneNotificationPerRestockEachReplacingTheLast) {
  SessionBus bus;
  ASSERT_TRUE(bus.Start());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  NotificationService service;
  ASSERT_TRUE(service.Start(bus.address()));
  // Up at 5 (with a check that gets no answer while up), down at 15, up again at 22. The replies
  // come late by up to 70 ms, so checks overlap and finish out of order, and the log may show
  // the stock flickering at the changes: the notifications follow the log.
  Serve(
      [](int n) -> std::string {
        if (n < 5)
          return "0";
        if (n == 9)
          return "";
        if (n < 15)
          return "3";
        if (n < 22)
          return n % 2 ? "null" : "0";
        return "5";
      },
      [](int n) { return (n * 37) % 71; });
  const std::vector<QString> stocks = PollFor(32);
  const std::vector<QString> restocks = RestocksInTheLog(stocks);
  ASSERT_GE(restocks.size(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() >= restocks.size(); }, 10s));
  PumpFor(200ms);
  const auto calls = service.Calls();
  ASSERT_EQ(calls.size(), restocks.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].summary, QStringLiteral("有货 — Stock:") + restocks[i]);
    EXPECT_EQ(calls[i].replacesId, i == 0 ? 0u : calls[0].answeredId);
    EXPECT_EQ(calls[i].icon, QStringLiteral("kelvaro"));
    EXPECT_EQ(calls[i].hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("kelvaro"));
  }
  EXPECT_EQ(calls.front().summary, QStringLiteral("有货 — Stock:3"));
  EXPECT_EQ(calls.back().summary, QStringLiteral("有货 — Stock:5"));
}

TEST_F(RestockSignalsTest, NoNotificationWhileTheStockNeverComesUp) {
  SessionBus bus;
  ASSERT_TRUE(bus.Start());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  NotificationService service;
  ASSERT_TRUE(service.Start(bus.address()));
  Serve([](int n) -> std::string {
    const char* cycle[] = {"0", "null", "", "-2", "0.5"};
    return cycle[n % 5];
  });
  const std::vector<QString> stocks = PollFor(15);
  PumpFor(300ms);
  EXPECT_TRUE(service.Calls().empty());
  EXPECT_EQ(alarms_.load(), 0);
}

// Without a bus, or with one that has no notification service, the program goes on as before:
// every check logs its line and every one with stock rings, and nothing is said.
TEST_F(RestockSignalsTest, WithoutBusOrServiceTheLineAndTheAlarmAreAsBefore) {
  SessionBus bus;
  ASSERT_TRUE(bus.Start());
  struct Row {
    const char* name;
    std::string address;
  };
  const Row rows[] = {
      {.name = "no bus", .address = "unix:path=/nonexistent/kelvaro-no-bus"},
      {.name = "a bus without the service", .address = bus.address()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setenv("DBUS_SESSION_BUS_ADDRESS", row.address.c_str(), 1);
    served_ = 0;
    alarms_ = 0;
    Serve([](int n) -> std::string { return n % 4 == 0 ? "0" : "3"; });
    ::testing::internal::CaptureStderr();
    const std::vector<QString> stocks = PollFor(12);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "");
    int up = 0;
    for (const QString& stock : stocks) {
      EXPECT_TRUE(stock == QLatin1String("0") || stock == QLatin1String("3"))
          << stock.toStdString();
      up += stock == QLatin1String("3");
    }
    EXPECT_GE(up, 6);
    EXPECT_EQ(alarms_.load(), up);
  }
}

// The notification names what `cmake --install` installs: the desktop entry by its file name,
// the icon by the name that entry gives.
TEST(RestockSignalsIdentity, NamesTheInstalledDesktopEntryAndIcon) {
  const std::filesystem::path entry = std::filesystem::path(KELVARO_ASSETS_DIR) / "kelvaro.desktop";
  std::ifstream in(entry);
  ASSERT_TRUE(in) << entry;
  std::string line;
  std::string icon;
  while (std::getline(in, line)) {
    if (line.rfind("Icon=", 0) == 0) {
      icon = line.substr(5);
    }
  }
  EXPECT_EQ(icon, "kelvaro");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(KELVARO_ASSETS_DIR) / "kelvaro.png"));
}

// The installed icon is found from the program's place, as `cmake --install` lays out the two:
// the PNG first, the SVG without it, nothing without either or without a place.
TEST(RestockSignalsIdentity, FindsTheInstalledIconBesideTheProgram) {
  const std::filesystem::path prefix =
      std::filesystem::path(::testing::TempDir()) / ("kelvaro-prefix-" + std::to_string(getpid()));
  const std::filesystem::path program = prefix / KELVARO_INSTALL_BINDIR / "kelvaro";
  const std::filesystem::path png =
      (program.parent_path() / KELVARO_PNG_ICON_FROM_BINDIR).lexically_normal();
  const std::filesystem::path svg =
      (program.parent_path() / KELVARO_SVG_ICON_FROM_BINDIR).lexically_normal();
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::create_directories(svg.parent_path());
  std::ofstream(program) << "";
  EXPECT_EQ(RestockSignals::InstalledIconFile(program), "");
  std::ofstream(svg) << "<svg/>";
  EXPECT_EQ(RestockSignals::InstalledIconFile(program), svg.string());
  std::ofstream(png) << "png";
  EXPECT_EQ(RestockSignals::InstalledIconFile(program), png.string());
  EXPECT_EQ(png.string().rfind((prefix / "share" / "icons").string(), 0), 0u) << png;
  EXPECT_EQ(RestockSignals::InstalledIconFile("kelvaro"), "");
  EXPECT_EQ(RestockSignals::InstalledIconFile(""), "");
  std::filesystem::remove_all(prefix);
}

TEST(RestockSignalsText, IsTheStockAsTheLineShowsIt) {
  EXPECT_EQ(RestockSignals::NotificationText(Text("3")), "有货 — Stock:3");
  EXPECT_EQ(RestockSignals::NotificationText(Text("2.7")), "有货 — Stock:2.7");
}

}  // namespace
}  // namespace kelvaro
