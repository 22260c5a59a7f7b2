// The log box: appends from other threads land whole at the end, as one operation on the
// window's thread.
#include "platform/widgets/log_box.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/qt_application.h"
#include "platform/widgets/window_font.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using namespace std::chrono_literals;

TEST(LogBox, CrLfMakesOneLineBreak) {
  LogBox box;
  box.AppendAtEnd(QStringLiteral("first\r\n"));
  box.AppendAtEnd(QStringLiteral("second\r\n"));
  EXPECT_EQ(box.toPlainText(), QStringLiteral("first\nsecond\n"));
  EXPECT_EQ(box.LineCount(), 3u);
}

TEST(LogBox, AppendGoesToTheEndWhateverTheSelectionAndCannotBeUndone) {
  LogBox box;
  box.SetText(QStringLiteral("abc\ndef"));
  box.SetSelection(1, 5);
  box.AppendAtEnd(QStringLiteral("\r\nline\r\n"));
  EXPECT_EQ(box.toPlainText(), QStringLiteral("abc\ndef\nline\n"));
  // The caret ends after the inserted text, with nothing selected.
  EXPECT_FALSE(box.HasSelection());
  EXPECT_EQ(box.CaretPosition(), box.Length());
  QTest::keyClick(&box, Qt::Key_Z, Qt::ControlModifier);  // undo
  EXPECT_EQ(box.toPlainText(), QStringLiteral("abc\ndef\nline\n"));
}

TEST(LogBox, HandleConvertsFromCodePage936) {
  LogBox box;
  const EditBoxHandle handle = box.Handle();
  // "库存" in code page 936.
  std::thread worker(
      [&] { EXPECT_TRUE(handle.AppendAtEnd(std::string_view("\xBF\xE2\xB4\xE6\r\n"))); });
  ASSERT_TRUE(PumpUntil([&] { return !box.toPlainText().isEmpty(); }));
  worker.join();
  EXPECT_EQ(box.toPlainText(), QStringLiteral("库存\n"));
}

// Eight threads append while the user keeps putting the caret at the start and typing there:
// every line still lands whole, at the end, exactly once.
TEST(LogBox, LinesFromManyThreadsLandWholeWhileTheUserTypesElsewhere) {
  LogBox box;
  box.show();
  const EditBoxHandle handle = box.Handle();
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string line = "T" + std::to_string(t) + "-" + std::to_string(n) +
                                 " >>> Stock:" + std::to_string(n % 7) + "\r\n";
        EXPECT_TRUE(handle.AppendAtEnd(std::string_view(line)));
      }
      ++finished;
    });
  }
  int typed = 0;
  ASSERT_TRUE(PumpUntil([&] {
    box.SetSelection(0, 0);
    box.InsertAtCaret(QStringLiteral("x"));  // the user typing at the start
    ++typed;
    return finished == kThreads;
  }));
  for (auto& w : workers) {
    w.join();
  }

  QString text = box.toPlainText();
  ASSERT_TRUE(text.startsWith(QString(typed, QLatin1Char('x'))));
  text.remove(0, typed);
  const QStringList lines = text.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), kThreads * kLines + 1);
  EXPECT_TRUE(lines.last().isEmpty());
  const std::regex form(R"(T(\d)-(\d+) >>> Stock:\d)");
  std::set<std::string> seen;
  std::map<int, int> lastOfThread;
  for (int i = 0; i + 1 < lines.size(); ++i) {
    const std::string line = lines[i].toStdString();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << "line " << i << ": " << line;
    EXPECT_TRUE(seen.insert(line).second) << line;
    // A thread's own lines keep their order.
    const int thread = std::stoi(match[1]);
    const int number = std::stoi(match[2]);
    auto [it, inserted] = lastOfThread.try_emplace(thread, number);
    if (!inserted) {
      EXPECT_GT(number, it->second);
      it->second = number;
    }
  }
}

TEST(LogBox, AppendsAfterTheBoxIsGoneAreDropped) {
  EditBoxHandle handle;
  EXPECT_FALSE(handle.AppendAtEnd(std::string_view("nowhere\r\n")));
  {
    LogBox box;
    handle = box.Handle();
  }
  std::thread worker([&] { EXPECT_FALSE(handle.AppendAtEnd(std::string_view("late\r\n"))); });
  worker.join();
}

TEST(LogBox, ClosingDropsAppendsThatWaitForTheWindowsThread) {
  LogBox box;
  const EditBoxHandle handle = box.Handle();
  std::atomic<int> dropped{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      if (!handle.AppendAtEnd(std::string_view("dropped\r\n"))) {
        ++dropped;
      }
    });
  }
  // Nobody pumps events here, so the appends wait for the window's thread until the close.
  std::this_thread::sleep_for(50ms);
  box.CloseAppends();
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_EQ(dropped, 3);
  EXPECT_TRUE(box.toPlainText().isEmpty());
}

