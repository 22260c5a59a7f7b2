#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>
#include <utility>

#include "common/http_get.h"
#include "common/spawn_child.h"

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
    kill(-pid_, SIGKILL);  // the child's group: the child and whatever it started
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
  for (const std::string& entry : CurrentEnvironment()) {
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
  SpawnRequest request;
  request.argv = argv;
  for (const auto& [name, value] : environment) {
    request.environment.push_back(name + "=" + value);
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (options.captureStdout && pipe2(outPipe, O_CLOEXEC) == 0) {
    request.descriptors.emplace_back(outPipe[1], 1);
  }
  if (options.captureStderr && pipe2(errPipe, O_CLOEXEC) == 0) {
    request.descriptors.emplace_back(errPipe[1], 2);
  } else if (options.stderrFd >= 0) {
    request.descriptors.emplace_back(options.stderrFd, 2);
  }
  if (options.passFd >= 0) {
    request.descriptors.emplace_back(options.passFd, options.passFd);
  }
  pid_ = SpawnChild(request);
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
  return pid_ > 0;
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

std::string ChildProcess::TakeStdout() {
  if (stdout_ >= 0) {
    Drain(stdout_, stdoutBuffer_);
  }
  return std::exchange(stdoutBuffer_, std::string());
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

std::optional<int> ChildProcess::End(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !status_) {
    status_ = EndChild(pid_, grace);
    Stderr();
  }
  return status_;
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
    if (Clock::now() >= deadline || (got < 0 && errno == ECHILD)) {
      return std::nullopt;
    }
    // Keep the child's pipes from filling up while it runs.
    if (stderr_ >= 0) {
      Drain(stderr_, stderrBuffer_);
    }
    if (stdout_ >= 0) {
      Drain(stdout_, stdoutBuffer_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DemoExchange::DemoExchange(const std::vector<std::string>& options, const std::string& binary) {
  if (!Start(options, binary)) {
    std::fprintf(stderr, "the demo exchange did not start: %s\n", firstLine_.c_str());
  }
}

std::unique_ptr<DemoExchange> DemoExchange::Attach(const std::string& centre) {
  static const std::regex form(R"(^http://127\.0\.0\.1:(\d{1,5}))");
  std::smatch match;
  if (!std::regex_search(centre, match, form)) {
    std::fprintf(stderr, "an exchange on this machine is http://127.0.0.1:PORT, not %s\n",
                 centre.c_str());
    return nullptr;
  }
  const int port = std::stoi(match[1]);
  if (port <= 0 || port > 65535 || !HttpGet(port, "/demo/stats")) {
    std::fprintf(stderr, "no demo exchange answers at %s\n", centre.c_str());
    return nullptr;
  }
  auto exchange = std::make_unique<DemoExchange>();
  exchange->port_ = port;
  return exchange;
}

bool DemoExchange::Start(std::vector<std::string> options, const std::string& binary) {
  if (std::find(options.begin(), options.end(), "--port") == options.end()) {
    options.insert(options.begin(), {"--port", "0"});
  }
  std::vector<std::string> argv = {binary.empty() ? KELVARO_DEMO_EXCHANGE : binary,
                                   "--exit-with-parent"};
  argv.insert(argv.end(), options.begin(), options.end());
  ChildProcess::Options spawn;
  spawn.captureStdout = true;
  spawn.captureStderr = true;
  port_ = 0;
  process_ = std::make_unique<ChildProcess>();
  if (!process_->Start(argv, spawn)) {
    firstLine_ = "cannot run " + argv[0] + ": " + std::strerror(errno);
    return false;
  }
  firstLine_ = process_->ReadLine(std::chrono::seconds(20)).value_or("");
  std::smatch match;
  static const std::regex form(R"(listening on 127\.0\.0\.1:(\d{1,5}))");
  if (!std::regex_match(firstLine_, match, form)) {
    return false;
  }
  port_ = std::stoi(match[1]);
  return port_ > 0;
}

DemoExchange::Ended DemoExchange::Run(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {KELVARO_DEMO_EXCHANGE, "--exit-with-parent"};
  argv.insert(argv.end(), options.begin(), options.end());
  ChildProcess process;
  ChildProcess::Options spawn;
  spawn.captureStdout = true;
  spawn.captureStderr = true;
  Ended ended;
  if (!process.Start(argv, spawn)) {
    ended.err = "cannot run " + argv[0] + ": " + std::strerror(errno);
    return ended;
  }
  ended.status = process.Wait(std::chrono::seconds(20));
  if (!ended.status) {
    process.End(std::chrono::milliseconds(0));
  }
  ended.out = process.TakeStdout();
  ended.err = process.Stderr();
  return ended;
}

std::string DemoExchange::Stats() const {
  return port_ > 0 ? HttpGet(port_, "/demo/stats").value_or(std::string()) : std::string();
}

long DemoExchange::Counter(const std::string& name) const {
  const std::string body = Stats();
  const std::regex form("\"" + name + "\":(-?\\d+)");
  std::smatch match;
  return std::regex_search(body, match, form) ? std::stol(match[1]) : -1;
}

std::optional<std::chrono::steady_clock::time_point> DemoExchange::StartInstant() const {
  using Clock = std::chrono::steady_clock;
  // uptime_ms is the whole milliseconds since start-up at some moment between sending and
  // receiving, so the start lies in (before - uptime - 1 ms, after - uptime].
  std::optional<Clock::time_point> low, high;
  for (int i = 0; i < 25; ++i) {
    const auto before = Clock::now();
    const long uptime = Counter("uptime_ms");
    const auto after = Clock::now();
    if (uptime < 0) {
      continue;
    }
    const auto up = std::chrono::milliseconds(uptime);
    const auto from = before - up - std::chrono::milliseconds(1);
    const auto to = after - up;
    low = low ? std::max(*low, from) : from;
    high = high ? std::min(*high, to) : to;
    // Different phases of the millisecond narrow the interval.
    std::this_thread::sleep_for(std::chrono::microseconds(137 + 61 * i));
  }
  if (!low || !high) {
    return std::nullopt;
  }
  if (*high < *low) {
    return *low;
  }
  return *low + (*high - *low) / 2;
}

DemoExchange::Ended DemoExchange::End(int signal) {
  Ended ended;
  if (!process_ || !process_->Signal(signal)) {
    return ended;
  }
  ended.status = process_->Wait(std::chrono::seconds(20));
  if (!ended.status) {
    process_->End(std::chrono::milliseconds(0));  // it hung: its status stays unknown
  }
  ended.out = process_->TakeStdout();
  ended.err = process_->Stderr();
  if (!ended.err.empty()) {
    // What it said (a sanitizer's report, say) stays in sight of whoever runs the test.
    std::fprintf(stderr, "the demo exchange said: %s\n", ended.err.c_str());
  }
  port_ = 0;
  return ended;
}

bool DemoExchange::Stop() {
  const Ended ended = End(SIGTERM);
  return ended.status && *ended.status == 0;
}

void DemoExchange::Kill() {
  if (process_ && process_->Signal(SIGKILL)) {
    process_->Wait(std::chrono::seconds(20));
  }
  port_ = 0;
}

namespace {

constexpr auto kDisplayStartLimit = std::chrono::seconds(20);
constexpr auto kServerStopGrace = std::chrono::seconds(5);

// A connection to display `number`'s socket in the abstract namespace, where the X libraries look
// first (and so what every client of the test reaches); -1 when nothing listens there.
int ConnectToDisplay(const std::string& number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + number;
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // sun_path[0] == 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Empty when display `number` is served by process `server` and completes an X connection setup
// before `deadline`; otherwise why not. A client the test starts later then reaches that server.
std::string CheckDisplayAnswers(const std::string& number, pid_t server,
                                std::chrono::steady_clock::time_point deadline) {
  const int fd = ConnectToDisplay(number);
  if (fd < 0) {
    return "nothing listens on display :" + number;
  }
  std::string why;
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != server) {
    why = "display :" + number + " is served by process " + std::to_string(peer.pid) +
          ", not by the Xvfb just started (" + std::to_string(server) + ")";
  } else {
    // The connection setup: little-endian, protocol 11.0, no authorisation. The first byte of the
    // server's answer is 1 for success.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char answer = 0;
    bool answered = send(fd, setup, sizeof setup, MSG_NOSIGNAL) == sizeof setup;
    if (answered) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      answered = poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1 &&
                 read(fd, &answer, 1) == 1;
    }
    if (!answered) {
      why = "display :" + number + " did not answer an X connection setup in time";
    } else if (answer != 1) {
      why = "display :" + number + " refused an X connection (" + std::to_string(answer) + ")";
    }
  }
  close(fd);
  return why;
}

// The last lines a server wrote to `fd` (a memory file), for a failure's reason.
std::string TailOf(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  for (off_t at = 0; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Xvfb says "server already running" for every number it passes over while it picks one.
  std::string kept;
  std::size_t lines = 0;
  for (std::size_t end = text.size(); end > 0 && lines < 4;) {
    const std::size_t begin = text.rfind('\n', end - 1);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = text.substr(from, end - from);
    if (!line.empty() && line.find("server already running") == std::string::npos &&
        line.find("SocketCreateListener") == std::string::npos) {
      kept = line + (kept.empty() ? "" : " | ") + kept;
      ++lines;
    }
    if (begin == std::string::npos) {
      break;
    }
    end = begin;
  }
  return kept;
}

}  // namespace

XvfbDisplay::~XvfbDisplay() {
  Stop();
}

namespace {

// Held while a test's X server starts (until it answers) and while one stops (until it has
// exited), machine-wide. Two servers starting at once (tests of one run side by side, or two
// runs) can both settle on the same free number, and the one that loses its socket still names
// it; a server on its way out gives up its number before it removes its socket file, so one that
// starts in between on the same number loses its socket to the old one. Waiting for it is bounded:
// a test whose display cannot be had fails with the reason, never by ctest's time-out.
class XvfbStartStopLock {
 public:
  explicit XvfbStartStopLock(std::chrono::steady_clock::time_point deadline)
      : fd_(open("/tmp/kelvaro-test-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) {
      return;
    }
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~XvfbStartStopLock() {
    if (fd_ >= 0) {
      close(fd_);  // releases the lock
    }
  }
  XvfbStartStopLock(const XvfbStartStopLock&) = delete;
  XvfbStartStopLock& operator=(const XvfbStartStopLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

void XvfbDisplay::Stop() {
  if (server_) {
    // Stopped without the lock if it cannot be had: the server must not outlive the test.
    const XvfbStartStopLock lock(std::chrono::steady_clock::now() + kDisplayStartLimit);
    StopServer();
  }
  name_.clear();
}

void XvfbDisplay::StopServer() {
  server_->End(kServerStopGrace);
  server_.reset();
  if (log_ >= 0) {
    close(log_);
    log_ = -1;
  }
}

bool XvfbDisplay::Kill() {
  if (!server_) {
    return false;
  }
  const XvfbStartStopLock lock(std::chrono::steady_clock::now() + kDisplayStartLimit);
  const bool killed = server_->Signal(SIGKILL) && server_->Wait(std::chrono::seconds(10));
  // A killed server leaves its socket file behind; nothing else listens there now.
  const std::string number = name_.substr(1);
  if (const int fd = ConnectToDisplay(number); fd >= 0) {
    close(fd);
  } else {
    unlink(("/tmp/.X11-unix/X" + number).c_str());
  }
  return killed;
}

bool XvfbDisplay::Start() {
  failure_.clear();
  const XvfbStartStopLock lock(std::chrono::steady_clock::now() + kDisplayStartLimit);
  const auto deadline = std::chrono::steady_clock::now() + kDisplayStartLimit;
  if (!lock.held()) {
    failure_ = "no Xvfb could be started: another test's start or stop held the lock for " +
               std::to_string(kDisplayStartLimit.count()) + " s";
    return false;
  }
  std::string reasons;
  for (int attempt = 0; attempt < 5 && std::chrono::steady_clock::now() < deadline; ++attempt) {
    std::string why;
    if (StartOnce(deadline, why)) {
      return true;
    }
    reasons += (reasons.empty() ? "" : "; ") + why;
    if (server_) {
      StopServer();
    }
    name_.clear();
  }
  failure_ = "no Xvfb display could be reached: " + reasons;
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

bool XvfbDisplay::StartOnce(std::chrono::steady_clock::time_point deadline, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The server's messages go to a file in memory, read only when it fails: a pipe nobody reads
  // could fill and stop it, and the test's own output must not stay open in a server.
  log_ = memfd_create("xvfb-stderr", MFD_CLOEXEC);
  server_ = std::make_unique<ChildProcess>();
  ChildProcess::Options options;
  options.passFd = fds[1];
  options.stderrFd = log_;
  // -noreset: by default the server resets when its last client leaves, dropping every
  // connection still in its setup, and the program a test starts connects just as the fixture's
  // own check leaves.
  const bool started =
      server_->Start({server_path_, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      "1024x768x24", "-nolisten", "tcp", "-noreset"},
                     options);
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    why = "cannot run " + server_path_ + ": " + std::strerror(errno);
    return false;
  }
  // Xvfb writes its number once it listens; it may pass over numbers that other servers hold.
  std::string number;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      break;
    }
    char c = 0;
    if (read(fds[0], &c, 1) != 1) {
      ended = true;
    } else if (c == '\n') {
      break;
    } else {
      number += c;
    }
  }
  close(fds[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    // A server that closed the descriptor is on its way out: its status and words say why.
    const auto status = server_->Wait(std::chrono::milliseconds(ended ? 5000 : 200));
    why = status ? "Xvfb ended with status " + std::to_string(*status)
                 : std::string("Xvfb named no display in time");
    if (log_ >= 0) {
      if (const std::string said = TailOf(log_); !said.empty()) {
        why += " (" + said + ")";
      }
    }
    return false;
  }
  why = CheckDisplayAnswers(number, server_->pid(), deadline);
  if (!why.empty()) {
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
