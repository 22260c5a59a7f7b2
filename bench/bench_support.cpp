/*
 * Gathers the figures the benchmarks report: kernel clocks and CPU times, thread and machine
 * details from /proc, and the delay between a reply's writing and its log line. For that delay,
 * the tag read out of a line is the join key: the caller's arrivals are matched on it with times
 * fetched over HTTP from the exchange, and the differences go through the quantile code to the
 * printed line. Subtracting the two is meaningful because both processes read the same monotonic
 * clock. Nothing is cached between calls, so a caller wanting a CPU cost takes a reading before
 * and after the work and subtracts.
 */
#include "bench_support.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "check/log_line.h"
#include "common/http_get.h"

namespace kelvaro::bench {

using test::HttpGet;

// The minus sign must follow the marker directly: "-42\r\n" after it gives 42, while a plain stock
// such as "5" gives 0. Reading stops at the first character that is not a digit.
std::uint64_t ReplyTagOfLine(std::string_view line) {
  const std::size_t at = line.find(kStockMarker);
  if (at == std::string_view::npos || line.substr(at + kStockMarker.size(), 1) != "-") {
    return 0;
  }
  std::uint64_t tag = 0;
  for (std::size_t i = at + kStockMarker.size() + 1;
       i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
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
  // The row beginning with "dropped" closes the list, so a body without it does not count as an
  // answer.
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
    // A tag that appears twice keeps its later time.
    times[std::strtoull(first.c_str(), nullptr, 10)] = at;
  }
  return times;
}

WrittenToLine MeasureWrittenToLine(int port, const std::vector<LineArrival>& arrivals) {
  WrittenToLine figures;
  const auto replies = TakeReplyTimes(port);
  if (!replies) {
    return figures;
  }
  std::vector<double> micros;  // one for each line whose reply time is known
  micros.reserve(arrivals.size());
  for (const LineArrival& arrival : arrivals) {
    if (arrival.tag == 0) {
      continue;
    }
    ++figures.taggedLines;
    const auto found = replies->find(arrival.tag);
    if (found != replies->end()) {
      // Nanoseconds to microseconds: a line arriving 52500 ns after its reply was written adds
      // 52.5.
      micros.push_back(static_cast<double>(arrival.atNs - found->second) / 1000.0);
    }
  }
  figures.matchedLines = micros.size();
  figures.p50Us = Quantile(micros, 0.50);
  figures.p99Us = Quantile(micros, 0.99);
  return figures;
}

void PrintWrittenToLine(const char* where, const WrittenToLine& figures) {
  if (figures.taggedLines == 0) {
    return;
  }
  std::printf(
      "  reply written at the exchange to its line in %s: p50 %.1f us, p99 %.1f us (%zu of %zu "
      "tagged lines matched)\n",
      where, figures.p50Us, figures.p99Us, figures.matchedLines, figures.taggedLines);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Interpolates between the two nearest ranks. For 10, 20, 30, 40 and q 0.5 the position is 1.5, so
// the result is halfway between 20 and 30, which is 25.
double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const double position = q * static_cast<double>(samples.size() - 1);
  const auto index = static_cast<std::size_t>(std::floor(position));
  const double fraction = position - static_cast<double>(index);
  // The last rank has no right neighbour to blend with, as with q 1 or a single sample.
  if (index + 1 >= samples.size()) {
    return samples.back();
  }
  return samples[index] * (1 - fraction) + samples[index + 1] * fraction;
}

// A text search, not a parse: the first match at any depth is taken, and the colon must touch the
// key's closing quote. Spaces after the colon are fine, since strtod skips them; a quoted value or
// null gives nullopt.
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
  // Counts the CPUs this process may run on, which can be fewer than the machine has.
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
    // The name sits in parentheses and may itself contain spaces or a closing parenthesis, so the
    // last one marks its end.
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
    // Ticks to seconds: 150 user and 50 system ticks at 100 per second add 2.0.
    found.cpuSeconds += ticks / tick;
  }
  return found;
}

}  // namespace kelvaro::bench