TEST(LogBox, ServingAppendsWhileWaitingLetsThemLand) {
  LogBox box;
  const EditBoxHandle handle = box.Handle();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_TRUE(handle.AppendAtEnd(std::string_view("served\r\n")));
    done = true;
  });
  while (!done) {
    box.ServeAppendsFor(5ms);  // no event loop runs here
  }
  worker.join();
  EXPECT_EQ(box.toPlainText(), QStringLiteral("served\n"));
}

// ---- Bursts of appends, against the plain way of appending ----

// A box at its place and size in a window of the main window's size, shown, without focus (so
// that no caret blinks into a picture of it).
struct PlacedBox {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  LogBox* box = new LogBox(window.get());

  PlacedBox() {
    window->setFixedSize(297, 229);
    box->setGeometry(7, 3, 280, 176);
    box->setFocusPolicy(Qt::NoFocus);
    window->show();
  }
};

// The append as three edit-control messages would do it, one step after another: caret to the
// end with nothing selected, scroll it into view, replace the (empty) selection with the text.
void AppendStepByStep(LogBox& box, const QString& text) {
  box.SetSelection(box.Length(), box.Length());
  box.EnsureCaretVisible();
  box.InsertAtCaret(text);
  box.EnsureCaretVisible();
}

QString Line(int n, int width) {
  QString line = QStringLiteral("2026-1-22 12:34:56:%1 >>> Stock:%2")
                     .arg(n % 1000, 3, 10, QLatin1Char('0'))
                     .arg(n % 7);
  while (line.size() < width) {
    line += QStringLiteral(" wraps");
  }
  return line + QStringLiteral("\r\n");
}

struct Burst {
  const char* name;
  int before = 0;                               // lines already in the box, painted
  std::function<void(LogBox&)> user = nullptr;  // what the user did after them
  int lines = 0;                                // appended in the burst
  int width = 0;                                // characters per line at least
  std::chrono::milliseconds pause{0};           // events processed between two appends
};

void PrintTo(const Burst& burst, std::ostream* out) {
  *out << burst.name;
}

class LogBoxBurstTest : public ::testing::TestWithParam<Burst> {};

// Whatever the pacing, the box that coalesces its paints ends with the text, caret and scroll
// position of the step-by-step one, and looks the same once the frame has ended.
TEST_P(LogBoxBurstTest, EndsAsTheStepByStepAppendEnds) {
  const Burst& burst = GetParam();
  PlacedBox coalescing;
  PlacedBox stepwise;
  for (int n = 0; n < burst.before; ++n) {
    coalescing.box->AppendAtEnd(Line(n, burst.width));
    AppendStepByStep(*stepwise.box, Line(n, burst.width));
  }
  PumpFor(50ms);
  if (burst.user) {
    burst.user(*coalescing.box);
    burst.user(*stepwise.box);
  }
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(coalescing.box->toPlainText(), stepwise.box->toPlainText());
    EXPECT_EQ(coalescing.box->CaretPosition(), stepwise.box->CaretPosition());
    EXPECT_FALSE(coalescing.box->HasSelection());
    EXPECT_EQ(coalescing.box->verticalScrollBar()->maximum(),
              stepwise.box->verticalScrollBar()->maximum());
    EXPECT_EQ(coalescing.box->verticalScrollBar()->value(),
              stepwise.box->verticalScrollBar()->value());
  };
  for (int n = burst.before; n < burst.before + burst.lines; ++n) {
    coalescing.box->AppendAtEnd(Line(n, burst.width));
    AppendStepByStep(*stepwise.box, Line(n, burst.width));
    if (burst.pause > 0ms) {
      PumpFor(burst.pause);
    }
  }
  same("right after the burst");
  PumpFor(100ms);
  same("after the frame");
  EXPECT_TRUE(coalescing.box->viewport()->rect().contains(coalescing.box->CaretRect()))
      << "the caret at the end is in view";
  // The same line at the top of the view.
  EXPECT_EQ(coalescing.box->LineAt(QPoint(0, 0)), stepwise.box->LineAt(QPoint(0, 0)));
  // Rows are whole pixels high, wrapped or not: the text sits at the same place.
  EXPECT_NEAR(coalescing.box->CaretRect().top(), stepwise.box->CaretRect().top(), 0);
  EXPECT_TRUE(coalescing.box->grab().toImage() == stepwise.box->grab().toImage())
      << "the boxes look different";
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, LogBoxBurstTest,
    ::testing::Values(Burst{.name = "IntoAnEmptyBox", .lines = 500},
                      Burst{.name = "OneLine", .lines = 1},
                      Burst{.name = "AfterAScreenful", .before = 30, .lines = 200},
                      Burst{.name = "WhileScrolledToTheTop",
                            .before = 100,
                            .user = [](LogBox& box) { box.verticalScrollBar()->setValue(0); },
                            .lines = 50},
                      Burst{.name = "WithASelectionInTheMiddle",
                            .before = 100,
                            .user = [](LogBox& box) { box.SetSelection(40, 400); },
                            .lines = 50},
                      Burst{.name = "LinesThatWrap", .before = 10, .lines = 100, .width = 300},
                      Burst{.name = "PacedAcrossFrames", .before = 20, .lines = 120, .pause = 1ms},
                      Burst{.name = "WrappingAndPaced", .lines = 60, .width = 150, .pause = 3ms}),
    [](const ::testing::TestParamInfo<Burst>& row) { return row.param.name; });

