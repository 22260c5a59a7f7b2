// The whole program on a desktop session of the test's own: a virtual display, a session bus, a
// real notification daemon (dunst), and what the program says on its standard error. Each test
// starts the program as a process and drives it as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "common/eventually.h"
#include "common/program_on_display_test.h"
#include "common/session_bus.h"

namespace kelvaro {
namespace {

using test::ChildProcess;
using test::DemoExchange;
using test::RunCommand;
using test::SessionBus;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::Eventually(done, limit, 50ms);
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class DesktopSessionTest : public test::ProgramOnDisplayTest {
 protected:
  void SetUp() override {
    ProgramOnDisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(bus_.Start()) << "dbus-daemon is needed (scripts/install-deps.sh)";
    directory_ = std::filesystem::temp_directory_path() /
                 ("kelvaro-desktop-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    if (bus_.pid() > 0) {
      kill(bus_.pid(), SIGCONT);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::map<std::string, std::string> SessionEnvironment() const {
    auto environment = XEnvironment();
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    return environment;
  }

  // The program (`program`, the test build unless given) on the test's display and bus.
  bool StartProgram(const std::string& centre, std::map<std::string, std::string> extra = {},
                    const std::string& program = KELVARO_TEST_PROGRAM,
                    ChildProcess* into = nullptr) {
    ChildProcess::Options options;
    options.environment = SessionEnvironment();
    if (!centre.empty()) {
      options.environment["KELVARO_TEST_EXCHANGE_CENTRE"] = centre;
    }
    options.environment["SDL_AUDIODRIVER"] = "disk";
    options.environment["SDL_DISKAUDIOFILE"] = (directory_ / "audio.raw").string();
    for (auto& [name, value] : extra) {
      options.environment[name] = value;
    }
    options.captureStderr = true;
    return (into != nullptr ? *into : program_).Start({program}, options);
  }

  bool Click(const std::string& window, int x, int y) {
    return RunCommand({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x),
                       std::to_string(y), "click", "1"},
                      XEnvironment())
        .has_value();
  }
  bool ClickStart(const std::string& window) { return Click(window, 102 + 44, 186 + 20); }
  bool ClickStop(const std::string& window) { return Click(window, 195 + 44, 186 + 20); }

  // Non-silent bytes in the disk audio driver's file (silence is all zero bytes).
  std::size_t LoudBytes() const {
    std::ifstream in(directory_ / "audio.raw", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char b) { return b != 0; }));
  }

