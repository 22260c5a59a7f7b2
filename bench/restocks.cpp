/*
 * Plans restocks for a demo exchange and measures how soon alarms followed them. One list of
 * instants, in seconds from the exchange's start, both makes the schedule and is later matched
 * against the alarms, so the two steps need the same list.
 */
#include "restocks.h"

#include <algorithm>
#include <sstream>

namespace kelvaro::bench {

std::vector<double> RestockTimes(double first, double every, double end) {
  std::vector<double> times;
  // A period of zero or less would never carry t up to the end.
  if (every <= 0) {
    return times;
  }
  // With first 4, every 10 and end 34 this gives 4, 14 and 24; a restock at 34 would last until
  // 39.
  for (double t = first; t + every / 2 < end; t += every) {
    times.push_back(t);
  }
  return times;
}

std::string StockSchedule(const std::vector<double>& restocks, double every) {
  std::ostringstream out;
  out.precision(6);
  out << std::fixed << "0@0";
  for (double t : restocks) {
    out << ",3@" << t << ",0@" << t + every / 2;
  }
  return out.str();
}

RestockFigures MatchRestocksToAlarms(std::vector<Alarm>& alarms,
                                     const std::vector<double>& restocks,
                                     Clock::time_point exchangeStart, Clock::time_point from,
                                     Clock::time_point to, double intervalMs) {
  RestockFigures figures;
  std::sort(alarms.begin(), alarms.end(),
            [](const Alarm& a, const Alarm& b) { return a.at < b.at; });
  double total = 0;
  for (double t : restocks) {
    const auto restock = exchangeStart + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(t));
    if (restock < from || restock >= to) {
      continue;
    }
    ++figures.restocks;
    // A match does not use the alarm up: two restocks with no alarm between them both take the
    // same later one.
    auto it = std::lower_bound(alarms.begin(), alarms.end(), restock,
                               [](const Alarm& a, Clock::time_point when) { return a.at < when; });
    if (it == alarms.end()) {
      continue;
    }
    ++figures.alarmed;
    const double delayMs = std::chrono::duration<double, std::milli>(it->at - restock).count();
    const double replyMs =
        it->send.valid
            ? std::chrono::duration<double, std::milli>(it->send.end - it->send.begin).count()
            : 0;
    total += delayMs;
    figures.worstMs = std::max(figures.worstMs, delayMs);
    // Negative within the bound: for an interval of 500 ms and a reply of 20 ms, a delay of 510 ms
    // gives -15.
    figures.worstOverBoundMs =
        std::max(figures.worstOverBoundMs, delayMs - (intervalMs + replyMs + 5.0));
  }
  figures.meanMs = figures.alarmed > 0 ? total / figures.alarmed : 0;
  return figures;
}

}  // namespace kelvaro::bench
