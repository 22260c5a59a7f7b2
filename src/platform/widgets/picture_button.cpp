/*
 * Paints a centred caption on a flat fill whose colour is worked out at each paint from the mouse
 * and focus state. event() asks for a repaint when either state changes, and leaves the button's
 * normal behaviour to QAbstractButton.
 */
#include "platform/widgets/picture_button.h"

#include <QEvent>
#include <QPainter>

namespace kelvaro::platform {

PictureButton::PictureButton(const QString& caption, QWidget* parent) : QAbstractButton(parent) {
  setText(caption);
  setFont(WindowFont(19));
  // Makes Qt send the HoverEnter and HoverLeave events on which event() repaints.
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::ArrowCursor);
  setToolTip(QString());
  setAutoFillBackground(false);
}

QColor PictureButton::CurrentBackground() const {
  return underMouse() || hasFocus() ? ActiveColour() : NormalColour();
}

void PictureButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), CurrentBackground());
  painter.setPen(Qt::white);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

bool PictureButton::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip:
    case QEvent::WhatsThis:
      return true;  // no tooltip
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      update();
      break;
    default:
      break;
  }
  return QAbstractButton::event(event);
}

}  // namespace kelvaro::platform
