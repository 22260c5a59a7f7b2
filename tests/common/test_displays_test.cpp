// The tests' own X displays: a display that cannot be had fails its Start within seconds with the
// reason, and no server outlives the test that started it, whether the test ends as it should or
// is killed. Stand-ins for Xvfb (small scripts) fail the ways a server can; the rest is real Xvfb.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

// An X client at its very start: connected to a display's socket, with the connection setup sent
// (little-endian, protocol 11.0, no authorisation) and the server's answer read when asked for.
class StartingClient {
 public:
  explicit StartingClient(const std::string& display) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    std::memcpy(address.sun_path, path.data(), path.size());
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    sent_ = fd_ >= 0 &&
            connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            send(fd_, setup, sizeof setup, MSG_NOSIGNAL) == sizeof setup;
  }
  ~StartingClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  StartingClient(const StartingClient&) = delete;
  StartingClient& operator=(const StartingClient&) = delete;

  // True when the server accepted the connection (the first byte of its answer is 1).
  bool Accepted() const {
    pollfd readable{fd_, POLLIN, 0};
    unsigned char answer = 0;
    return sent_ && poll(&readable, 1, 10000) == 1 && read(fd_, &answer, 1) == 1 && answer == 1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// An X server resets when its last client leaves, and the reset drops every connection still in
// its setup. A test's program connects moments after the fixture's own check has left, so on a
// busy machine the server sees both at once: the program must still get its display.
TEST_F(RealDisplayTest, AClientArrivingAsTheLastOneLeavesIsServed) {
  XvfbDisplay display;
  ASSERT_TRUE(display.Start()) << display.failure();
  const pid_t server = display.ServerPid();
  auto leaving = std::make_unique<StartingClient>(display.name());
  ASSERT_TRUE(leaving->Accepted());
  for (int round = 0; round < 15; ++round) {
    // The server held still while the one client leaves and the next arrives, as a scheduler
    // that has not run it for a while would.
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    ASSERT_TRUE(Eventually([&] { return ProcessState(server) == 'T'; }, 5s));
    leaving.reset();
    auto arriving = std::make_unique<StartingClient>(display.name());
    std::this_thread::sleep_for(20ms);  // the close and the connection both wait at the server
    ASSERT_EQ(kill(server, SIGCONT), 0);
    ASSERT_TRUE(arriving->Accepted()) << "round " << round << ": the connection was dropped";
    leaving = std::move(arriving);
  }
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
