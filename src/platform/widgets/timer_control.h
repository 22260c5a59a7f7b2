// TimerControl: the window's timer, a hidden control that ticks at its period.
//
// The period is a 32-bit signed number of milliseconds; the timer runs exactly while it is above
// 0. Writing a negative period counts as 0. Writing the period it already has does nothing, so a
// running timer keeps its phase. Any other write stops the timer and, for a positive period,
// starts it anew: the first tick comes one full period later.
#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace kelvaro::platform {

class TimerControl : public QWidget {
  Q_OBJECT

 public:
  explicit TimerControl(QWidget* parent = nullptr);

  void SetPeriod(std::int32_t period);
  std::int32_t Period() const { return period_; }
  bool IsRunning() const { return timer_.isActive(); }
  // Milliseconds until the next tick, -1 when the timer is not running.
  int RemainingTime() const { return timer_.remainingTime(); }

 signals:
  void Elapsed();

 private:
  QTimer timer_;
  std::int32_t period_ = 0;
};

}  // namespace kelvaro::platform
