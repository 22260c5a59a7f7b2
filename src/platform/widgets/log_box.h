// LogBox: the multi-line edit box that worker threads append log lines to.
#pragma once

#include <QPlainTextEdit>
#include <QTextCursor>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "platform/widgets/edit_box.h"
#include "platform/widgets/window_call_queue.h"

class QSocketNotifier;
class QTimer;

namespace kelvaro::platform {

class LogBox : public QPlainTextEdit {
  Q_OBJECT

 public:
  // Lines whose shaped glyphs are kept with their layout: the newest, more than the box shows at
  // its size in the window. Every paint draws all the lines it shows, and without kept glyphs it
  // shapes each of them again; older lines let theirs go, so the memory stays that of a few
  // lines however long the log grows.
  static constexpr std::size_t kLinesKeepingGlyphs = 32;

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
  // Lets go of the glyphs of lines older than the newest kLinesKeepingGlyphs.
  void ForgetOldGlyphs();

  std::shared_ptr<WindowCallQueue> calls_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* frame_ = nullptr;  // runs for one display frame after a paint let through
  bool held_ = false;        // paints held until the frame ends
  // At the start of each line that keeps its glyphs, oldest first; a cursor follows its line
  // through any edit of the text before it.
  std::deque<QTextCursor> glyphKeepers_;
};

}  // namespace kelvaro::platform
