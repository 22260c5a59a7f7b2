// The main window: the log box, the interval box, the check box, the Start and Stop buttons and
// the polling timer, at their fixed places.
#pragma once

#include <QWidget>

#include "platform/widgets/edit_box.h"

class QCheckBox;

namespace kelvaro::platform {
class IntervalBox;
class LogBox;
class PictureButton;
class TimerControl;
}  // namespace kelvaro::platform

namespace kelvaro {

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // The window's size on screen, frame included, which centring uses; and its client area, which
  // the controls are placed in.
  static constexpr int kOuterWidth = 303;
  static constexpr int kOuterHeight = 258;
  static constexpr int kClientWidth = 297;
  static constexpr int kClientHeight = 229;

  explicit MainWindow(QWidget* parent = nullptr);

  // Event handlers, on the window's thread.
  void OnStartClicked();  // the interval box's number becomes the timer's period
  void OnStopClicked();   // period 0
  void OnPollTimer();     // starts one worker running one check, and returns

  platform::LogBox* LogBox() const { return logBox_; }
  platform::IntervalBox* IntervalBox() const { return intervalBox_; }
  platform::TimerControl* Timer() const { return timer_; }
  platform::PictureButton* StartButton() const { return startButton_; }
  platform::PictureButton* StopButton() const { return stopButton_; }
  QCheckBox* CheckBox() const { return checkBox_; }

  // A handle through which worker threads append to the log box.
  platform::EditBoxHandle LogHandle() const;

  // Where the window goes on a screen of this size: centred by its outer size.
  static QPoint CentredPosition(const QSize& screen);

 private:
  platform::LogBox* logBox_ = nullptr;
  platform::IntervalBox* intervalBox_ = nullptr;
  QCheckBox* checkBox_ = nullptr;
  platform::PictureButton* startButton_ = nullptr;
  platform::PictureButton* stopButton_ = nullptr;
  platform::TimerControl* timer_ = nullptr;
};

}  // namespace kelvaro