  // SIGTERM, and the program's status once it has ended within `limit`; prints how long it took.
  std::optional<int> EndWithSigterm(std::chrono::milliseconds limit, const char* figure) {
    if (!program_.Signal(SIGTERM)) {
      return std::nullopt;
    }
    const auto signalled = std::chrono::steady_clock::now();
    const auto status = program_.Wait(limit);
    std::printf("figures: %s: exit %lld ms after SIGTERM\n", figure,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    return status;
  }

  // Requests the exchange gets over `span`.
  long RequestsOver(std::chrono::milliseconds span) {
    const long before = exchange_.Requests();
    std::this_thread::sleep_for(span);
    return exchange_.Requests() - before;
  }

  SessionBus bus_;
  DemoExchange exchange_;
  ChildProcess program_;
  std::filesystem::path directory_;
};

// The bus stops answering just before the stock comes up: the notification waits on the bus,
// nothing else does. The window polls on at its interval, the alarm rings, the window answers
// Stop, and the program ends on SIGTERM.
TEST_F(DesktopSessionTest, ABusStoppedAtTheRestockHoldsNothingButTheNotification) {
  ASSERT_TRUE(exchange_.Start({"--stock", "0@0,3@2"}));
  ASSERT_TRUE(StartProgram(exchange_.Centre()));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();
  ASSERT_TRUE(ClickStart(window));
  ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= 1; }, 30s));
  ASSERT_EQ(kill(bus_.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(2500ms);  // past the restock: the notification is on its way
  // One check every 500 ms: about six in three seconds.
  const long checks = RequestsOver(3s);
  std::printf("figures: bus stopped at the restock: %ld checks in the 3 s after it\n", checks);
  EXPECT_GE(checks, 4);
  EXPECT_TRUE(Eventually([&] { return LoudBytes() > 4096; }, 10s));
  ASSERT_TRUE(ClickStop(window));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(RequestsOver(1500ms), 0);
  ASSERT_TRUE(ClickStart(window));
  const long before = exchange_.Requests();
  EXPECT_TRUE(Eventually([&] { return exchange_.Requests() > before; }, 5s));
  const auto status = EndWithSigterm(2s, "bus stopped at the restock");
  ASSERT_TRUE(status.has_value()) << "SIGTERM not acted on within 2 s with the bus stopped";
  EXPECT_EQ(*status, 0) << program_.Stderr();
}

// The bus stopped before the program starts: the window appears and polls all the same.
TEST_F(DesktopSessionTest, ABusStoppedBeforeTheStartHoldsNothingEither) {
  ASSERT_TRUE(exchange_.Start({"--stock", "3@0"}));
  ASSERT_EQ(kill(bus_.pid(), SIGSTOP), 0);
  ASSERT_TRUE(StartProgram(exchange_.Centre()));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();
  ASSERT_TRUE(ClickStart(window));
  EXPECT_TRUE(Eventually([&] { return exchange_.Requests() >= 6; }, 30s));
  ASSERT_TRUE(ClickStop(window));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(RequestsOver(1500ms), 0);
  const auto status = EndWithSigterm(2s, "bus stopped before the start");
  ASSERT_TRUE(status.has_value()) << "SIGTERM not acted on within 2 s with the bus stopped";
  EXPECT_EQ(*status, 0) << program_.Stderr();
}

// On start the program says, on its standard error, which exchange centre it watches: the one it
// was built for, or the one a test build is pointed at.
TEST_F(DesktopSessionTest, TheStartSaysWhichExchangeCentreItWatches) {
  struct Row {
    const char* name;
    std::string centre;  // empty: the test build's variable is not set
    std::string said;
  };
  const Row rows[] = {
      {.name = "built in",
       .centre = "",
       .said = std::string("kelvaro: watching the exchange centre at ") +
               KELVARO_BUILT_IN_EXCHANGE_CENTRE + " (built in)\n"},
      {.name = "pointed elsewhere",
       .centre = "http://127.0.0.1:9",
       .said = "kelvaro: watching the exchange centre at http://127.0.0.1:9\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> unset;
    if (row.centre.empty()) {
      unset["KELVARO_TEST_EXCHANGE_CENTRE"] = "";
    }
    ChildProcess program;
    ASSERT_TRUE(StartProgram(row.centre, unset, KELVARO_TEST_PROGRAM, &program));
    ASSERT_FALSE(WaitForWindow().empty()) << program.Stderr();
    // The GUI library may have its own say first.
    std::string said;
    ASSERT_TRUE(Eventually(
        [&] {
          said = program.Stderr();
          return said.find("\nkelvaro: ") != std::string::npos || said.rfind("kelvaro: ", 0) == 0;
        },
        10s));
    ASSERT_TRUE(
        Eventually([&] { return program.Stderr().find(row.said) != std::string::npos; }, 2s))
        << program.Stderr();
    EXPECT_EQ(CountOf(program.Stderr(), "kelvaro: "), 1u) << program.Stderr();
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_TRUE(program.Wait(30s).has_value());
  }
}

// Without a sound device the alarm cannot ring: the program says so once, the first time, and
// polls on; every later alarm is as silent and says nothing more.
TEST_F(DesktopSessionTest, NoSoundDeviceIsSaidOnce) {
  ASSERT_TRUE(exchange_.Start({"--stock", "3@0"}));
  ASSERT_TRUE(StartProgram(exchange_.Centre(), {{"SDL_AUDIODRIVER", "kelvaro-no-such-driver"}}));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();
  ASSERT_TRUE(ClickStart(window));
  ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= 8; }, 30s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(program_.Signal(SIGTERM));
  ASSERT_TRUE(program_.Wait(30s).has_value());
  const std::string said = program_.Stderr();
  EXPECT_EQ(CountOf(said, "kelvaro: no sound device, the alarm is silent"), 1u) << said;
  EXPECT_EQ(CountOf(said, "kelvaro: "), 2u) << said;  // the start's line and this one
}

// A real notification daemon (dunst) on the display: the program installed as `cmake --install`
// lays it out sends its icon's file, and the daemon finds the icon.
TEST_F(DesktopSessionTest, TheDaemonShowsTheInstalledIcon) {
  if (access("/usr/bin/dunst", X_OK) != 0) {
    GTEST_SKIP() << "dunst is needed (scripts/install-deps.sh)";
  }
  // The program and its icon where an install to the prefix `directory_` puts them.
  const std::filesystem::path binary = directory_ / KELVARO_INSTALL_BINDIR / "kelvaro";
  const std::filesystem::path icon =
      (binary.parent_path() / KELVARO_PNG_ICON_FROM_BINDIR).lexically_normal();
  std::filesystem::create_directories(binary.parent_path());
  std::filesystem::create_directories(icon.parent_path());
  std::filesystem::copy_file(KELVARO_TEST_PROGRAM, binary);
  std::filesystem::copy_file(std::filesystem::path(KELVARO_ASSETS_DIR) / "kelvaro.png", icon);

  // dunst with its defaults, but no configuration of the machine's, and its log on stderr.
  const std::filesystem::path config = directory_ / "dunstrc";
  std::ofstream(config) << "[global]\n    monitor = 0\n";
  ChildProcess dunst;
  ChildProcess::Options options;
  options.environment = SessionEnvironment();
  options.environment["XDG_CONFIG_HOME"] = (directory_ / "config").string();
  options.captureStderr = true;
  ASSERT_TRUE(
      dunst.Start({"/usr/bin/dunst", "-config", config.string(), "-verbosity", "info"}, options));
  // dunst owns the service name once it runs.
  ASSERT_TRUE(Eventually(
      [&] {
        return RunCommand({"/usr/bin/dunstctl", "is-paused"}, SessionEnvironment()).has_value();
      },
      30s))
      << dunst.Stderr();

  ASSERT_TRUE(exchange_.Start({"--stock", "3@0"}));
  ASSERT_TRUE(StartProgram(exchange_.Centre(), {}, binary.string()));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();
  ASSERT_TRUE(ClickStart(window));
  ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= 2; }, 30s));
  // Closed, the notification goes to dunst's history, which tells the icon dunst found for it.
  std::string history;
  EXPECT_TRUE(Eventually(
      [&] {
        RunCommand({"/usr/bin/dunstctl", "close-all"}, SessionEnvironment());
        history = RunCommand({"/usr/bin/dunstctl", "history"}, SessionEnvironment()).value_or("");
        return history.find("有货 — Stock:3") != std::string::npos;
      },
      30s))
      << history << dunst.Stderr();
  EXPECT_NE(history.find("\"icon_path\""), std::string::npos) << history;
  EXPECT_NE(history.find(icon.string()), std::string::npos) << history << dunst.Stderr();
  EXPECT_NE(history.find("\"Kelvaro\""), std::string::npos) << history;
  ASSERT_TRUE(program_.Signal(SIGTERM));
  ASSERT_TRUE(program_.Wait(30s).has_value());
  dunst.Signal(SIGTERM);
  dunst.Wait(10s);
}

}  // namespace
}  // namespace kelvaro
