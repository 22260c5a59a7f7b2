// Pieces the benchmark programs and load tools share: the demo exchange and the process figures
// of /proc as the tests have them (tests/common), getrusage, and a few small statistics.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/child_process.h"
#include "common/process_figures.h"

namespace kelvaro::bench {

using Clock = std::chrono::steady_clock;

// The form of the inventory request, as a check posts it.
inline constexpr char kInventoryForm[] = "productId=1610002&inventoryId=201509070000001127";

// The demo exchange as a child process (common/child_process.h), the tests' own.
using DemoExchange = test::DemoExchange;

// Reply to log line, measured across processes on the machine's monotonic clock (the steady
// clock here is CLOCK_MONOTONIC): an exchange started with --tag-replies answers the Nth request
// with {"invent":-N} and keeps when it handed that reply's last byte to the kernel; a log keeps
// when each line reached it and the N the line shows.
struct LineArrival {
  std::uint64_t tag;
  std::int64_t atNs;  // CLOCK_MONOTONIC
};
// The N of a line "... >>> Stock:-N\r\n" (the tag of its reply), 0 when it has none.
std::uint64_t ReplyTagOfLine(std::string_view line);
// CLOCK_MONOTONIC now, in nanoseconds, as the exchange reads it.
std::int64_t MonotonicNanoseconds();
// Takes the reply times the exchange on `port` kept since the last call (tag -> nanoseconds);
// nullopt when it cannot be asked.
std::optional<std::unordered_map<std::uint64_t, std::int64_t>> TakeReplyTimes(int port);
// From a reply's writing to its line's arrival, over the lines whose reply time is known.
struct WrittenToLine {
  std::size_t taggedLines = 0;  // lines with a tag
  std::size_t matchedLines = 0;
  double p50Us = 0;
  double p99Us = 0;
};
// Takes the reply times the exchange on `port` kept (TakeReplyTimes) and matches them to the
// arrivals; all zero when the exchange cannot be asked.
WrittenToLine MeasureWrittenToLine(int port, const std::vector<LineArrival>& arrivals);
// The report's line on it, for the lines that reached `where`; nothing when no line had a tag.
void PrintWrittenToLine(const char* where, const WrittenToLine& figures);

// Resident set size of this process, in bytes (VmRSS); 0 when it cannot be read.
inline std::uint64_t ResidentBytes() {
  return static_cast<std::uint64_t>(std::max(test::ResidentKiB(), 0L)) * 1024;
}
// Threads of this process now (the kernel's count); 0 when it cannot be read.
inline int ThreadCount() {
  return static_cast<int>(std::max(test::ThreadCount(), 0L));
}
// CPU time of this process so far (user + system), in seconds.
double ProcessCpuSeconds();
// CPU time of the calling thread so far, in seconds.
double ThreadCpuSeconds();
// The threads of this process named `name` (as the kernel keeps it, at most 15 characters):
// how many there are now, and the CPU time they have used (user + system, in clock ticks).
struct NamedThreads {
  int count = 0;
  double cpuSeconds = 0;
};
NamedThreads ThreadsNamed(const std::string& name);
// Qt's pooled threads (its GUI thread pool among them).
inline NamedThreads QtPooledThreads() {
  return ThreadsNamed("Thread (pooled)");
}

// The value at quantile q (0..1) of the samples (sorted in place); 0 for none.
double Quantile(std::vector<double>& samples, double q);

// A number from JSON text: the value of "key": in text, or nullopt.
std::optional<double> JsonNumber(const std::string& text, const std::string& key);

// Machine description for the report: "nproc", "cpu", "memory".
std::string MachineJson();

// A JSON string literal of text.
std::string JsonQuote(const std::string& text);

}  // namespace kelvaro::bench
