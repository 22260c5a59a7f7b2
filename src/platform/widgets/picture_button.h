// PictureButton: a flat button drawn in its own colours, with a white caption.
#pragma once

#include <QAbstractButton>
#include <QColor>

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

// The caption font of the picture buttons, and the log's font, at a character height in pixels:
// 微软雅黑 where it is installed, else an installed CJK font.
QFont WindowFont(int pixelHeight);

}  // namespace kelvaro::platform
