// PictureButton: a flat button drawn in its own colours, with a white caption.
#pragma once

#include <QAbstractButton>
#include <QColor>

#include "platform/widgets/window_font.h"  // the captions' font

namespace kelvaro::platform {

class PictureButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit PictureButton(const QString& caption, QWidget* parent = nullptr);

  // The colour the button is drawn in now: darker under the mouse or with the input focus.
  QColor CurrentBackground() const;

  static QColor NormalColour() { return QColor(0, 136, 255); }
  static QColor ActiveColour() { return QColor(0, 96, 192); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
};

}  // namespace kelvaro::platform
