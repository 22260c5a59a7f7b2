// Pieces the benchmark programs and load tools share: the demo exchange as a child process,
// process figures read from /proc and getrusage, and a few small statistics.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro::bench {

using Clock = std::chrono::steady_clock;

// The demo exchange, started as a child process on a free loopback port and stopped (SIGTERM,
// then waited for) when the object goes.
class DemoExchange {
 public:
  // `binary` empty: the one this build made. Extra options go after "--port 0".
  explicit DemoExchange(std::vector<std::string> options = {}, std::string binary = {});
  ~DemoExchange();
  DemoExchange(const DemoExchange&) = delete;
  DemoExchange& operator=(const DemoExchange&) = delete;

  bool Running() const { return port_ > 0; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string Centre() const;
  // Stops it and returns the number of inventory requests it says it received (-1 if unknown).
  long Stop();
  // GET /demo/stats, the body; empty on failure.
  std::string Stats() const;
  // The exchange's start-up instant on this process's steady clock, from its uptime counter
  // (read a few times to narrow the millisecond it reports). Its stock schedule counts from here.
  std::optional<Clock::time_point> StartInstant() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int output_ = -1;
};

// A plain HTTP/1.0 GET on loopback; the body, or nothing on failure.
std::optional<std::string> HttpGet(int port, const std::string& path);

// Resident set size of this process, in bytes (VmRSS).
std::uint64_t ResidentBytes();
// Threads of this process now (the kernel's count).
int ThreadCount();
// CPU time of this process so far (user + system), in seconds.
double ProcessCpuSeconds();

// The value at quantile q (0..1) of the samples (sorted in place); 0 for none.
double Quantile(std::vector<double>& samples, double q);

// A number from JSON text: the value of "key": in text, or nullopt.
std::optional<double> JsonNumber(const std::string& text, const std::string& key);

// Machine description for the report: "nproc", "cpu", "memory".
std::string MachineJson();

// A JSON string literal of text.
std::string JsonQuote(const std::string& text);

}  // namespace kelvaro::bench