// ---- What the pixels show after appends, against the same box painted whole ----

// What the window's back buffer holds for the box: the pixels its paints left there, moved ones
// included.
QImage Shown(const PlacedBox& placed) {
  const QRect place(placed.box->mapTo(placed.window.get(), QPoint(0, 0)), placed.box->size());
  return placed.window->screen()
      ->grabWindow(placed.window->winId(), place.x(), place.y(), place.width(), place.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

QImage PaintedWhole(const PlacedBox& placed) {
  return placed.box->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// How many pixels differ, and where the first and last of them are.
std::string Difference(const QImage& shown, const QImage& whole) {
  if (shown.size() != whole.size()) {
    return "sizes differ";
  }
  int differing = 0;
  QRect where;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) {
      if (shown.pixel(x, y) != whole.pixel(x, y)) {
        ++differing;
        where |= QRect(x, y, 1, 1);
      }
    }
  }
  if (differing == 0) {
    return "";
  }
  return std::to_string(differing) + " pixels differ, within " + std::to_string(where.x()) + "," +
         std::to_string(where.y()) + " " + std::to_string(where.width()) + "x" +
         std::to_string(where.height());
}

struct Scene {
  const char* name;
  int width = 0;                                   // characters per line at least
  std::function<void(PlacedBox&)> user = nullptr;  // between the first burst and the second
  std::chrono::milliseconds pause{0};              // events processed between two appends
};

void PrintTo(const Scene& scene, std::ostream* out) {
  *out << scene.name;
}

class LogBoxPixelTest : public ::testing::TestWithParam<Scene> {};

TEST_P(LogBoxPixelTest, ShowsWhatAWholePaintShows) {
  const Scene& scene = GetParam();
  PlacedBox placed;
  PumpFor(30ms);
  int n = 0;
  auto burst = [&](int lines) {
    for (int i = 0; i < lines; ++i, ++n) {
      placed.box->AppendAtEnd(Line(n, (n % 3 == 0) ? scene.width : 0));
      PumpFor(scene.pause);
    }
    PumpFor(60ms);
  };
  burst(25);
  ASSERT_EQ(Difference(Shown(placed), PaintedWhole(placed)), "") << "after the first burst";
  if (scene.user) {
    scene.user(placed);
    PumpFor(60ms);
  }
  burst(40);
  EXPECT_EQ(Difference(Shown(placed), PaintedWhole(placed)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, LogBoxPixelTest,
    ::testing::Values(
        Scene{.name = "ShortLinesEachInAFrameOfItsOwn", .pause = 20ms},
        Scene{.name = "ShortLinesSeveralAFrame", .pause = 2ms},
        Scene{.name = "WrappingLinesEachInAFrameOfItsOwn", .width = 120, .pause = 20ms},
        Scene{.name = "WrappingLinesPaced", .width = 90, .pause = 3ms},
        Scene{.name = "ScrolledUp",
              .user = [](PlacedBox& placed) { placed.box->verticalScrollBar()->setValue(2); },
              .pause = 5ms},
        Scene{.name = "WheelUpWhilePaced",
              .user =
                  [](PlacedBox& placed) {
                    QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, 120),
                                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                    QCoreApplication::sendEvent(placed.box->viewport(), &wheel);
                  },
              .pause = 1ms},
        Scene{.name = "WithASelection",
              .user = [](PlacedBox& placed) { placed.box->SetSelection(30, 700); },
              .pause = 5ms},
        Scene{.name = "WithASelectionWrapping",
              .width = 100,
              .user = [](PlacedBox& placed) { placed.box->SetSelection(200, 90); },
              .pause = 5ms},
        Scene{.name = "AfterAResize",
              .width = 80,
              .user = [](PlacedBox& placed) { placed.box->resize(220, 140); },
              .pause = 5ms},
        Scene{.name = "AfterTheWindowWasCoveredAndExposed",
              .user =
                  [](PlacedBox& placed) {
                    auto cover = std::make_unique<QWidget>(placed.window.get());
                    cover->setAutoFillBackground(true);
                    cover->setGeometry(0, 0, 297, 229);
                    cover->show();
                    PumpFor(30ms);
                    cover.reset();  // exposes the box again
                  },
              .pause = 1ms},
        Scene{.name = "WhileTheWindowIsHidden",
              .user =
                  [](PlacedBox& placed) {
                    placed.window->hide();
                    for (int i = 0; i < 30; ++i) {
                      placed.box->AppendAtEnd(Line(1000 + i, 0));
                    }
                    placed.window->show();
                  },
              .pause = 5ms}),
    [](const ::testing::TestParamInfo<Scene>& row) { return row.param.name; });

// Paints of a widget, with the areas they covered.
class PaintRecorder : public QObject {
 public:
  std::vector<QRect> areas;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      areas.push_back(static_cast<QPaintEvent*>(event)->region().boundingRect());
    }
    return QObject::eventFilter(watched, event);
  }
};

