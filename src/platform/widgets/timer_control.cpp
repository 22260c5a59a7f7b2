/*
 * Keeps a repeating timer in step with a stored period and passes each timeout on as Elapsed.
 */
#include "platform/widgets/timer_control.h"

namespace kelvaro::platform {

TimerControl::TimerControl(QWidget* parent) : QWidget(parent) {
  // Not visible at run time.
  setVisible(false);
  setAttribute(Qt::WA_DontShowOnScreen);
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(false);
  connect(&timer_, &QTimer::timeout, this, &TimerControl::Elapsed);
}

void TimerControl::SetPeriod(std::int32_t period) {
  if (period < 0) {
    period = 0;
  }
  if (period == period_) {
    return;
  }
  period_ = period;
  timer_.stop();
  // QTimer takes an interval of 0 as "fire whenever the event loop is free", so a zero period must
  // leave it stopped.
  if (period_ > 0) {
    timer_.start(period_);
  }
}

}  // namespace kelvaro::platform
