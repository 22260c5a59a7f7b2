// Restocks that the load tools ask their demo exchange for, and how soon an alarm followed each:
// kelvaro-load (checks with a log sink) and kelvaro-bench-window (the program's window) measure
// restock to alarm the same way.
#pragma once

#include <string>
#include <vector>

#include "bench_support.h"
#include "timed_request.h"

namespace kelvaro::bench {

// An alarm as a tool saw it: when it started, and the last request of the check that rang it.
struct Alarm {
  Clock::time_point at;
  SendTimes send;
};

// Restock instants, in seconds after the exchange starts: from `first`, one every `every`
// seconds, each of which ends (half a period later) before `end`. None when `every` <= 0.
std::vector<double> RestockTimes(double first, double every, double end);

// The exchange's --stock schedule for those restocks: stock 0 from the start, 3 at each restock
// and 0 again half a period later.
std::string StockSchedule(const std::vector<double>& restocks, double every);

struct RestockFigures {
  int restocks = 0;  // restocks in the window looked at
  int alarmed = 0;   // of those, the ones an alarm followed
  double meanMs = 0;
  double worstMs = 0;
  double worstOverBoundMs = -1e9;  // worst (delay - interval - reply - 5 ms)
};

// Restock to alarm: for each restock in [from, to) (on this process's clock, from the
// exchange's start-up instant), the first alarm at or after it, against its bound of the
// interval, the reply time of the check that rang and 5 ms. Sorts `alarms` by time.
RestockFigures MatchRestocksToAlarms(std::vector<Alarm>& alarms,
                                     const std::vector<double>& restocks,
                                     Clock::time_point exchangeStart, Clock::time_point from,
                                     Clock::time_point to, double intervalMs);

}  // namespace kelvaro::bench
