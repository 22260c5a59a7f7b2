#include "platform/log_box.h"

#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace kelvaro::platform {

LogBox::LogBox(QWidget* parent)
    : QPlainTextEdit(parent), calls_(std::make_shared<WindowCallQueue>()) {
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The log is appended to every interval for hours: an undo history would only grow, and no
  // append may be undone anyway.
  document()->setUndoRedoEnabled(false);
  // No limit on the length of the text.
  setMaximumBlockCount(0);

  notifier_ = new QSocketNotifier(calls_->WakeFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { calls_->RunPending(); });
}

LogBox::~LogBox() {
  calls_->Close();
}

EditBoxHandle LogBox::Handle() const {
  return EditBoxHandle(calls_, [this](std::u16string_view text) {
    const_cast<LogBox*>(this)->AppendAtEnd(
        QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
  });
}

void LogBox::AppendAtEnd(const QString& text) {
  // Learning the end is O(1): the document keeps its length, nothing is copied.
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  setTextCursor(end);
  ensureCursorVisible();
  // CR LF makes one line break: QTextCursor takes "\r\n" as a single paragraph separator.
  QTextCursor insert = textCursor();
  insert.insertText(text);
  setTextCursor(insert);
  ensureCursorVisible();
}

void LogBox::ServeAppendsFor(std::chrono::milliseconds timeout) {
  calls_->ServeFor(timeout);
}

void LogBox::CloseAppends() {
  calls_->Close();
}

}  // namespace kelvaro::platform