// A line that scrolls the view at the end moves the pixels shown and paints only the rows that
// changed: the row that took the text and the new empty one under it.
TEST(LogBox, ALineAtTheEndPaintsItsOwnBand) {
  PlacedBox placed;
  for (int n = 0; n < 40; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
  }
  PumpFor(60ms);
  PaintRecorder text;
  PaintRecorder bar;
  placed.box->viewport()->installEventFilter(&text);
  placed.box->verticalScrollBar()->installEventFilter(&bar);
  const int row = placed.box->CaretRect().height();
  for (int n = 40; n < 45; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
    PumpFor(30ms);  // longer than a display frame: each line painted on its own
  }
  ASSERT_FALSE(text.areas.empty());
  for (const QRect& area : text.areas) {
    EXPECT_EQ(area.width(), placed.box->viewport()->width());
    // Two rows, and below them what is left of the view under the last whole row.
    EXPECT_LE(area.height(), 3 * row + LogBox::kMargin)
        << "a paint of " << area.height() << " rows of pixels";
    EXPECT_EQ(area.bottom(), placed.box->viewport()->height() - 1);
  }
  // Past a few hundred lines the handle stays at its smallest, at the bottom: the bar's picture
  // does not change, so it is not painted again.
  for (int n = 45; n < 2000; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
  }
  PumpFor(60ms);
  bar.areas.clear();
  for (int n = 2000; n < 2005; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
    PumpFor(30ms);
  }
  EXPECT_TRUE(bar.areas.empty()) << bar.areas.size() << " paints of the scroll bar";
  placed.box->viewport()->removeEventFilter(&text);
  placed.box->verticalScrollBar()->removeEventFilter(&bar);
}

// Drawn in bands, the log box's scroll bar still looks exactly as the style draws a scroll bar.
TEST(LogBox, TheScrollBarLooksAsTheStyleDrawsOne) {
  QWidget window;
  window.setFixedSize(60, 200);
  auto* plain = new QScrollBar(Qt::Vertical, &window);
  auto* ours = new LogScrollBar(&window);
  plain->setGeometry(0, 0, 14, 174);
  ours->setGeometry(30, 0, 14, 174);
  window.show();
  struct Row {
    int maximum;
    int value;
    int page;
  };
  QImage previous;
  for (const Row& row : {Row{0, 0, 12}, Row{5, 5, 12}, Row{40, 0, 12}, Row{40, 17, 12},
                         Row{3000, 3000, 12}, Row{3000, 1500, 12}}) {
    SCOPED_TRACE(std::to_string(row.maximum) + " " + std::to_string(row.value));
    for (QScrollBar* bar : {plain, static_cast<QScrollBar*>(ours)}) {
      bar->setRange(0, row.maximum);
      bar->setPageStep(row.page);
      bar->setValue(row.value);
    }
    const QImage picture = ours->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(Difference(picture, plain->grab().toImage().convertToFormat(QImage::Format_RGB32)),
              "");
    EXPECT_FALSE(picture == previous) << "each row of the table is another picture";
    previous = picture;
  }
}

// ---- Plain lines drawn from the font's glyphs, beside the general layout ----

struct PlainScene {
  const char* name;
  std::vector<QString> lines;                   // each appended as a line of its own
  std::function<void(LogBox&)> user = nullptr;  // after the lines, in both boxes
  bool windowFont = false;                      // the boxes in the window's font, which kerns
};

void PrintTo(const PlainScene& scene, std::ostream* out) {
  *out << scene.name;
}

std::vector<QString> LogLines(int from, int count, int width) {
  std::vector<QString> lines;
  for (int n = from; n < from + count; ++n) {
    lines.push_back(Line(n, (width > 0 && n % 3 == 1) ? width : 0).chopped(2));
  }
  return lines;
}

