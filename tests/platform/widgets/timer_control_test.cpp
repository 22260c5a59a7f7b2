// The window's timer: its period, its ticks and its phase.
#include "platform/widgets/timer_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/qt_application.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using namespace std::chrono_literals;

// A new timer has period 0 and is stopped, so -5 has to leave that state as it is. The 32-bit
// minimum comes while a period of 250 is running, so there a negative value must also stop a live
// timer.
TEST(TimerControl, NegativePeriodsCountAsZeroAndZeroStopsIt) {
  TimerControl timer;
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_FALSE(timer.IsRunning());
  timer.SetPeriod(-5);
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_FALSE(timer.IsRunning());
  timer.SetPeriod(250);
  EXPECT_EQ(timer.Period(), 250);
  EXPECT_TRUE(timer.IsRunning());
  timer.SetPeriod(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_FALSE(timer.isVisible());
}

TEST(TimerControl, TicksAtItsPeriodAndStopsAtZero) {
  TimerControl timer;
  int ticks = 0;
  QObject::connect(&timer, &TimerControl::Elapsed, [&] { ++ticks; });
  timer.SetPeriod(20);
  // Several ticks are waited for, since a single one would not show that the timer repeats.
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 5; }));
  timer.SetPeriod(0);
  // Read after the stop, so ticks counted earlier do not matter. The 100 ms that follow are five
  // periods of 20 ms, enough for a timer still running to show itself.
  const int stoppedAt = ticks;
  PumpFor(100ms);
  EXPECT_EQ(ticks, stoppedAt);
}

TEST(TimerControl, TheFirstTickComesOnePeriodLater) {
  TimerControl timer;
  int ticks = 0;
  QObject::connect(&timer, &TimerControl::Elapsed, [&] { ++ticks; });
  timer.SetPeriod(60000);
  PumpFor(200ms);
  EXPECT_EQ(ticks, 0);
  EXPECT_GT(timer.RemainingTime(), 50000);
}

TEST(TimerControl, TheSamePeriodAgainKeepsThePhase) {
  TimerControl timer;
  timer.SetPeriod(60000);
  PumpFor(300ms);
  // About 59700 ms are left by now, and setting an equal period must not put that back to 60000.
  timer.SetPeriod(60000);
  // A restarted timer would have close to the whole period left.
  EXPECT_LE(timer.RemainingTime(), 59750);
  // Another period starts the count anew.
  timer.SetPeriod(50000);
  EXPECT_GT(timer.RemainingTime(), 49000);
}

}  // namespace
}  // namespace kelvaro::platform
