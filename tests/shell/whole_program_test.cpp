// The whole program as a process: under Xvfb, polling the demo exchange, ringing through SDL's
// disk audio driver, ended by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/child_process.h"
#include "common/eventually.h"
#include "common/program_on_display_test.h"

namespace kelvaro {
namespace {

using test::ChildProcess;
using test::DemoExchange;
using test::RunCommand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's window and the demo exchange are looked at every 50 ms.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::Eventually(done, limit, 50ms);
}

class WholeProgramTest : public test::ProgramOnDisplayTest {
 protected:
  void SetUp() override {
    ProgramOnDisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    directory_ = std::filesystem::temp_directory_path() /
                 ("kelvaro-whole-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
    audioFile_ = directory_ / "audio.raw";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  bool StartProgram(const std::string& centre) {
    ChildProcess::Options options;
    options.environment = XEnvironment();
    options.environment["KELVARO_TEST_EXCHANGE_CENTRE"] = centre;
    options.environment["SDL_AUDIODRIVER"] = "disk";
    options.environment["SDL_DISKAUDIOFILE"] = audioFile_.string();
    options.captureStderr = true;
    return program_.Start({KELVARO_TEST_PROGRAM}, options);
  }

  bool Click(const std::string& window, int x, int y) {
    return RunCommand({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x),
                       std::to_string(y), "click", "1"},
                      XEnvironment())
        .has_value();
  }

  // Non-silent samples in the disk driver's file (any format: silence is all zero bytes in the
  // signed and float formats the device is fed with).
  std::size_t LoudBytes() const {
    std::ifstream in(audioFile_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::size_t loud = 0;
    for (unsigned char b : bytes) {
      loud += b != 0;
    }
    return loud;
  }

  DemoExchange exchange_;
  ChildProcess program_;
  std::filesystem::path directory_;
  std::filesystem::path audioFile_;
};

TEST_F(WholeProgramTest, ClickStartPollRingAndEndOnSigterm) {
  // No stock for the first three seconds, then 3.
  ASSERT_TRUE(exchange_.Start({"--stock", "0@0,3@3"}));
  ASSERT_TRUE(StartProgram(exchange_.Centre()));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();

  // Idle until Start.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(exchange_.Requests(), 0);

  // 开始 sits at 102, 186 in the window's client area, 88 x 41.
  ASSERT_TRUE(Click(window, 102 + 44, 186 + 20));
  EXPECT_TRUE(Eventually([&] { return exchange_.Requests() >= 4; }, 30s));
  // After the restock the alarm fills the audio file with sound.
  EXPECT_TRUE(Eventually([&] { return LoudBytes() > 4096; }, 30s));

  ASSERT_TRUE(program_.Signal(SIGTERM));
  const auto status = program_.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << program_.Stderr();
  // Polling ended with the program.
  const long requests = exchange_.Requests();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(exchange_.Requests(), requests);
  EXPECT_TRUE(exchange_.Stop());
}

// SIGINT while checks wait for an exchange that never answers: the program cancels them and
// ends at once, with status 0.
TEST_F(WholeProgramTest, SigintWhileChecksAreInFlight) {
  ASSERT_TRUE(exchange_.Start({"--stall"}));
  ASSERT_TRUE(StartProgram(exchange_.Centre()));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();
  ASSERT_TRUE(Click(window, 102 + 44, 186 + 20));
  ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= 3; }, 30s));
  ASSERT_TRUE(program_.Signal(SIGINT));
  const auto status = program_.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << program_.Stderr();
}

// The flags of a window's WM_HINTS as the X server holds them, or nothing when it has none.
std::optional<unsigned long> HintFlags(const std::map<std::string, std::string>& environment,
                                       const std::string& window) {
  const auto said = RunCommand(
      {"/usr/bin/xprop", "-id", window, "-notype", "-f", "WM_HINTS", "32x", " $0\n", "WM_HINTS"},
      environment);
  const std::size_t at = said ? said->find("0x") : std::string::npos;
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(said->substr(at), nullptr, 16);
}