// Lines as the program writes them: a date of two-digit fields, and a stock below zero now and
// then.
std::vector<QString> WindowLogLines(int from, int count) {
  std::vector<QString> lines;
  for (int n = from; n < from + count; ++n) {
    lines.push_back(QStringLiteral("2026-12-26 01:58:%1:%2 >>> Stock:%3")
                        .arg(n % 60, 2, 10, QLatin1Char('0'))
                        .arg(n % 1000, 3, 10, QLatin1Char('0'))
                        .arg(n % 5 == 0 ? -n : n % 7));
  }
  return lines;
}

std::vector<QString> Joined(std::vector<QString> a, const std::vector<QString>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LogBoxPlainLinesTest : public ::testing::TestWithParam<PlainScene> {};

// A box that draws its plain lines from the font's glyphs shows, pixel for pixel, what a box that
// lays out every line shows, with the same rows, caret and positions under the pointer; and its
// paints of bands add up to a paint of the whole box.
TEST_P(LogBoxPlainLinesTest, LookAsTheLaidOutLinesLook) {
  const PlainScene& scene = GetParam();
  PlacedBox plain;
  PlacedBox general;
  general.box->SetPlainLines(false);
  if (scene.windowFont) {
    for (PlacedBox* placed : {&plain, &general}) {
      placed->box->setFont(WindowFont(12));
    }
  }
  for (const QString& line : scene.lines) {
    for (PlacedBox* placed : {&plain, &general}) {
      placed->box->AppendAtEnd(line + QStringLiteral("\r\n"));
    }
    PumpFor(1ms);
  }
  PumpFor(60ms);
  if (scene.user) {
    scene.user(*plain.box);
    scene.user(*general.box);
    PumpFor(60ms);
  }
  EXPECT_EQ(plain.box->RowCount(), general.box->RowCount());
  EXPECT_EQ(plain.box->verticalScrollBar()->maximum(), general.box->verticalScrollBar()->maximum());
  EXPECT_EQ(plain.box->verticalScrollBar()->value(), general.box->verticalScrollBar()->value());
  EXPECT_EQ(plain.box->CaretRect(), general.box->CaretRect());
  for (const QPoint point : {QPoint(5, 5), QPoint(60, 40), QPoint(200, 100), QPoint(270, 170)}) {
    EXPECT_EQ(plain.box->PositionAt(point), general.box->PositionAt(point)) << point.x();
  }
  EXPECT_EQ(Difference(PaintedWhole(plain), PaintedWhole(general)), "");
  EXPECT_EQ(Difference(Shown(plain), PaintedWhole(plain)), "") << "bands against a whole paint";
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, LogBoxPlainLinesTest,
    ::testing::Values(
        PlainScene{.name = "ShortLines", .lines = LogLines(0, 40, 0)},
        PlainScene{.name = "ShortAndWrappingLines", .lines = LogLines(0, 40, 120)},
        PlainScene{.name = "NonAsciiText",
                   // The line with CJK text comes last: its glyphs, from a taller font, reach into
                   // the row below, which a later band would paint over (as it does with every
                   // line laid out).
                   .lines = Joined(LogLines(0, 10, 0),
                                   {QStringLiteral("caf\u00e9 na\u00efve \u00fcber"),
                                    QStringLiteral("emoji \U0001F600 and text"),
                                    QStringLiteral("2026-1-22 12:34:56:124 >>> Stock:0"),
                                    QStringLiteral("2026-1-22 12:34:56:123 >>> Stock:\"库存\"")})},
        PlainScene{
            .name = "PairsAFontMayKernOrJoin",
            .lines = Joined(LogLines(0, 10, 0),
                            {QStringLiteral("AVAWAY To Ty Yo Wa LT P. F, r. y,"),
                             QStringLiteral("office fluff affine fjord ffi ffl"),
                             QStringLiteral("\"quoted\" 'single' `tick` (a) [b] {c}"),
                             QStringLiteral("a\tb\tc tabs"), QStringLiteral("   spaces   ")})},
        PlainScene{.name = "LinesNearTheRowsWidth",
                   .lines =
                       [] {
                         std::vector<QString> lines;
                         for (int n = 36; n < 60; ++n) {
                           lines.push_back(QString(n, QLatin1Char('x')));
                           lines.push_back(QString(n / 2, QLatin1Char('m')) +
                                           QString(n - n / 2, QLatin1Char(' ')) + QLatin1Char('.'));
                         }
                         return lines;
                       }()},
        PlainScene{.name = "ASelectionAcrossPlainWrappingAndNonAsciiLines",
                   .lines = Joined(LogLines(0, 12, 120),
                                   {QStringLiteral("2026-1-22 12:34:56:125 >>> Stock:1"),
                                    QStringLiteral("\u5e93\u5b58 stock")}),
                   .user = [](LogBox& box) { box.SetSelection(60, box.Length() - 20); }},
        PlainScene{.name = "ScrolledUpWithASelectionEndingInAPlainLine",
                   .lines = LogLines(0, 60, 100),
                   .user =
                       [](LogBox& box) {
                         box.verticalScrollBar()->setValue(5);
                         box.SetSelection(250, 480);
                       }},
        PlainScene{.name = "NarrowedSoShortLinesWrap",
                   .lines = LogLines(0, 30, 0),
                   .user = [](LogBox& box) { box.resize(130, 150); }},
        PlainScene{
            .name = "LogLinesInTheWindowsFont", .lines = WindowLogLines(0, 40), .windowFont = true},
        PlainScene{
            .name = "PairsTheWindowsFontKernsInTheWindowsFont",
            .lines = Joined(WindowLogLines(0, 10),
                            {QStringLiteral("Stock:-1 k:k: StSt toto tok:St AVAWAY To Ty Yo Wa"),
                             QStringLiteral("LT P. F, r. y, \"quoted\" 'single' (a) [b] {c}"),
                             QStringLiteral("office fluff affine fjord ffi ffl"),
                             QStringLiteral("St"), QStringLiteral("k:"), QStringLiteral("Sto")}),
            .windowFont = true},
        PlainScene{.name = "ASelectionAcrossKernedLinesInTheWindowsFont",
                   .lines = Joined(WindowLogLines(0, 12), {QStringLiteral("\u5e93\u5b58 stock")}),
                   .user = [](LogBox& box) { box.SetSelection(60, box.Length() - 20); },
                   .windowFont = true},
        PlainScene{.name = "UserTypedIntoAPlainLine",
                   .lines = LogLines(0, 30, 0),
                   .user =
                       [](LogBox& box) {
                         box.SetSelection(40, 40);
                         box.InsertAtCaret(QStringLiteral("typed \u00e9 "));
                         box.SetSelection(box.Length(), box.Length());
                       }}),
    [](const ::testing::TestParamInfo<PlainScene>& row) { return row.param.name; });

// Short log lines at the end are drawn without a layout, so that a line's append and paint do not
// shape it; a line that needs the layout still gets one.
TEST(LogBox, ShortLinesAreShownWithoutALayout) {
  PlacedBox placed;
  for (int n = 0; n < 100; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
  }
  PumpFor(60ms);
  EXPECT_EQ(placed.box->LayoutsKept(), 0u);
  placed.box->AppendAtEnd(QStringLiteral("\u5e93\u5b58\r\n"));
  PumpFor(60ms);
  EXPECT_EQ(placed.box->LayoutsKept(), 1u);
}

// The same in the window's own font, which kerns pairs that every log line holds ("St", "to",
// "k:"): the program's lines, too, are drawn without a layout.
TEST(LogBox, TheWindowsLogLinesInItsFontAreShownWithoutALayout) {
  PlacedBox placed;
  placed.box->setFont(WindowFont(12));
  for (const QString& line : WindowLogLines(0, 100)) {
    placed.box->AppendAtEnd(line + QStringLiteral("\r\n"));
  }
  PumpFor(60ms);
  EXPECT_EQ(placed.box->LayoutsKept(), 0u);
  EXPECT_EQ(placed.box->RowCount(), 101u);
}

// An append asks nothing of the window's thread for later: no call is posted to the box (the
// scroll area's own relayout after a range change was one a line).
TEST(LogBox, AnAppendPostsNoCallToTheBox) {
  struct Calls : QObject {
    int posted = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      posted += event->type() == QEvent::MetaCall ? 1 : 0;
      return false;
    }
  };
  PlacedBox placed;
  PumpFor(20ms);
  Calls calls;
  placed.box->installEventFilter(&calls);
  for (int n = 0; n < 50; ++n) {
    placed.box->AppendAtEnd(Line(n, n % 3 == 1 ? 120 : 0));
    PumpFor(1ms);
  }
  PumpFor(60ms);
  placed.box->removeEventFilter(&calls);
  EXPECT_EQ(calls.posted, 0);
  EXPECT_EQ(placed.box->verticalScrollBar()->value(), placed.box->verticalScrollBar()->maximum());
  EXPECT_TRUE(placed.box->verticalScrollBar()->isVisible());
}

