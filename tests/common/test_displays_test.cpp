// The tests' own X displays: a display that cannot be had fails its Start within seconds with the
// reason, and no server outlives the test that started it, whether the test ends as it should or
// is killed. Stand-ins for Xvfb (small scripts) fail the ways a server can; the rest is real Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "common/eventually.h"
#include "common/process_figures.h"

namespace kelvaro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Alive(pid_t pid) {
  // A zombie has ended too: only a process that still runs counts.
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z';
}

// A script standing in for Xvfb; $2 is the descriptor Xvfb writes its display number to.
class StandIn {
 public:
  explicit StandIn(const std::string& body) {
    path_ = (std::filesystem::temp_directory_path() /
             ("kelvaro-xvfb-stand-in-" + std::to_string(getpid()) + "-" + std::to_string(++count_)))
                .string();
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    chmod(path_.c_str(), 0755);
  }
  ~StandIn() { std::filesystem::remove(path_); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

struct FailingServer {
  const char* name;
  std::string body;    // the stand-in's script; DISPLAY_HELD is replaced with a live display number
  std::string reason;  // what the failure must say
};

void PrintTo(const FailingServer& row, std::ostream* out) {
  *out << row.name;
}

class FailingServerTest : public ::testing::TestWithParam<FailingServer> {};

TEST_P(FailingServerTest, StartFailsWithinSecondsWithTheReason) {
  const FailingServer& row = GetParam();
  std::string body = row.body;
  std::string reason = row.reason;
  XvfbDisplay held;  // a real display, for the row that names one another server holds
  if (body.find("DISPLAY_HELD") != std::string::npos) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      GTEST_SKIP() << "Xvfb is needed (scripts/install-deps.sh)";
    }
    ASSERT_TRUE(held.Start()) << held.failure();
    const std::string number = held.name().substr(1);
    body.replace(body.find("DISPLAY_HELD"), 12, number);
    reason.replace(reason.find("DISPLAY_HELD"), 12, number);
    reason.replace(reason.find("HELD_PID"), 8, std::to_string(held.ServerPid()));
  }
  const StandIn standIn(body);
  XvfbDisplay display(standIn.path());
  const auto started = Clock::now();
  EXPECT_FALSE(display.Start());
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_NE(display.failure().find(reason), std::string::npos) << display.failure();
  EXPECT_TRUE(display.name().empty());
  EXPECT_EQ(display.ServerPid(), -1) << "a failed server was left running";
}

INSTANTIATE_TEST_SUITE_P(
    TestDisplays, FailingServerTest,
    ::testing::Values(
        FailingServer{.name = "EndsAtOnce",
                      .body = "echo 'Fatal server error: no screens' >&2; exit 1",
                      .reason = "Xvfb ended with status 1 (Fatal server error: no screens)"},
        FailingServer{.name = "NamesADisplayNobodyServes",
                      .body = "echo 65123 >&\"$2\"; exec sleep 60",
                      .reason = "nothing listens on display :65123"},
        FailingServer{.name = "NamesADisplayAnotherServerHolds",
                      .body = "echo DISPLAY_HELD >&\"$2\"; exec sleep 60",
                      .reason = "display :DISPLAY_HELD is served by process HELD_PID"},
        FailingServer{.name = "NamesNoNumber",
                      .body = "echo none >&\"$2\"; exec sleep 60",
                      .reason = "Xvfb named no display"}),
    [](const ::testing::TestParamInfo<FailingServer>& row) { return std::string(row.param.name); });

// Run again by KilledTestsLeaveNoServerBehind as a stand-in for a test that gets killed, this
// program does only this: it starts a display, says its server's pid, and waits to be killed.
const bool kRunAsHolder = [] {
  if (std::getenv("KELVARO_TEST_DISPLAY_HOLDER") == nullptr) {
    return false;
  }
  XvfbDisplay display;
  if (!display.Start()) {
    std::fprintf(stderr, "%s\n", display.failure().c_str());
    std::_Exit(1);
  }
  std::printf("server %d\n", static_cast<int>(display.ServerPid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
  std::_Exit(0);
}();

class RealDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      GTEST_SKIP() << "Xvfb is needed (scripts/install-deps.sh)";
    }
  }
};

TEST_F(RealDisplayTest, TheServerEndsWithItsDisplay) {
  pid_t server = -1;
  {
    XvfbDisplay display;
    ASSERT_TRUE(display.Start()) << display.failure();
    server = display.ServerPid();
    ASSERT_GT(server, 0);
    EXPECT_TRUE(Alive(server));
  }
  EXPECT_FALSE(Alive(server));
}

TEST_F(RealDisplayTest, AKilledServerLeavesNothingThatAnswers) {
  XvfbDisplay display;
  ASSERT_TRUE(display.Start()) << display.failure();
  const pid_t server = display.ServerPid();
  ASSERT_TRUE(display.Kill());
  EXPECT_FALSE(Alive(server));
  EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + display.name().substr(1)));
}

// ctest's time-out, a crash or SIGKILL end a test without its destructors: its server must end
// all the same.
TEST_F(RealDisplayTest, KilledTestsLeaveNoServerBehind) {
  ChildProcess holder;
  ChildProcess::Options options;
  options.environment["KELVARO_TEST_DISPLAY_HOLDER"] = "1";
  options.captureStdout = true;
  ASSERT_TRUE(holder.Start({"/proc/self/exe"}, options));
  std::optional<int> server;
  while (auto line = holder.ReadLine(30s)) {
    if (line->rfind("server ", 0) == 0) {
      server = std::stoi(line->substr(7));
      break;
    }
  }
  ASSERT_TRUE(server.has_value()) << holder.Stderr();
  ASSERT_TRUE(Alive(*server));
  ASSERT_TRUE(holder.Signal(SIGKILL));
  ASSERT_TRUE(holder.Wait(10s).has_value());
  EXPECT_TRUE(Eventually([&] { return !Alive(*server); }, 5s))
      << "Xvfb " << *server << " outlived the test that started it";
}

}  // namespace
}  // namespace kelvaro::test
