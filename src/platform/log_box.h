// LogBox: the multi-line edit box that worker threads append log lines to.
#pragma once

#include <QPlainTextEdit>
#include <chrono>
#include <memory>

#include "platform/edit_box.h"
#include "platform/window_call_queue.h"

class QSocketNotifier;
class QTimer;

namespace kelvaro::platform {

class LogBox : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit LogBox(QWidget* parent = nullptr);
  ~LogBox() override;

  // A handle for other threads; it stays safe to use after the box is gone (appends are dropped).
  EditBoxHandle Handle() const;

  // On the window's thread: caret to the end with nothing selected, scroll it into view, insert
  // `text` there without an undo record.
  //
  // The box is painted no more often than the display refreshes: the first append after a quiet
  // frame is painted at once, later ones in the same frame together when it ends. While a frame's
  // appends are held the box paints nothing (a grab of it then shows it blank); its text, caret
  // and scroll position are always up to date.
  void AppendAtEnd(const QString& text);

  // On the window's thread, while it waits for threads that may be appending: carries out their
  // appends as they come, for about `timeout`.
  void ServeAppendsFor(std::chrono::milliseconds timeout);
  // Drops every append not carried out yet and every later one.
  void CloseAppends();

 private:
  // Called before each append: holds the box's paints when one went out less than a frame ago.
  void CoalescePaints();
  void EndFrame();

  std::shared_ptr<WindowCallQueue> calls_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* frame_ = nullptr;  // runs for one display frame after a paint let through
  bool held_ = false;        // paints held until the frame ends
};

}  // namespace kelvaro::platform