constexpr unsigned long kUrgencyHint = 1ul << 8;

// A restock while another window is active: the program's window asks for attention (the
// urgency hint, read back from the X server) until the user activates it, and rings on.
TEST_F(WholeProgramTest, ARestockBehindAnotherWindowMakesTheWindowUrgentUntilActivated) {
  if (access("/usr/bin/xprop", X_OK) != 0 || access("/usr/bin/xmessage", X_OK) != 0) {
    GTEST_SKIP() << "xprop and xmessage are needed (scripts/install-deps.sh)";
  }
  ASSERT_TRUE(exchange_.Start({"--stock", "0@0,3@3"}));
  ASSERT_TRUE(StartProgram(exchange_.Centre()));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << program_.Stderr();
  ASSERT_TRUE(Click(window, 102 + 44, 186 + 20));
  ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= 1; }, 30s));

  // Another program's window takes the input focus.
  ChildProcess other;
  ChildProcess::Options options;
  options.environment = XEnvironment();
  options.captureStderr = true;
  ASSERT_TRUE(other.Start({"/usr/bin/xmessage", "-geometry", "+0+0", "another window"}, options));
  const std::string otherWindow = display_.WaitForWindow("^xmessage$", 30s);
  ASSERT_FALSE(otherWindow.empty());
  ASSERT_TRUE(
      RunCommand({"/usr/bin/xdotool", "windowfocus", "--sync", otherWindow}, XEnvironment()));

  // The stock comes up: the alarm rings and the window asks for attention.
  EXPECT_TRUE(Eventually(
      [&] { return (HintFlags(XEnvironment(), window).value_or(0) & kUrgencyHint) != 0; }, 30s));
  EXPECT_TRUE(Eventually([&] { return LoudBytes() > 4096; }, 30s));

  // The user activates the window: the request ends, and while the window stays active the
  // alarms that go on ringing ask for nothing.
  ASSERT_TRUE(RunCommand({"/usr/bin/xdotool", "windowfocus", "--sync", window}, XEnvironment()));
  EXPECT_TRUE(Eventually(
      [&] { return (HintFlags(XEnvironment(), window).value_or(0) & kUrgencyHint) == 0; }, 30s));
  const long requests = exchange_.Requests();
  ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= requests + 3; }, 30s));
  const auto flags = HintFlags(XEnvironment(), window);
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags & kUrgencyHint, 0u);

  // Away again: the next alarm asks again.
  ASSERT_TRUE(
      RunCommand({"/usr/bin/xdotool", "windowfocus", "--sync", otherWindow}, XEnvironment()));
  EXPECT_TRUE(Eventually(
      [&] { return (HintFlags(XEnvironment(), window).value_or(0) & kUrgencyHint) != 0; }, 30s));

  ASSERT_TRUE(program_.Signal(SIGTERM));
  const auto status = program_.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << program_.Stderr();
}

TEST(WholeProgram, WithoutADisplayItSaysSoAndEndsWithStatusOne) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> environment;
  };
  const Row rows[] = {
      {.name = "nothing set", .environment = {}},
      {.name = "an X display that does not answer", .environment = {{"DISPLAY", ":197"}}},
      {.name = "a Wayland display that does not answer",
       .environment = {{"WAYLAND_DISPLAY", "kelvaro-test-nowhere"},
                       {"XDG_RUNTIME_DIR", "/nonexistent"}}},
      // The GUI library itself gives up here, after the program's own check has passed.
      {.name = "a platform plugin that is not installed",
       .environment = {{"QT_QPA_PLATFORM", "kelvaro-nowhere"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess program;
    ChildProcess::Options options;
    options.clearDisplay = true;
    options.environment = row.environment;
    options.captureStderr = true;
    ASSERT_TRUE(program.Start({KELVARO_TEST_PROGRAM}, options));
    const auto status = program.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string said = program.Stderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("kelvaro: cannot create the main window: ", 0), 0u) << said;
  }
}

}  // namespace
}  // namespace kelvaro
