#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/http_get.h"

#ifndef KELVARO_DEMO_EXCHANGE
#define KELVARO_DEMO_EXCHANGE "kelvaro-demo-exchange"
#endif

namespace kelvaro::bench {

namespace {

using test::HttpGet;

// Reads from fd until `done` says the text is complete, the pipe ends or the time runs out.
template <typename Done>
std::string ReadUntil(int fd, std::chrono::milliseconds limit, Done done) {
  std::string text;
  const auto end = Clock::now() + limit;
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

DemoExchange::DemoExchange(std::vector<std::string> options, std::string binary) {
  if (binary.empty()) {
    binary = KELVARO_DEMO_EXCHANGE;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> args = {binary, "--port", "0", "--exit-with-parent"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  output_ = pipeFds[0];
  if (pid_ < 0) {
    return;
  }
  const std::string first = ReadUntil(output_, std::chrono::seconds(10), [](const std::string& t) {
    return t.find('\n') != std::string::npos;
  });
  const std::string marker = "listening on 127.0.0.1:";
  const std::size_t at = first.find(marker);
  if (at != std::string::npos) {
    port_ = std::atoi(first.c_str() + at + marker.size());
  }
  if (port_ <= 0) {
    std::fprintf(stderr, "bench: the demo exchange %s did not start\n", binary.c_str());
    Stop();
  }
}

DemoExchange::~DemoExchange() {
  Stop();
}

std::unique_ptr<DemoExchange> DemoExchange::Attach(const std::string& centre) {
  const std::string prefix = "http://127.0.0.1:";
  if (centre.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "bench: an exchange on this machine is http://127.0.0.1:PORT, not %s\n",
                 centre.c_str());
    return nullptr;
  }
  const int port = std::atoi(centre.c_str() + prefix.size());
  if (port <= 0 || port > 65535 || !HttpGet(port, "/demo/stats")) {
    std::fprintf(stderr, "bench: no demo exchange answers at %s\n", centre.c_str());
    return nullptr;
  }
  return std::unique_ptr<DemoExchange>(new DemoExchange(port, nullptr));
}

std::string DemoExchange::Centre() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

long DemoExchange::Stop() {
  long requests = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const std::string rest =
        ReadUntil(output_, std::chrono::seconds(10), [](const std::string&) { return false; });
    const std::size_t at = rest.find("requests: ");
    if (at != std::string::npos) {
      requests = std::atol(rest.c_str() + at + 10);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
  port_ = 0;
  return requests;
}

std::string DemoExchange::Stats() const {
  return HttpGet(port_, "/demo/stats").value_or(std::string());
}

std::optional<Clock::time_point> DemoExchange::StartInstant() const {
  // uptime_ms is the whole milliseconds since start-up at some moment between sending and
  // receiving, so the start lies in (before - uptime - 1 ms, after - uptime].
  std::optional<Clock::time_point> low, high;
  for (int i = 0; i < 25; ++i) {
    const auto before = Clock::now();
    const std::optional<std::string> body = HttpGet(port_, "/demo/stats");
    const auto after = Clock::now();
    if (!body) {
      continue;
    }
    const std::optional<double> uptime = JsonNumber(*body, "uptime_ms");
    if (!uptime) {
      continue;
    }
    const auto up = std::chrono::milliseconds(static_cast<long>(*uptime));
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

std::uint64_t ReplyTagOfLine(std::string_view line) {
  const std::string_view marker = " >>> Stock:-";
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) {
    return 0;
  }
  std::uint64_t tag = 0;
  for (std::size_t i = at + marker.size(); i < line.size() && line[i] >= '0' && line[i] <= '9';
       ++i) {
    tag = tag * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  return tag;
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::unordered_map<std::uint64_t, std::int64_t>> TakeReplyTimes(int port) {
  const std::optional<std::string> body = HttpGet(port, "/demo/reply-times");
  if (!body || body->find("dropped ") == std::string::npos) {
    return std::nullopt;
  }
  std::unordered_map<std::uint64_t, std::int64_t> times;
  std::istringstream lines(*body);
  std::string first;
  while (lines >> first) {
    if (first == "dropped") {
      break;
    }
    std::int64_t at = 0;
    lines >> at;
    times[std::strtoull(first.c_str(), nullptr, 10)] = at;
  }
  return times;
}

ReplyToLine MatchReplyTimes(const std::vector<LineArrival>& arrivals,
                            const std::unordered_map<std::uint64_t, std::int64_t>& replies) {
  ReplyToLine out;
  out.micros.reserve(arrivals.size());
  for (const LineArrival& arrival : arrivals) {
    if (arrival.tag == 0) {
      continue;
    }
    ++out.lines;
    const auto found = replies.find(arrival.tag);
    if (found != replies.end()) {
      out.micros.push_back(static_cast<double>(arrival.atNs - found->second) / 1000.0);
    }
  }
  return out;
}

std::uint64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

int ThreadCount() {
  // /proc/self/stat field 20 is num_threads; cheaper to read than status.
  char buffer[1024];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) {
    return 0;
  }
  buffer[got] = 0;
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) {
    return 0;
  }
  // After ") " come field 3 (state) onwards; num_threads is field 20.
  int field = 2;
  for (++p; *p != 0; ++p) {
    if (*p == ' ' && ++field == 20) {
      return std::atoi(p + 1);
    }
  }
  return 0;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const double position = q * static_cast<double>(samples.size() - 1);
  const auto index = static_cast<std::size_t>(std::floor(position));
  const double fraction = position - static_cast<double>(index);
  if (index + 1 >= samples.size()) {
    return samples.back();
  }
  return samples[index] * (1 - fraction) + samples[index + 1] * fraction;
}

std::optional<double> JsonNumber(const std::string& text, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const std::size_t at = text.find(quoted);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const char* start = text.c_str() + at + quoted.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) {
    return std::nullopt;
  }
  return value;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string MachineJson() {
  std::string cpu;
  {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("model name", 0) == 0) {
        const std::size_t colon = line.find(':');
        cpu = colon == std::string::npos ? line : line.substr(colon + 2);
        break;
      }
    }
  }
  std::uint64_t memory = 0;
  {
    std::ifstream info("/proc/meminfo");
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("MemTotal:", 0) == 0) {
        memory = std::strtoull(line.c_str() + 9, nullptr, 10) * 1024;
        break;
      }
    }
  }
  std::ostringstream out;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int online = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                         ? CPU_COUNT(&cpus)
                         : static_cast<int>(std::thread::hardware_concurrency());
  out << "{\"nproc\":" << online << ",\"cpu\":" << JsonQuote(cpu) << ",\"memory_bytes\":" << memory
      << "}";
  return out.str();
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

NamedThreads ThreadsNamed(const std::string& name) {
  NamedThreads found;
  std::error_code error;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) {
      continue;
    }
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // After the name: state is field 3, utime and stime fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number >= 14) {
        ticks += std::strtod(field.c_str(), nullptr);
      }
    }
    ++found.count;
    found.cpuSeconds += ticks / tick;
  }
  return found;
}

}  // namespace kelvaro::bench
