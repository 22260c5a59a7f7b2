// The display probe against real servers: an Xvfb display of the test's own, listening sockets
// that stand where a Wayland compositor or an X server over TCP would, and names that lead
// nowhere.
#include "platform/widgets/display_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace kelvaro::platform {
namespace {

// The variables the probe reads, set for one row and put back afterwards.
class ScopedDisplayEnvironment {
 public:
  // Copies the old value of every variable in kNames before the first Set, so that the destructor
  // can put all four back. Nothing is inherited from the shell: an argument left as nullopt
  // removes its variable instead of keeping the old value.
  ScopedDisplayEnvironment(const std::optional<std::string>& platform,
                           const std::optional<std::string>& wayland,
                           const std::optional<std::string>& runtimeDir,
                           const std::optional<std::string>& display) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // getenv returns a pointer into the environment, which a later setenv may overwrite, so the
      // text is copied here. A null pointer becomes nullopt, which keeps an unset variable apart
      // from one set to the empty string.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    Set("QT_QPA_PLATFORM", platform);
    Set("WAYLAND_DISPLAY", wayland);
    Set("XDG_RUNTIME_DIR", runtimeDir);
    Set("DISPLAY", display);
  }
  ~ScopedDisplayEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      Set(kNames[i], saved_[i]);
    }
  }
  ScopedDisplayEnvironment(const ScopedDisplayEnvironment&) = delete;
  ScopedDisplayEnvironment& operator=(const ScopedDisplayEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                           "DISPLAY"};
  // Absent and empty are different requests: nullopt unsets the variable, while "" sets it to an
  // empty value, which the row with an empty DISPLAY needs.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

// A Unix socket at `path`, listening or only bound (connecting to it is then refused).
class UnixSocket {
 public:
  UnixSocket(const std::string& path, bool listening) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file even when listen is skipped. With `listening` false a client
    // therefore finds the file but its connect is refused, which is a different failure from a
    // missing file.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          (!listening || listen(fd_, 4) == 0);
  }
  ~UnixSocket() {
    if (fd_ >= 0) {
      close(fd_);
    }
    // Closing the descriptor leaves the socket file behind, and a later bind to the same path
    // would then fail.
    unlink(path_.c_str());
  }
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// A TCP socket on 127.0.0.1, listening or only bound, and the X display number its port stands
// for (an X server over TCP listens on 6000 + its number).
class TcpSocket {
 public:
  explicit TcpSocket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port stays 0, so the kernel picks a free port and getsockname has to read it back. Ports
    // up to 6000 are turned down because Display() subtracts 6000 and has to yield a positive
    // number.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          (!listening || listen(fd_, 4) == 0) &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
          ntohs(address.sin_port) > 6000;
    port_ = ntohs(address.sin_port);
  }
  ~TcpSocket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  bool ok() const { return ok_; }
  std::string Display() const { return "127.0.0.1:" + std::to_string(port_ - 6000); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// An X display number that no server on this machine holds: neither its socket file nor its
// abstract socket is there.
std::string UnusedXDisplay() {
  // The kernel lists bound Unix sockets here, abstract ones with an @ in front of the name, so a
  // search for the bare path finds both kinds.
  std::ifstream in("/proc/net/unix");
  const std::string sockets((std::istreambuf_iterator<char>(in)), {});
  for (int number = 5900; number < 6900; ++number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    // The newline ties the match to the end of an entry: without it a socket X59001 would make
    // X5900 look taken.
    if (!std::filesystem::exists(path) && sockets.find(path + "\n") == std::string::npos) {
      return ":" + std::to_string(number);
    }
  }
  // All 1000 numbers are taken; the test of refused displays asserts that the name is not empty.
  return {};
}

class DisplayProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    directory_ = std::filesystem::temp_directory_path() /
                 ("kelvaro-display-probe-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string Path(const std::string& name) const { return (directory_ / name).string(); }

  std::filesystem::path directory_;
};

struct Row {
  const char* name;
  std::optional<std::string> platform = std::nullopt;  // unset where not given
  std::optional<std::string> wayland = std::nullopt;
  std::optional<std::string> runtimeDir = std::nullopt;
  std::optional<std::string> display = std::nullopt;
  bool available = false;
  std::optional<std::string> why = std::nullopt;  // checked where given
};

// Runs the probe once under the row's environment, which lasts until this function returns. A
// refusal must give some reason even when the row does not say which.
void Check(const Row& row) {
  SCOPED_TRACE(row.name);
  const ScopedDisplayEnvironment environment(row.platform, row.wayland, row.runtimeDir,
                                             row.display);
  std::string why;
  EXPECT_EQ(DisplayAvailable(why), row.available);
  if (!row.available) {
    EXPECT_FALSE(why.empty());
  }
  if (row.why) {
    EXPECT_EQ(why, *row.why);
  }
}

TEST_F(DisplayProbeTest, AnXvfbDisplayAnswersUnderEveryFormOfItsName) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb is needed (scripts/install-deps.sh)";
  }
  const auto xvfb = std::make_unique<test::XvfbDisplay>();
  ASSERT_TRUE(xvfb->Start()) << xvfb->failure();
  // Drops the leading colon, so that :99 becomes 99 and the rows can build the other spellings
  // from it.
  const std::string number = xvfb->name().substr(1);
  const Row rows[] = {
      {.name = "number", .display = ":" + number, .available = true},
      {.name = "number and screen", .display = ":" + number + ".0", .available = true},
      {.name = "unix host", .display = "unix:" + number, .available = true},
      {.name = "xcb chosen by hand", .platform = "xcb", .display = ":" + number, .available = true},
      {.name = "after a Wayland display that does not answer",
       .wayland = Path("no-compositor"),
       .display = ":" + number,
       .available = true},
  };
  for (const Row& row : rows) {
    Check(row);
  }
}

