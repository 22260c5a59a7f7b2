// The window's controls on their own: the interval box, the timer and the picture buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <limits>
#include <string>

#include "common/qt_application.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/interval_text.h"
#include "platform/widgets/picture_button.h"
#include "platform/widgets/timer_control.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using namespace std::chrono_literals;

// Each text goes through both functions. Leading blanks and a sign are accepted and reading stops
// at the first character that is no digit, so "12-3" gives 12. A number too large for 64 bits
// stops at the 64-bit limit, and the rewriting then clamps to 32 bits: "-99999999999999999999999"
// reads as the 64-bit minimum and is rewritten as "-2147483648".
TEST(IntervalText, ReadsA64BitIntegerAndClampsTo32Bits) {
  struct Row {
    const char* text;
    // The value before any clamping to 32 bits, which is why it can differ from the number in the
    // rewritten text.
    std::int64_t read;
    // Empty whenever the value read is zero, whether the text was "0", "-0" or held no number at
    // all.
    const char* rewritten;
  };
  const Row rows[] = {
      {.text = "500", .read = 500, .rewritten = "500"},
      {.text = "", .read = 0, .rewritten = ""},
      {.text = "0", .read = 0, .rewritten = ""},
      {.text = "000", .read = 0, .rewritten = ""},
      {.text = "-0", .read = 0, .rewritten = ""},
      {.text = "abc", .read = 0, .rewritten = ""},
      {.text = "-", .read = 0, .rewritten = ""},
      {.text = "  \t42abc", .read = 42, .rewritten = "42"},
      {.text = "+17", .read = 17, .rewritten = "17"},
      {.text = "-5", .read = -5, .rewritten = "-5"},
      {.text = "0042", .read = 42, .rewritten = "42"},
      {.text = "12-3", .read = 12, .rewritten = "12"},
      {.text = "99999999999", .read = 99999999999, .rewritten = "2147483647"},
      {.text = "2147483647", .read = 2147483647, .rewritten = "2147483647"},
      {.text = "2147483648", .read = 2147483648, .rewritten = "2147483647"},
      {.text = "-2147483648", .read = -2147483648LL, .rewritten = "-2147483648"},
      {.text = "-2147483649", .read = -2147483649LL, .rewritten = "-2147483648"},
      {.text = "9223372036854775807",
       .read = std::numeric_limits<std::int64_t>::max(),
       .rewritten = "2147483647"},
      {.text = "9223372036854775808",
       .read = std::numeric_limits<std::int64_t>::max(),
       .rewritten = "2147483647"},
      {.text = "-9223372036854775808",
       .read = std::numeric_limits<std::int64_t>::min(),
       .rewritten = "-2147483648"},
      {.text = "-99999999999999999999999",
       .read = std::numeric_limits<std::int64_t>::min(),
       .rewritten = "-2147483648"},
      {.text = "\xEF\xBC\x91",
       .read = 0,
       .rewritten = ""},  // a full-width digit is not a digit here
  };
  for (const Row& row : rows) {
    // Both checks below go on after a failure, so the trace tells which input a message belongs
    // to.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ReadInteger64(row.text), row.read);
    EXPECT_EQ(RewriteIntervalText(row.text), row.rewritten);
  }
}

TEST(IntervalText, TakesDigitsMinusAndControlCharacters) {
  // The control characters are backspace, those that Ctrl+C, Ctrl+V, Ctrl+X and Ctrl+Z produce,
  // and carriage return. They must pass, or a filter on typed text would swallow the editing
  // shortcuts along with the letters.
  for (char32_t c : std::u32string(U"0123456789-\b\x03\x16\x18\x1a\r")) {
    EXPECT_TRUE(IntervalBoxTakesCharacter(c)) << static_cast<int>(c);
  }
  // The filter is stricter than the reader: a blank and a plus sign are refused here, although
  // ReadInteger64 accepts both in front of a number. U+007F is refused too, unlike the lower
  // control characters above.
  for (char32_t c : std::u32string(U"aZ +.,e \x7f\xff\uff11\u5f00")) {
    EXPECT_FALSE(IntervalBoxTakesCharacter(c)) << static_cast<int>(c);
  }
}

// A window holding the interval box and a second control to take the focus away to.
class IntervalBoxTest : public ::testing::Test {
 protected:
  // The order matters: a widget gets the keyboard focus only once its window is active, so the
  // window is shown and activated before the box asks for the focus. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    box_ = new IntervalBox(&window_);
    other_ = new QLineEdit(&window_);
    auto* layout = new QVBoxLayout(&window_);
    layout->addWidget(box_);
    layout->addWidget(other_);
    window_.show();
    QApplication::setActiveWindow(&window_);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    box_->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return box_->hasFocus(); }));
  }
  // Causes a real focus-out on the box and waits until the focus has arrived at the other control,
  // so the rewriting done on leaving has happened when the caller looks at the text.
  void LeaveBox() {
    other_->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return other_->hasFocus(); }));
  }

  // Parent of both controls and the layout, and deletes them with itself; the pointers below own
  // nothing.
  QWidget window_;
  IntervalBox* box_ = nullptr;
  QLineEdit* other_ = nullptr;
};