// ---- What the user does with the box ----

TEST(LogBox, TheUserSelectsCopiesAndTypesWithTheKeyboard) {
  PlacedBox placed;
  LogBox& box = *placed.box;
  box.setFocusPolicy(Qt::StrongFocus);
  box.setFocus();
  box.AppendAtEnd(QStringLiteral("first line\r\nsecond\r\n"));
  QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(box.SelectedText(), QStringLiteral("first line\nsecond\n"));
  QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first line\nsecond\n"));

  QTest::keyClick(&box, Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(box.CaretPosition(), 0u);
  EXPECT_FALSE(box.HasSelection());
  QTest::keyClick(&box, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&box, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(box.SelectedText(), QStringLiteral("fi"));
  QTest::keyClick(&box, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_TRUE(box.SelectedText().startsWith(QStringLiteral("first line\ns")))
      << box.SelectedText().toStdString();
  QTest::keyClick(&box, Qt::Key_End);
  EXPECT_EQ(box.CaretPosition(), 17u);
  // Typing replaces nothing and lands at the caret; Enter starts a new line; Backspace takes the
  // character before the caret.
  QTest::keyClicks(&box, QStringLiteral("xy"));
  QTest::keyClick(&box, Qt::Key_Return);
  QTest::keyClick(&box, Qt::Key_Z);
  QTest::keyClick(&box, Qt::Key_Backspace);
  EXPECT_EQ(box.toPlainText(), QStringLiteral("first line\nsecondxy\n\n"));
  // An append still goes to the end, wherever the caret was.
  box.SetSelection(0, 3);
  box.AppendAtEnd(QStringLiteral("third\r\n"));
  EXPECT_EQ(box.toPlainText(), QStringLiteral("first line\nsecondxy\n\nthird\n"));
  EXPECT_EQ(box.CaretPosition(), box.Length());
  QTest::keyClick(&box, Qt::Key_Up);
  QTest::keyClick(&box, Qt::Key_Up);
  QTest::keyClick(&box, Qt::Key_Delete);
  EXPECT_EQ(box.toPlainText(), QStringLiteral("first line\nsecondxy\nthird\n"));
  // Tab is text in the box, and does not move the focus on.
  const bool focused = box.hasFocus();
  QTest::keyClick(&box, Qt::Key_Tab);
  EXPECT_EQ(box.toPlainText(), QStringLiteral("first line\nsecondxy\n\tthird\n"));
  EXPECT_EQ(box.hasFocus(), focused);
}

TEST(LogBox, TheUserSelectsWithTheMouse) {
  PlacedBox placed;
  LogBox& box = *placed.box;
  box.AppendAtEnd(QStringLiteral("alpha beta\r\ngamma\r\n"));
  PumpFor(30ms);
  QWidget* view = box.viewport();
  const QRect first = [&] {
    box.SetSelection(0, 0);
    return box.CaretRect();
  }();
  const QPoint start(first.left(), first.center().y());
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, start);
  QTest::mouseMove(view, start + QPoint(0, first.height()));
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, first.height()));
  EXPECT_EQ(box.SelectedText(), QStringLiteral("alpha beta\n"));
  QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, start + QPoint(first.height() * 4, 0));
  EXPECT_EQ(box.SelectedText(), QStringLiteral("beta"));
}

