// IntervalBox: the single-line edit box that takes integers only.
#pragma once

#include <QLineEdit>

namespace kelvaro::platform {

class IntervalBox : public QLineEdit {
  Q_OBJECT

 public:
  explicit IntervalBox(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace kelvaro::platform