// Of "a1b.2 -Z" only 1, 2 and the minus get through, which makes 500 into "50012-". The minus is
// taken even behind digits, because the filter judges single characters and not the whole text.
TEST_F(IntervalBoxTest, TypedLettersAreDropped) {
  box_->setText(QStringLiteral("500"));
  box_->setCursorPosition(3);
  QTest::keyClicks(box_, QStringLiteral("a1b.2 -Z"));
  EXPECT_EQ(box_->text(), QStringLiteral("50012-"));
  QTest::keyClick(box_, Qt::Key_Backspace);
  EXPECT_EQ(box_->text(), QStringLiteral("50012"));
}

// The key's text, U+007F, is one that the filter refuses, so the key itself has to be recognised
// for the deletion to work. With the caret behind the 1, the 2 goes and "13" remains.
TEST_F(IntervalBoxTest, DeleteEditsThoughX11GivesItTheTextU007F) {
  box_->setText(QStringLiteral("123"));
  box_->setCursorPosition(1);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, QString(QChar(0x7f)));
  QApplication::sendEvent(box_, &press);
  EXPECT_EQ(box_->text(), QStringLiteral("13"));
  // The character itself, typed as text with no editing key, is still refused.
  QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(0x7f)));
  QApplication::sendEvent(box_, &typed);
  EXPECT_EQ(box_->text(), QStringLiteral("13"));
}

// "--" holds no number, so a rewrite would empty it, and the text therefore shows whether one ran.
// Focus lost to a popup must not trigger it, while focus lost to another window must.
TEST_F(IntervalBoxTest, TheContextMenuTakingTheFocusIsNotLeaving) {
  box_->setText(QStringLiteral("--"));
  QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
  QApplication::sendEvent(box_, &popup);
  EXPECT_EQ(box_->text(), QStringLiteral("--"));
  QFocusEvent otherWindow(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(box_, &otherWindow);
  EXPECT_EQ(box_->text(), QString());
}

TEST_F(IntervalBoxTest, PastedTextIsNotFilteredButRewrittenOnLeaving) {
  box_->clear();
  // insert() involves no key press, so the filter on typed characters does not see the blanks and
  // letters.
  box_->insert(QStringLiteral("  75ms"));  // what a paste puts in
  EXPECT_EQ(box_->text(), QStringLiteral("  75ms"));
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("75"));
}

// The zero has to stay while the box has the focus, or a number could not be edited by way of it;
// only leaving turns it into the empty text.
TEST_F(IntervalBoxTest, ZeroTypedAndLeftEmptiesTheBox) {
  box_->clear();
  QTest::keyClicks(box_, QStringLiteral("0"));
  EXPECT_EQ(box_->text(), QStringLiteral("0"));
  LeaveBox();
  EXPECT_EQ(box_->text(), QString());
}

// Eleven nines fit into 64 bits but not into 32, so the result has to be the clamped limit and not
// a wrapped number.
TEST_F(IntervalBoxTest, ElevenNinesBecomeTheLargest32BitNumber) {
  box_->clear();
  QTest::keyClicks(box_, QStringLiteral("99999999999"));
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("2147483647"));
}

// The caret keeps its index counted from the start and is not shifted by the two zeros that
// vanish. Index 3 stood before "20" in "00420" and is the end of "420".
TEST_F(IntervalBoxTest, TheCaretGoesBackWhereTheSelectionBegan) {
  box_->setText(QStringLiteral("00420"));
  box_->setSelection(3, 2);  // "20"
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("420"));
  EXPECT_FALSE(box_->hasSelectedText());
  EXPECT_EQ(box_->cursorPosition(), 3);
}

TEST_F(IntervalBoxTest, TextThatNeedsNoChangeIsLeftAlone) {
  box_->setText(QStringLiteral("250"));
  box_->setCursorPosition(1);
  bool changed = false;
  // Connected after the text is set, so only a change made on leaving the box can raise the flag.
  QObject::connect(box_, &QLineEdit::textChanged, [&] { changed = true; });
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("250"));
  EXPECT_FALSE(changed);
}

// Two negative values are tried from different states: -5 on a stopped timer, and the 32-bit
// minimum on one running at 250.
TEST(TimerControl, NegativePeriodsCountAsZeroAndZeroStopsIt) {
  TimerControl timer;
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_FALSE(timer.IsRunning());
  timer.SetPeriod(-5);
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_FALSE(timer.IsRunning());
  timer.SetPeriod(250);
  EXPECT_EQ(timer.Period(), 250);
  EXPECT_TRUE(timer.IsRunning());
  timer.SetPeriod(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_FALSE(timer.isVisible());
}

TEST(TimerControl, TicksAtItsPeriodAndStopsAtZero) {
  TimerControl timer;
  int ticks = 0;
  QObject::connect(&timer, &TimerControl::Elapsed, [&] { ++ticks; });
  timer.SetPeriod(20);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 5; }));
  timer.SetPeriod(0);
  // No events are handled between the stop and this copy, so any later difference is a tick that
  // came after the stop.
  const int stoppedAt = ticks;
  PumpFor(100ms);
  EXPECT_EQ(ticks, stoppedAt);
}