TEST(LogBox, LongLinesWrapAndTheWheelScrolls) {
  PlacedBox placed;
  LogBox& box = *placed.box;
  box.AppendAtEnd(Line(0, 400));
  EXPECT_EQ(box.LineCount(), 2u);
  EXPECT_GT(box.RowCount(), 5u) << "a long line wraps over several rows";
  // Its end is on a row of its own, below the first.
  box.SetSelection(box.Length() - 1, box.Length() - 1);
  EXPECT_GT(box.CaretRect().top(), 0);
  for (int n = 1; n < 60; ++n) {
    box.AppendAtEnd(Line(n, 0));
  }
  QScrollBar* bar = box.verticalScrollBar();
  ASSERT_EQ(bar->value(), bar->maximum());
  QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(box.viewport(), &wheel);
  EXPECT_LT(bar->value(), bar->maximum());
}

// Only the lines that wrap are kept with their rows: edits anywhere keep every row where a box
// given the same text afresh has it.
TEST(LogBox, RowsStayTrueThroughEditsAmongWrappedLines) {
  PlacedBox placed;
  LogBox& box = *placed.box;
  for (int n = 0; n < 30; ++n) {
    box.AppendAtEnd(Line(n, n % 4 == 1 ? 120 : 0));
  }
  struct Edit {
    const char* name;
    std::function<void(LogBox&)> edit;
  };
  const Edit edits[] = {
      {"a break typed into a wrapped line",
       [](LogBox& b) {
         b.SetSelection(b.Length() / 3, b.Length() / 3);
         b.InsertAtCaret(QStringLiteral("\n"));
       }},
      {"lines across wrapped ones taken out",
       [](LogBox& b) {
         b.SetSelection(100, 900);
         b.InsertAtCaret(QString());
       }},
      {"a long line pasted at the start",
       [](LogBox& b) {
         b.SetSelection(0, 0);
         b.InsertAtCaret(Line(99, 200));
       }},
      {"appends after them", [](LogBox& b) { b.AppendAtEnd(Line(7, 90) + Line(8, 0)); }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    edit.edit(box);
    PlacedBox fresh;
    fresh.box->SetText(box.toPlainText());
    ASSERT_EQ(box.RowCount(), fresh.box->RowCount());
    EXPECT_EQ(box.verticalScrollBar()->maximum(), fresh.box->verticalScrollBar()->maximum());
    box.verticalScrollBar()->setValue(0);
    for (int value = 0; value <= box.verticalScrollBar()->maximum(); value += 3) {
      box.verticalScrollBar()->setValue(value);
      fresh.box->verticalScrollBar()->setValue(value);
      for (const QPoint point : {QPoint(5, 2), QPoint(60, 40), QPoint(200, 150)}) {
        EXPECT_EQ(box.PositionAt(point), fresh.box->PositionAt(point)) << "at row " << value;
      }
    }
  }
}

struct StoreRun {
  const char* name;
  std::function<void(LogBox&)> user = nullptr;  // done every 10 lines
};

void PrintTo(const StoreRun& run, std::ostream* out) {
  *out << run.name;
}

class LogBoxStoreTest : public ::testing::TestWithParam<StoreRun> {};

// The text is kept as its own bytes and a few offsets a line; only the lines shown are laid out,
// however long the log grows and whatever the user does to the text.
TEST_P(LogBoxStoreTest, KeepsTheTextCompactlyAndLaysOutOnlyWhatIsShown) {
  PlacedBox placed;
  for (int n = 0; n < 4000; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
    if (GetParam().user && n % 10 == 9) {
      GetParam().user(*placed.box);
    }
  }
  PumpFor(50ms);
  EXPECT_LE(placed.box->LayoutsKept(), LogBox::kLayoutsKept);
  const auto lines = static_cast<double>(placed.box->LineCount());
  const auto bytes = static_cast<double>(placed.box->toPlainText().toUtf8().size());
  // Two offsets of 2 bytes a line, in blocks that add under 2 %; the rows of lines that fit cost
  // nothing, a line that wraps (here where an append joined a line cut short) 24 bytes, in a
  // buffer at most twice what it holds.
  const auto extraRows = static_cast<double>(placed.box->RowCount()) - lines;
  EXPECT_LE(static_cast<double>(placed.box->StoreBytes()),
            1.02 * (bytes + 4 * lines) + 2 * 24 * extraRows + 8192)
      << lines << " lines, " << bytes << " bytes of text, " << placed.box->RowCount() << " rows";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LogBoxStoreTest,
    ::testing::Values(StoreRun{.name = "LinesOnly"},
                      StoreRun{.name = "UserDeletesTheNewestLines",
                               .user =
                                   [](LogBox& box) {
                                     const std::uint64_t end = box.Length();
                                     box.SetSelection(end > 150 ? end - 150 : 0, end);
                                     box.InsertAtCaret(QString());
                                   }},
                      StoreRun{.name = "UserTypesIntoOldLines",
                               .user =
                                   [](LogBox& box) {
                                     box.SetSelection(5, 5);
                                     box.InsertAtCaret(QStringLiteral("typed\n"));
                                   }},
                      StoreRun{.name = "UserClearsTheBox",
                               .user = [](LogBox& box) { box.Clear(); }}),
    [](const ::testing::TestParamInfo<StoreRun>& row) { return row.param.name; });

// Paints of the log box's text area, counted.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
    }
    return QObject::eventFilter(watched, event);
  }
};

