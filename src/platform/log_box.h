// LogBox: the multi-line edit box that worker threads append log lines to.
#pragma once

#include <QPlainTextEdit>
#include <chrono>
#include <memory>

#include "platform/edit_box.h"
#include "platform/window_call_queue.h"

class QSocketNotifier;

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
  void AppendAtEnd(const QString& text);

  // On the window's thread, while it waits for threads that may be appending: carries out their
  // appends as they come, for about `timeout`.
  void ServeAppendsFor(std::chrono::milliseconds timeout);
  // Drops every append not carried out yet and every later one.
  void CloseAppends();

 private:
  std::shared_ptr<WindowCallQueue> calls_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvaro::platform
