#include "platform/widgets/interval_box.h"

#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <algorithm>

#include "platform/widgets/interval_text.h"

namespace kelvaro::platform {

namespace {

// The typed text with the characters the box does not take left out.
QString Filtered(const QString& typed) {
  QString kept;
  for (char32_t c : typed.toUcs4()) {
    if (IntervalBoxTakesCharacter(c)) {
      kept.append(QString::fromUcs4(&c, 1));
    }
  }
  return kept;
}

}  // namespace

IntervalBox::IntervalBox(QWidget* parent) : QLineEdit(parent) {
  setAlignment(Qt::AlignCenter);
  setFrame(true);
}

void IntervalBox::keyPressEvent(QKeyEvent* event) {
  const QString typed = event->text();
  // Keys without text (arrows, Home) and shortcuts such as Ctrl+V pass; only printable
  // characters are filtered. Delete passes too: on X11 it comes with the text U+007F, which is
  // not a character the box takes, yet the key edits rather than types.
  const bool editingKey = event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace;
  if (!typed.isEmpty() && !editingKey &&
      !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) &&
      Filtered(typed) != typed) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void IntervalBox::inputMethodEvent(QInputMethodEvent* event) {
  const QString filtered = Filtered(event->commitString());
  if (filtered != event->commitString()) {
    QInputMethodEvent changed(event->preeditString(), event->attributes());
    changed.setCommitString(filtered, event->replacementStart(), event->replacementLength());
    QLineEdit::inputMethodEvent(&changed);
    return;
  }
  QLineEdit::inputMethodEvent(event);
}

void IntervalBox::focusOutEvent(QFocusEvent* event) {
  // The caret goes back where the selection began, read before losing the focus deselects.
  const int selectionBegan = hasSelectedText() ? selectionStart() : cursorPosition();
  QLineEdit::focusOutEvent(event);
  // The box's own context menu takes the focus only while it is open: the user has not left.
  if (event->reason() == Qt::PopupFocusReason) {
    return;
  }
  const QString rewritten = QString::fromStdString(RewriteIntervalText(text().toStdString()));
  if (rewritten != text()) {
    setText(rewritten);
    deselect();
    setCursorPosition(std::min<int>(selectionBegan, static_cast<int>(rewritten.size())));
  }
}

}  // namespace kelvaro::platform