TEST_F(DisplayProbeTest, DisplaysThatNameNoServerAreRefusedWithTheReason) {
  const std::string unused = UnusedXDisplay();
  ASSERT_FALSE(unused.empty());
  // Bound without listening, the socket keeps its port from being taken by another process while
  // connections to it are refused.
  const TcpSocket bound(false);
  ASSERT_TRUE(bound.ok());
  const UnixSocket refusing(Path("refusing"), false);
  ASSERT_TRUE(refusing.ok());
  const Row rows[] = {
      {.name = "nothing set", .why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {.name = "empty DISPLAY",
       .display = "",
       .why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {.name = "no X server on that number",
       .display = unused,
       .why = "the X display " + unused + " does not answer"},
      {.name = "no X server on that TCP port",
       .display = bound.Display(),
       .why = "the X display " + bound.Display() + " does not answer"},
      {.name = "no colon", .display = "nonsense", .why = "the X display nonsense does not answer"},
      {.name = "no number", .display = ":", .why = "the X display : does not answer"},
      {.name = "not a number", .display = ":x", .why = "the X display :x does not answer"},
      {.name = "Wayland socket that refuses",
       .wayland = Path("refusing"),
       .why = "the Wayland display " + Path("refusing") + " does not answer"},
      {.name = "Wayland name in a runtime directory that is not there",
       .wayland = "wayland-0",
       .runtimeDir = Path("nowhere"),
       .why = "the Wayland display wayland-0 does not answer"},
  };
  for (const Row& row : rows) {
    Check(row);
  }
}

TEST_F(DisplayProbeTest, ServersThatAnswerOrAPlatformChosenByHandAreEnough) {
  // Nobody accepts on this socket or on the TCP one below; the kernel completes connections from
  // the listen backlog alone. The rows that lead to them therefore need a probe that is content
  // with a connection and waits for no reply. Three rows lead to this socket, and connections
  // never accepted can fill its backlog of 4.
  const UnixSocket compositor(Path("wayland-test"), true);
  ASSERT_TRUE(compositor.ok());
  const TcpSocket xOverTcp(true);
  ASSERT_TRUE(xOverTcp.ok());
  const std::string unused = UnusedXDisplay();
  const Row rows[] = {
      {.name = "Wayland socket by its path", .wayland = Path("wayland-test"), .available = true},
      {.name = "Wayland name in the runtime directory",
       .wayland = "wayland-test",
       .runtimeDir = directory_.string(),
       .available = true},
      {.name = "Wayland answers, DISPLAY leads nowhere",
       .wayland = Path("wayland-test"),
       .display = unused,
       .available = true},
      {.name = "X server over TCP", .display = xOverTcp.Display(), .available = true},
      {.name = "offscreen", .platform = "offscreen", .available = true},
      {.name = "offscreen with a DISPLAY that leads nowhere",
       .platform = "offscreen",
       .display = unused,
       .available = true},
  };
  for (const Row& row : rows) {
    Check(row);
  }
}

// With xcb chosen by hand, a Wayland compositor that answers does not count.
TEST_F(DisplayProbeTest, XcbChosenByHandLooksOnlyAtTheXDisplay) {
  const UnixSocket compositor(Path("wayland-test"), true);
  ASSERT_TRUE(compositor.ok());
  // The same kind of socket is enough in the test above, so the refusal comes from the platform
  // choice. No `why` is given, and Check then asks only for a reason that is not empty.
  Check({.name = "xcb, Wayland answers, no DISPLAY",
         .platform = "xcb",
         .wayland = Path("wayland-test"),
         .available = false});
}

}  // namespace
}  // namespace kelvaro::platform
