// The main window as the user sees it, and its three handlers.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontInfo>
#include <QImage>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "check/inventory_check.h"
#include "common/qt_application.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "platform/widgets/picture_button.h"
#include "platform/widgets/timer_control.h"
#include "shell/worker_threads.h"

namespace kelvaro {
namespace {

using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using namespace std::chrono_literals;

// QColor::name() gives lower-case "#rrggbb" without the alpha, so expected colours are written in
// that form and a failed comparison prints readable text.
std::string Name(const QColor& colour) {
  return colour.name().toStdString();
}

// The first pixel of `place` (in the image's coordinates) that is not white, leaving out `hole`.
std::optional<QPoint> FirstNonWhite(const QImage& image, const QRect& place, const QRect& hole) {
  // QRect's bottom() and right() are inclusive (top + height - 1), hence `<=`: a place of {69,
  // 192, 24, 24} is scanned over x 69 to 92 and y 192 to 215, row by row. An empty `hole` contains
  // no point and so leaves nothing out. The image must cover `place`, because a pixel outside it
  // yields an invalid colour, which also counts as not white; callers compare the sizes first.
  for (int y = place.top(); y <= place.bottom(); ++y) {
    for (int x = place.left(); x <= place.right(); ++x) {
      if (!hole.contains(x, y) && image.pixelColor(x, y) != QColor(Qt::white)) {
        return QPoint(x, y);
      }
    }
  }
  return std::nullopt;
}

// Gives each test a shown window and a count of the log lines its checks produce. The sink adds to
// that count instead of writing to the window, so tests can compare ticks with finished checks
// while the log box stays empty.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checks started by these tests post to a port nobody listens on and log through a sink.
    InventoryCheckSetup setup;
    // The sink holds `this`, so it must be replaced before the fixture goes away, which TearDown
    // does. The text itself is dropped; tests rely on one call for a check, even when its request
    // fails.
    setup.appendToLog = [this](const Text&) { ++lines_; };
    setup.exchangeCentre = Text("http://127.0.0.1:9");
    SetInventoryCheckSetup(std::move(setup));
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  void TearDown() override {
    // The order matters: stopping first keeps a tick from starting another worker, waiting then
    // lets the running ones finish with the sink, and after that the setup holding `this` can be
    // replaced.
    window_.OnStopClicked();
    WaitForWorkers(nullptr);
    SetInventoryCheckSetup({});
  }