TEST(LogBox, LinesComingFasterThanTheDisplayRefreshesShareItsPaints) {
  PlacedBox placed;
  PumpFor(50ms);
  PaintCounter counter;
  placed.box->viewport()->installEventFilter(&counter);
  const qreal hertz = placed.box->screen()->refreshRate();
  ASSERT_GT(hertz, 0);
  constexpr int kLines = 200;
  QElapsedTimer clock;
  clock.start();
  for (int n = 0; n < kLines; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
    PumpFor(1ms);  // a line a millisecond, each with the events that follow it
  }
  const double frames = static_cast<double>(clock.elapsed()) * hertz / 1000;
  const int duringBurst = counter.paints;
  PumpFor(100ms);
  // At most one paint per frame, and one more at each end of the burst.
  EXPECT_LE(duringBurst, frames + 2) << "over " << clock.elapsed() << " ms";
  EXPECT_LT(duringBurst, kLines / 4);
  // Nothing is held once the burst is over: the last lines are painted.
  EXPECT_TRUE(placed.box->updatesEnabled());
  EXPECT_GE(counter.paints, 1);
  placed.box->viewport()->removeEventFilter(&counter);
}

TEST(LogBox, ALoneLineIsPaintedAtOnce) {
  PlacedBox placed;
  PumpFor(100ms);
  PaintCounter counter;
  placed.box->viewport()->installEventFilter(&counter);
  placed.box->AppendAtEnd(Line(1, 0));
  // The events that follow the append, without waiting for a frame to end.
  QCoreApplication::processEvents();
  EXPECT_GE(counter.paints, 1);
  placed.box->viewport()->removeEventFilter(&counter);
}

}  // namespace
}  // namespace kelvaro::platform
