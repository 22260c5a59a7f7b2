// The picture buttons: their colours, caption size and clicks.
#include "platform/widgets/picture_button.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QWidget>
#include <string>

#include "common/qt_application.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::PumpUntil;

// Renders the widget afresh through grab() rather than reading the screen, so a window lying over
// it cannot change the result. The point is in the grabbed image's pixels, and name() gives
// lowercase "#rrggbb", the form the expected strings use.
std::string PixelAt(QWidget& widget, QPoint point) {
  return widget.grab().toImage().pixelColor(point).name().toStdString();
}

std::string Name(const QColor& colour) {
  return colour.name().toStdString();
}

TEST(PictureButton, IsFlatBlueWithAWhiteCaptionAndDarkerWithTheFocus) {
  QWidget window;
  // The window owns both children and deletes them when it leaves scope.
  auto* button = new PictureButton(QStringLiteral("开始"), &window);
  button->setGeometry(10, 10, 88, 41);
  auto* other = new QLineEdit(&window);
  other->setGeometry(10, 60, 88, 20);
  window.setGeometry(100, 100, 110, 90);
  window.show();
  // A widget gets keyboard focus only in the active window, so the focus waits below depend on
  // this.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Focus and hover each darken the button, so both are moved to the line edit before the plain
  // blue is checked.
  other->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return other->hasFocus(); }));
  QTest::mouseMove(other);
  ASSERT_TRUE(PumpUntil([&] { return !button->underMouse(); }));

  const std::string blue = "#0088ff";  // RGB 0, 136, 255
  const std::string dark = "#0060c0";  // RGB 0, 96, 192
  EXPECT_EQ(Name(button->CurrentBackground()), blue);
  // No border: the very corners have the button's colour.
  EXPECT_EQ(PixelAt(*button, {0, 0}), blue);
  EXPECT_EQ(PixelAt(*button, {87, 40}), blue);
  const QImage image = button->grab().toImage();
  int white = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Adds 1 for an exactly white pixel only; the blended edges of smoothed glyphs do not count.
      white += image.pixelColor(x, y) == QColor(Qt::white);
    }
  }
  EXPECT_GT(white, 20);  // the caption

  button->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return button->hasFocus(); }));
  EXPECT_EQ(Name(button->CurrentBackground()), dark);
  EXPECT_EQ(PixelAt(*button, {0, 0}), dark);  // no focus frame either

  // With focus gone and blue confirmed, the dark colour below can come only from the mouse.
  other->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return other->hasFocus(); }));
  EXPECT_EQ(PixelAt(*button, {0, 0}), blue);
  QTest::mouseMove(button, QPoint(44, 20));
  ASSERT_TRUE(PumpUntil([&] { return button->underMouse(); }));
  EXPECT_EQ(PixelAt(*button, {0, 0}), dark);  // under the mouse

  EXPECT_TRUE(button->toolTip().isEmpty());
  // QFontInfo reports the font actually matched, not merely the one requested.
  const QFontInfo font(button->font());
  EXPECT_EQ(font.pixelSize(), 19);
  EXPECT_FALSE(font.bold());
}

TEST(PictureButton, ClickingEmitsClicked) {
  PictureButton button(QStringLiteral("停止"));
  button.resize(88, 41);
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(44, 20));
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace kelvaro::platform
