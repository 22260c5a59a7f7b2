#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <regex>
#include <thread>

#include "common/http_get.h"

extern char** environ;

namespace kelvaro::test {

namespace {

using Clock = std::chrono::steady_clock;

void Drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return;
    }
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (stdout_ >= 0) {
    close(stdout_);
  }
  if (stderr_ >= 0) {
    close(stderr_);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) {
      environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
  }
  if (options.clearDisplay) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      environment.erase(name);
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) {
    envStrings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) {
    argp.push_back(a.data());
  }
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (options.captureStdout && pipe2(outPipe, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  }
  if (options.captureStderr && pipe2(errPipe, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  }
  if (options.passFd >= 0) {
    // dup2 onto itself does not clear close-on-exec; go through a spare number.
    posix_spawn_file_actions_adddup2(&actions, options.passFd, 100);
    posix_spawn_file_actions_adddup2(&actions, 100, options.passFd);
    posix_spawn_file_actions_addclose(&actions, 100);
  }
  const int failed = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {outPipe[1], errPipe[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  stdout_ = outPipe[0];
  stderr_ = errPipe[0];
  for (int fd : {stdout_, stderr_}) {
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  if (failed != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || status_) {
    return false;
  }
  return !Wait(std::chrono::milliseconds(0));
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::size_t newline = stdoutBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, newline);
      stdoutBuffer_.erase(0, newline + 1);
      return line;
    }
    if (stdout_ < 0 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    pollfd p{stdout_, POLLIN, 0};
    poll(&p, 1, 20);
    const std::size_t before = stdoutBuffer_.size();
    Drain(stdout_, stdoutBuffer_);
    if (stdoutBuffer_.size() == before && (p.revents & POLLHUP)) {
      return std::nullopt;
    }
  }
}

std::string ChildProcess::Stderr() {
  if (stderr_ >= 0) {
    Drain(stderr_, stderrBuffer_);
  }
  return stderrBuffer_;
}

bool ChildProcess::Signal(int signal) {
  return pid_ > 0 && !status_ && kill(pid_, signal) == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      Stderr();
      return status_;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    // Keep the child's pipes from filling up while it runs.
    if (stderr_ >= 0) {
      Drain(stderr_, stderrBuffer_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool DemoExchange::Start(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {KELVARO_DEMO_EXCHANGE, "--port", "0", "--exit-with-parent"};
  argv.insert(argv.end(), options.begin(), options.end());
  ChildProcess::Options spawn;
  spawn.captureStdout = true;
  if (!process_.Start(argv, spawn)) {
    return false;
  }
  const auto line = process_.ReadLine(std::chrono::seconds(20));
  std::smatch match;
  static const std::regex form(R"(listening on (127\.0\.0\.1:(\d+)))");
  if (!line || !std::regex_search(*line, match, form)) {
    return false;
  }
  address_ = match[1];
  port_ = std::stoi(match[2]);
  return true;
}

long DemoExchange::Counter(const std::string& name) const {
  const auto body = HttpGet(port_, "/demo/stats");
  if (!body) {
    return -1;
  }
  const std::regex form("\"" + name + "\":(-?\\d+)");
  std::smatch match;
  return std::regex_search(*body, match, form) ? std::stol(match[1]) : -1;
}

bool DemoExchange::Stop() {
  if (!process_.Signal(SIGTERM)) {
    return false;
  }
  const auto status = process_.Wait(std::chrono::seconds(20));
  return status && *status == 0;
}

namespace {

// The process that listens on display `number`'s socket in the abstract namespace (where the X
// libraries look first), or -1 when nothing does.
pid_t DisplayServerPid(const std::string& number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + number;
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // sun_path[0] == 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  pid_t pid = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
      pid = peer.pid;
    }
  }
  close(fd);
  return pid;
}

}  // namespace

XvfbDisplay::~XvfbDisplay() {
  Stop();
}

namespace {

// Held while a test's X server starts (until it listens) and while one stops (until it has
// exited), machine-wide. Two servers starting at once (tests of one run side by side, or two
// runs) can both settle on the same free number, and the one that loses its socket still names
// it; a server on its way out gives up its number before it removes its socket file, so one that
// starts in between on the same number loses its socket to the old one.
class XvfbStartStopLock {
 public:
  XvfbStartStopLock()
      : fd_(open("/tmp/kelvaro-test-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) {
      flock(fd_, LOCK_EX);
    }
  }
  ~XvfbStartStopLock() {
    if (fd_ >= 0) {
      close(fd_);  // releases the lock
    }
  }
  XvfbStartStopLock(const XvfbStartStopLock&) = delete;
  XvfbStartStopLock& operator=(const XvfbStartStopLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void XvfbDisplay::Stop() {
  if (server_) {
    const XvfbStartStopLock lock;
    StopServer();
  }
  name_.clear();
}

void XvfbDisplay::StopServer() {
  server_->Signal(SIGTERM);
  if (!server_->Wait(std::chrono::seconds(10))) {
    server_->Signal(SIGKILL);
    server_->Wait(std::chrono::seconds(10));
  }
  server_.reset();
}

bool XvfbDisplay::Start() {
  const XvfbStartStopLock lock;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce()) {
      return true;
    }
    if (server_) {
      StopServer();
    }
    name_.clear();
  }
  return false;
}

std::map<std::string, std::string> XvfbDisplay::Environment() const {
  return {{"DISPLAY", name_}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}};
}

std::string XvfbDisplay::WaitForWindow(const std::string& namePattern,
                                       std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto found = RunCommand(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", namePattern}, Environment());
    if (found && !found->empty()) {
      return found->substr(0, found->find('\n'));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool XvfbDisplay::StartOnce() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  server_ = std::make_unique<ChildProcess>();
  ChildProcess::Options options;
  options.passFd = fds[1];
  const bool started = server_->Start({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                       "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                      options);
  close(fds[1]);
  std::string number;
  if (started) {
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
  }
  close(fds[0]);
  if (number.empty()) {
    return false;
  }
  // Xvfb names its number once it listens; the socket must then be its own.
  if (DisplayServerPid(number) != server_->pid()) {
    return false;
  }
  name_ = ":" + number;
  return true;
}

std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& environment) {
  ChildProcess child;
  ChildProcess::Options options;
  options.environment = environment;
  options.captureStdout = true;
  if (!child.Start(argv, options)) {
    return std::nullopt;
  }
  std::string out;
  while (auto line = child.ReadLine(std::chrono::seconds(10))) {
    out += *line + "\n";
  }
  const auto status = child.Wait(std::chrono::seconds(10));
  if (!status || *status != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kelvaro::test