  MainWindow window_;
  // Atomic because checks run on worker threads while the test's thread reads the count.
  std::atomic<int> lines_{0};
};

TEST_F(MainWindowTest, TitleFrameSizeAndPlace) {
  EXPECT_EQ(window_.windowTitle(), QStringLiteral("Kelvaro By：Tobrin"));
  EXPECT_EQ(window_.size(), QSize(297, 229));
  // Fixed: it cannot be resized, and has no maximise box.
  EXPECT_EQ(window_.minimumSize(), window_.maximumSize());
  EXPECT_FALSE(window_.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window_.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(window_.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window_.windowIcon().isNull());
  EXPECT_EQ(Name(window_.palette().color(QPalette::Window)), "#ffffff");
  // Centred on the screen by the outer size 303 x 258.
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  EXPECT_EQ(window_.pos(), QPoint((screen.width() - 303) / 2, (screen.height() - 258) / 2));
  // Integer division drops the half pixel: (1920 - 303) / 2 = 808 and (1080 - 258) / 2 = 411;
  // below, (1366 - 303) / 2 = 531.
  EXPECT_EQ(MainWindow::CentredPosition(QSize(1920, 1080)), QPoint(808, 411));
  EXPECT_EQ(MainWindow::CentredPosition(QSize(1366, 768)), QPoint(531, 255));
}

TEST_F(MainWindowTest, ControlsCarryTheirNamesAndSitAtTheirPlaces) {
  struct Row {
    const char16_t* name;
    QRect place;
  };
  const Row rows[] = {
      {.name = u"编辑框1", .place = {7, 3, 280, 176}},
      {.name = u"编辑框2", .place = {8, 192, 40, 24}},
      {.name = u"选择框1", .place = {69, 192, 24, 24}},
      {.name = u"超级按钮1", .place = {102, 186, 88, 41}},
      {.name = u"超级按钮2", .place = {195, 186, 88, 41}},
      {.name = u"时钟1", .place = {56, 208, 24, 16}},
  };
  for (const Row& row : rows) {
    const QString name = QString::fromUtf16(row.name);
    SCOPED_TRACE(name.toStdString());
    auto* control = window_.findChild<QWidget*>(name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->geometry(), row.place);
  }
  // The timer's rectangle (x 56 to 79, y 208 to 223) shares pixels with the check box's (x 69 to
  // 92, y 192 to 215), so it has to stay hidden. The log box being visible shows that this is not
  // merely a hidden window.
  EXPECT_FALSE(window_.Timer()->isVisible());
  EXPECT_TRUE(window_.LogBox()->isVisible());
}

TEST_F(MainWindowTest, ControlsStartAsTheUserFindsThem) {
  EXPECT_TRUE(window_.LogBox()->toPlainText().isEmpty());
  EXPECT_FALSE(window_.LogBox()->isReadOnly());
  EXPECT_EQ(window_.LogBox()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(window_.LogBox()->lineWrapMode(), platform::LogBox::WidgetWidth);
  EXPECT_EQ(Name(window_.LogBox()->palette().color(QPalette::Text)), "#ff8000");
  EXPECT_EQ(Name(window_.LogBox()->palette().color(QPalette::Base)), "#ffffff");
  // QFontInfo reports the font actually matched, where QFont would just repeat what was asked for.
  EXPECT_EQ(QFontInfo(window_.LogBox()->font()).pixelSize(), 12);
  // The selection is not shown while the box has no focus.
  EXPECT_EQ(Name(window_.LogBox()->palette().color(QPalette::Inactive, QPalette::Highlight)),
            "#ffffff");

  EXPECT_EQ(window_.IntervalBox()->text(), QStringLiteral("500"));
  EXPECT_TRUE(window_.IntervalBox()->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(Name(window_.IntervalBox()->palette().color(QPalette::Text)), "#000000");

  EXPECT_TRUE(window_.CheckBox()->isChecked());
  EXPECT_TRUE(window_.CheckBox()->text().isEmpty());

  EXPECT_EQ(window_.StartButton()->text(), QStringLiteral("开始"));
  EXPECT_EQ(window_.StopButton()->text(), QStringLiteral("停止"));
  // The 500 in the interval box is still plain text here; the timer gets a period when Start
  // copies it.
  EXPECT_EQ(window_.Timer()->Period(), 0);
  EXPECT_FALSE(window_.Timer()->IsRunning());
}

// Read from the window's pixels, so that a style or palette that paints the box's own background
// in the button colour is caught: both as the window paints itself and as the screen shows it.
TEST_F(MainWindowTest, TheCheckBoxIsDrawnOnWhite) {
  QCheckBox* box = window_.CheckBox();
  QStyleOptionButton option;
  option.initFrom(box);
  option.state |= QStyle::State_On;
  // The style answers in the check box's own coordinates; the translation moves the rectangle into
  // the window's, which the captured images use.
  const QRect indicator = box->style()
                              ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                              .translated(box->pos());
  const QRect place = box->geometry();
  ASSERT_TRUE(place.contains(indicator))
      << "indicator at " << indicator.x() << "," << indicator.y();

  struct Row {
    const char* name;
    std::function<QImage()> capture;
  };
  // The captures are functions so that the polling below takes a fresh image on each attempt. The
  // first has the window render itself, the second reads back what the display holds.
  const Row rows[] = {
      {.name = "painted by the window", .capture = [&] { return window_.grab().toImage(); }},
      {.name = "shown on the screen",
       .capture = [&] { return window_.screen()->grabWindow(window_.winId()).toImage(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QImage image;
    // The screen may show the window's pixels a little after it was exposed.
    PumpUntil(
        [&] {
          image = row.capture();
          return image.size() == window_.size() && !FirstNonWhite(image, place, indicator);
        },
        5s);
    // Image pixels are compared with the window's logical size, so this holds at a display scale
    // of 1.
    ASSERT_EQ(image.size(), window_.size());
    if (const auto pixel = FirstNonWhite(image, place, indicator)) {
      ADD_FAILURE() << "the check box's background is " << Name(image.pixelColor(*pixel)) << " at "
                    << pixel->x() << "," << pixel->y() << " of the window";
    }
    // The indicator itself is still drawn, and checked.
    EXPECT_TRUE(FirstNonWhite(image, indicator, {}).has_value());
  }
}

TEST_F(MainWindowTest, StartCopiesTheIntervalIntoTheTimerAndStopEndsIt) {
  struct Row {
    const char16_t* text;
    std::int32_t period;
  };
  // Leading digits count and the rest is ignored ("75ms" gives 75), full-width digits are read as
  // digits, and negative, empty or non-numeric text gives 0, which means not running. 2147483647
  // is the largest value the 32-bit period can hold.
  const Row rows[] = {
      {.text = u"500", .period = 500},    {.text = u"20", .period = 20},
      {.text = u"0", .period = 0},        {.text = u"-5", .period = 0},
      {.text = u"", .period = 0},         {.text = u"abc", .period = 0},
      {.text = u"１２０", .period = 120}, {.text = u"2147483647", .period = 2147483647},
      {.text = u"75ms", .period = 75},
  };
  for (const Row& row : rows) {
    const QString text = QString::fromUtf16(row.text);
    SCOPED_TRACE(text.toStdString());
    window_.OnStartClicked();  // polling on first, so a non-positive interval must stop it
    window_.IntervalBox()->setText(text);
    window_.OnStartClicked();
    EXPECT_EQ(window_.Timer()->Period(), row.period);
    EXPECT_EQ(window_.Timer()->IsRunning(), row.period > 0);
    window_.OnStopClicked();
    EXPECT_EQ(window_.Timer()->Period(), 0);
    EXPECT_FALSE(window_.Timer()->IsRunning());
    // Puts back a positive interval so that the next row's first Start really begins polling.
    window_.IntervalBox()->setText(QStringLiteral("500"));
  }
}

TEST_F(MainWindowTest, ClickingTheButtonsStartsAndStops) {
  window_.IntervalBox()->setText(QStringLiteral("60000"));
  // The point is relative to the button, near the middle of its 88 x 41 area. With a 60000 ms
  // interval no tick interferes.
  QTest::mouseClick(window_.StartButton(), Qt::LeftButton, {}, QPoint(44, 20));
  EXPECT_EQ(window_.Timer()->Period(), 60000);
  QTest::mouseClick(window_.StopButton(), Qt::LeftButton, {}, QPoint(44, 20));
  EXPECT_EQ(window_.Timer()->Period(), 0);
}

TEST_F(MainWindowTest, StartTwiceWithTheSameIntervalKeepsThePhase) {
  window_.IntervalBox()->setText(QStringLiteral("60000"));
  window_.OnStartClicked();
  PumpFor(300ms);
  window_.OnStartClicked();
  // After 300 ms about 59700 ms remain if the second Start left the timer alone; a restart would
  // show nearly 60000 and fail the bound.
  EXPECT_LE(window_.Timer()->RemainingTime(), 59750);
  window_.IntervalBox()->setText(QStringLiteral("50000"));
  window_.OnStartClicked();
  EXPECT_GT(window_.Timer()->RemainingTime(), 49000);
}

TEST_F(MainWindowTest, EveryTickStartsOneCheck) {
  window_.IntervalBox()->setText(QStringLiteral("30"));
  window_.OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return lines_ >= 5; }));
  window_.OnStopClicked();
  WaitForWorkers(nullptr);
  // Final by now: the timer is stopped and the workers have ended. The 150 ms that follow span
  // five periods of 30 ms, so a timer still ticking would raise the count.
  const int after = lines_;
  PumpFor(150ms);
  EXPECT_EQ(lines_, after);
}

TEST_F(MainWindowTest, OnPollTimerStartsAWorkerAndReturnsAtOnce) {
  window_.OnPollTimer();
  window_.OnPollTimer();
  WaitForWorkers(nullptr);
  EXPECT_EQ(lines_, 2);
}

TEST_F(MainWindowTest, AThreadThatCannotBeStartedLosesItsTickSilently) {
  // Starts non-zero so that the 0 expected below proves the failed start wrote it.
  std::uint32_t id = 7;
  SetWorkerStackSizeForTesting(std::size_t{1} << 50);  // no thread can have that stack
  StartWorkerThread(InventoryWorker, 0, &id);
  window_.OnPollTimer();
  // The stack size is a setting outside the window, so it has to be reset before the later starts,
  // which must succeed.
  SetWorkerStackSizeForTesting(0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(RunningWorkerCount(), 0u);
  // The next tick tries again.
  window_.OnPollTimer();
  StartWorkerThread(InventoryWorker, 0, &id);
  EXPECT_NE(id, 0u);
  WaitForWorkers(nullptr);
  // One line from the second OnPollTimer and one from the direct start after it; the two failed
  // starts add none.
  EXPECT_EQ(lines_, 2);
}

}  // namespace
}  // namespace kelvaro