TEST(TimerControl, TheFirstTickComesOnePeriodLater) {
  TimerControl timer;
  int ticks = 0;
  QObject::connect(&timer, &TimerControl::Elapsed, [&] { ++ticks; });
  timer.SetPeriod(60000);
  PumpFor(200ms);
  EXPECT_EQ(ticks, 0);
  // Only some 200 ms have passed, so the bound leaves nearly ten seconds of slack for a slow
  // machine.
  EXPECT_GT(timer.RemainingTime(), 50000);
}

TEST(TimerControl, TheSamePeriodAgainKeepsThePhase) {
  TimerControl timer;
  timer.SetPeriod(60000);
  // Uses up enough of the period, leaving about 59700 ms, to tell a kept phase from a restart.
  PumpFor(300ms);
  timer.SetPeriod(60000);
  // A restarted timer would have close to the whole period left.
  EXPECT_LE(timer.RemainingTime(), 59750);
  // Another period starts the count anew.
  timer.SetPeriod(50000);
  EXPECT_GT(timer.RemainingTime(), 49000);
}

// Renders the widget as it is at this moment and reads one pixel, so it checks what is painted and
// not what the button reports. The result has the form "#rrggbb", as Name() gives it.
std::string PixelAt(QWidget& widget, QPoint point) {
  return widget.grab().toImage().pixelColor(point).name().toStdString();
}

std::string Name(const QColor& colour) {
  return colour.name().toStdString();
}

// Goes through the states one at a time: at rest, with the focus, then under the mouse. Focus and
// mouse each darken the button, so each is taken away or waited for before a colour is read.
TEST(PictureButton, IsFlatBlueWithAWhiteCaptionAndDarkerWithTheFocus) {
  QWidget window;
  auto* button = new PictureButton(QStringLiteral("开始"), &window);
  button->setGeometry(10, 10, 88, 41);
  auto* other = new QLineEdit(&window);
  other->setGeometry(10, 60, 88, 20);
  window.setGeometry(100, 100, 110, 90);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Focus and pointer are both moved to the other control first, since either one on the button
  // would hide its resting colour.
  other->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return other->hasFocus(); }));
  QTest::mouseMove(other);
  ASSERT_TRUE(PumpUntil([&] { return !button->underMouse(); }));

  const std::string blue = "#0088ff";  // RGB 0, 136, 255
  const std::string dark = "#0060c0";  // RGB 0, 96, 192
  EXPECT_EQ(Name(button->CurrentBackground()), blue);
  // No border: the very corners have the button's colour.
  EXPECT_EQ(PixelAt(*button, {0, 0}), blue);
  // The last pixel of a button 88 wide and 41 high.
  EXPECT_EQ(PixelAt(*button, {87, 40}), blue);
  const QImage image = button->grab().toImage();
  int white = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Counts pure white only. Smoothed edges of the glyphs are blends with the blue, so the
      // check below asks for a modest number of pixels.
      white += image.pixelColor(x, y) == QColor(Qt::white);
    }
  }
  EXPECT_GT(white, 20);  // the caption

  button->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return button->hasFocus(); }));
  EXPECT_EQ(Name(button->CurrentBackground()), dark);
  EXPECT_EQ(PixelAt(*button, {0, 0}), dark);  // no focus frame either

  other->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return other->hasFocus(); }));
  // Blue again before the mouse arrives, which proves that the dark colour after it comes from the
  // mouse and not from leftover focus.
  EXPECT_EQ(PixelAt(*button, {0, 0}), blue);
  QTest::mouseMove(button, QPoint(44, 20));
  ASSERT_TRUE(PumpUntil([&] { return button->underMouse(); }));
  EXPECT_EQ(PixelAt(*button, {0, 0}), dark);  // under the mouse

  EXPECT_TRUE(button->toolTip().isEmpty());
  // QFontInfo describes the font actually resolved, where QFont would only repeat what was asked
  // for.
  const QFontInfo font(button->font());
  EXPECT_EQ(font.pixelSize(), 19);
  EXPECT_FALSE(font.bold());
}

// Either name of the preferred font passes, or a Noto Sans CJK family. That one is matched by its
// beginning because the family names go on with a regional suffix such as "SC".
TEST(PictureButton, CaptionFontIsTheCjkFallbackWhereYaHeiIsMissing) {
  const QFontInfo font(WindowFont(19));
  EXPECT_TRUE(font.family() == QStringLiteral("微软雅黑") ||
              font.family() == QStringLiteral("Microsoft YaHei") ||
              font.family().startsWith(QStringLiteral("Noto Sans CJK")))
      << font.family().toStdString();
}

TEST(PictureButton, ClickingEmitsClicked) {
  PictureButton button(QStringLiteral("停止"));
  button.resize(88, 41);
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(44, 20));
  // Exactly one, so a signal emitted for both press and release would fail.
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace kelvaro::platform
