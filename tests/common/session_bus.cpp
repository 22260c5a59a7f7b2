#include "common/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/spawn_child.h"

namespace kelvaro::test {

namespace {

// The session bus's usual rules, without service directories: a name the test does not own
// is not started on demand (a desktop's own notification daemon, say).
const char kConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

SessionBus::~SessionBus() {
  Stop();
}

bool SessionBus::Start() {
  static std::atomic<int> counter{0};
  configFile_ =
      (std::filesystem::temp_directory_path() /
       ("kelvaro-bus-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".conf"))
          .string();
  {
    std::ofstream config(configFile_);
    config << kConfig;
    if (!config) {
      return false;
    }
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return false;
  }
  // The daemon's complaints about its environment (a file limit it may not raise) are not the
  // test's output.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SpawnRequest request;
  request.argv = {"dbus-daemon", "--config-file=" + configFile_, "--nofork", "--nopidfile",
                  "--print-address=1"};
  request.environment = CurrentEnvironment();
  request.descriptors = {{out[1], 1}};
  if (devNull >= 0) {
    request.descriptors.emplace_back(devNull, 2);
  }
  pid_ = SpawnChild(request);
  if (devNull >= 0) {
    close(devNull);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return false;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{out[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) {
      continue;
    }
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  const std::size_t end = line.find('\n');
  if (end == std::string::npos || end == 0) {
    Stop();
    return false;
  }
  address_ = line.substr(0, end);
  return true;
}

void SessionBus::Stop() {
  if (pid_ > 0) {
    // Bounded even for a daemon that a test stopped (SIGSTOP) or that does not answer SIGTERM.
    EndChild(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }
  address_.clear();
  if (!configFile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(configFile_, ignored);
    configFile_.clear();
  }
}

}  // namespace kelvaro::test
