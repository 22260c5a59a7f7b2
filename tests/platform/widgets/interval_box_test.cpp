// The interval box: the edit box that takes integers only, typed into and left on the offscreen
// platform.
#include "platform/widgets/interval_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "common/qt_application.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::PumpUntil;

// A window holding the interval box and a second control to take the focus away to.
class IntervalBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = new IntervalBox(&window_);
    other_ = new QLineEdit(&window_);
    auto* layout = new QVBoxLayout(&window_);
    layout->addWidget(box_);
    layout->addWidget(other_);
    window_.show();
    QApplication::setActiveWindow(&window_);
    // hasFocus is true only in the active window, so activation is waited for before the focus is
    // set. A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    box_->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return box_->hasFocus(); }));
  }
  // Rewriting hangs on the focus-out event, so this waits until the other control has the focus
  // before a test reads the text.
  void LeaveBox() {
    other_->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return other_->hasFocus(); }));
  }

  // Parent of both controls below, which it deletes; the raw pointers own nothing.
  QWidget window_;
  IntervalBox* box_ = nullptr;
  QLineEdit* other_ = nullptr;
};

TEST_F(IntervalBoxTest, TypedLettersAreDropped) {
  box_->setText(QStringLiteral("500"));
  box_->setCursorPosition(3);
  // Of these keys only 1, 2 and - get through, typed after 500. The minus is taken even behind
  // digits, since the filter judges single characters and not the number.
  QTest::keyClicks(box_, QStringLiteral("a1b.2 -Z"));
  EXPECT_EQ(box_->text(), QStringLiteral("50012-"));
  QTest::keyClick(box_, Qt::Key_Backspace);
  EXPECT_EQ(box_->text(), QStringLiteral("50012"));
}

TEST_F(IntervalBoxTest, DeleteEditsThoughX11GivesItTheTextU007F) {
  box_->setText(QStringLiteral("123"));
  box_->setCursorPosition(1);
  // Built by hand so that the key and its text can be set apart: here the Delete key brings
  // U+007F, and the 2 after the caret goes.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, QString(QChar(0x7f)));
  QApplication::sendEvent(box_, &press);
  EXPECT_EQ(box_->text(), QStringLiteral("13"));
  // The character itself, typed as text with no editing key, is still refused.
  QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(0x7f)));
  QApplication::sendEvent(box_, &typed);
  EXPECT_EQ(box_->text(), QStringLiteral("13"));
}

TEST_F(IntervalBoxTest, TheContextMenuTakingTheFocusIsNotLeaving) {
  // "--" holds no number, so a rewrite empties it: the text shows whether the box took the event
  // as leaving.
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
  box_->insert(QStringLiteral("  75ms"));  // what a paste puts in
  EXPECT_EQ(box_->text(), QStringLiteral("  75ms"));
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("75"));
}

TEST_F(IntervalBoxTest, ZeroTypedAndLeftEmptiesTheBox) {
  box_->clear();
  QTest::keyClicks(box_, QStringLiteral("0"));
  EXPECT_EQ(box_->text(), QStringLiteral("0"));
  LeaveBox();
  EXPECT_EQ(box_->text(), QString());
}

TEST_F(IntervalBoxTest, ElevenNinesBecomeTheLargest32BitNumber) {
  box_->clear();
  QTest::keyClicks(box_, QStringLiteral("99999999999"));
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("2147483647"));
}

TEST_F(IntervalBoxTest, TheCaretGoesBackWhereTheSelectionBegan) {
  box_->setText(QStringLiteral("00420"));
  // The selection starts at 3. That index is used in the new text without a shift for the two
  // zeros dropped, and 3 is the end of 420.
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
  // Connected after setText, so that only a change made on leaving sets the flag.
  QObject::connect(box_, &QLineEdit::textChanged, [&] { changed = true; });
  LeaveBox();
  EXPECT_EQ(box_->text(), QStringLiteral("250"));
  EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace kelvaro::platform
