#include "platform/widgets/log_box.h"

#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>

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

  frame_ = new QTimer(this);
  frame_->setSingleShot(true);
  frame_->setTimerType(Qt::PreciseTimer);
  connect(frame_, &QTimer::timeout, this, &LogBox::EndFrame);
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
  CoalescePaints();
  QTextCursor caret = textCursor();
  if (caret.hasSelection() || !caret.atEnd()) {
    caret.movePosition(QTextCursor::End);
    setTextCursor(caret);
  }
  // The box's caret is now at the end with nothing selected. A cursor at the place where text is
  // inserted moves on past it, so inserting through a cursor of the document's own leaves the
  // caret after the line without setting it again (which costs a round of the box's caret
  // bookkeeping). Scrolling the caret into view once, after the insertion, ends where scrolling
  // before and after it would.
  // CR LF makes one line break: QTextCursor takes "\r\n" as a single paragraph separator.
  QTextBlock receiving = document()->lastBlock();
  const bool keep = !receiving.layout()->cacheEnabled();
  if (keep) {
    // Laid out by the insertion below with its glyphs kept, so the paints that show it do not
    // shape it again.
    receiving.layout()->setCacheEnabled(true);
  }
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  if (keep) {
    // Set after the insertion: a cursor at the place where the text went in would have moved on
    // with it, to the next block.
    glyphKeepers_.emplace_back(receiving);
    ForgetOldGlyphs();
  }
  ensureCursorVisible();
}

void LogBox::ForgetOldGlyphs() {
  while (glyphKeepers_.size() > kLinesKeepingGlyphs) {
    QTextBlock block = glyphKeepers_.front().block();
    glyphKeepers_.pop_front();
    QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
    if (layout == nullptr || !layout->cacheEnabled()) {
      continue;
    }
    layout->setCacheEnabled(false);
    // An empty layout run frees the kept glyphs; the block's line count, which the scrolling
    // uses, is the document's and stays. A paint that shows the block again (the user scrolled
    // back) lays it out anew first, as it does for every line without kept glyphs.
    layout->beginLayout();
    layout->endLayout();
  }
}

void LogBox::CoalescePaints() {
  if (!frame_->isActive()) {
    // Quiet since the last frame: this append paints at once, and starts a frame.
    const QScreen* display = screen();
    const qreal hertz = display != nullptr ? display->refreshRate() : 0;
    frame_->start(hertz >= 1 ? std::max(1, static_cast<int>(1000 / hertz)) : 16);
  } else if (!held_) {
    held_ = true;
    setUpdatesEnabled(false);
  }
}

void LogBox::EndFrame() {
  if (held_) {
    // Enabling updates repaints the whole box once; the next frame starts with that paint.
    held_ = false;
    setUpdatesEnabled(true);
    frame_->start();
  }
}

void LogBox::ServeAppendsFor(std::chrono::milliseconds timeout) {
  calls_->ServeFor(timeout);
}

void LogBox::CloseAppends() {
  calls_->Close();
}

}  // namespace kelvaro::platform
