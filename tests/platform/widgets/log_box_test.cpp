// The log box: appends from other threads land whole at the end, as one operation on the
// window's thread.
#include "platform/widgets/log_box.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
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
  EXPECT_EQ(box.document()->blockCount(), 3);
}

TEST(LogBox, AppendGoesToTheEndWhateverTheSelectionAndCannotBeUndone) {
  LogBox box;
  box.setPlainText(QStringLiteral("abc\ndef"));
  QTextCursor selection(box.document());
  selection.setPosition(1);
  selection.setPosition(5, QTextCursor::KeepAnchor);
  box.setTextCursor(selection);
  box.AppendAtEnd(QStringLiteral("\r\nline\r\n"));
  EXPECT_EQ(box.toPlainText(), QStringLiteral("abc\ndef\nline\n"));
  // The caret ends after the inserted text, with nothing selected.
  EXPECT_FALSE(box.textCursor().hasSelection());
  EXPECT_EQ(box.textCursor().position(), box.document()->characterCount() - 1);
  box.undo();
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
    QTextCursor start(box.document());
    box.setTextCursor(start);
    box.insertPlainText(QStringLiteral("x"));  // the user typing at the start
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
void AppendStepByStep(QPlainTextEdit& box, const QString& text) {
  QTextCursor end = box.textCursor();
  end.movePosition(QTextCursor::End);
  box.setTextCursor(end);
  box.ensureCursorVisible();
  QTextCursor selection = box.textCursor();
  selection.insertText(text);
  box.setTextCursor(selection);
  box.ensureCursorVisible();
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
  int before = 0;                                       // lines already in the box, painted
  std::function<void(QPlainTextEdit&)> user = nullptr;  // what the user did after them
  int lines = 0;                                        // appended in the burst
  int width = 0;                                        // characters per line at least
  std::chrono::milliseconds pause{0};                   // events processed between two appends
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
    EXPECT_EQ(coalescing.box->textCursor().position(), stepwise.box->textCursor().position());
    EXPECT_FALSE(coalescing.box->textCursor().hasSelection());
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
  EXPECT_TRUE(coalescing.box->viewport()->rect().contains(
      coalescing.box->cursorRect(coalescing.box->textCursor())))
      << "the caret at the end is in view";
  // The same line at the top of the view.
  EXPECT_EQ(coalescing.box->cursorForPosition(QPoint(0, 0)).block().blockNumber(),
            stepwise.box->cursorForPosition(QPoint(0, 0)).block().blockNumber());
  // Lines that wrap are not a whole number of pixels high. A box that scrolls while painting
  // carries the fraction of a pixel it could not scroll from one scroll to the next; one that
  // scrolls while its paints are held (or while it is hidden) starts afresh at the top of a line.
  // The text may thus sit up to a pixel apart; lines that fit look exactly the same.
  EXPECT_NEAR(coalescing.box->cursorRect().top(), stepwise.box->cursorRect().top(), 1);
  if (burst.width == 0) {
    EXPECT_TRUE(coalescing.box->grab().toImage() == stepwise.box->grab().toImage())
        << "the boxes look different";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, LogBoxBurstTest,
    ::testing::Values(Burst{.name = "IntoAnEmptyBox", .lines = 500},
                      Burst{.name = "OneLine", .lines = 1},
                      Burst{.name = "AfterAScreenful", .before = 30, .lines = 200},
                      Burst{
                          .name = "WhileScrolledToTheTop",
                          .before = 100,
                          .user = [](QPlainTextEdit& box) { box.verticalScrollBar()->setValue(0); },
                          .lines = 50},
                      Burst{.name = "WithASelectionInTheMiddle",
                            .before = 100,
                            .user =
                                [](QPlainTextEdit& box) {
                                  QTextCursor selection(box.document());
                                  selection.setPosition(40);
                                  selection.setPosition(400, QTextCursor::KeepAnchor);
                                  box.setTextCursor(selection);
                                },
                            .lines = 50},
                      Burst{.name = "LinesThatWrap", .before = 10, .lines = 100, .width = 300},
                      Burst{.name = "PacedAcrossFrames", .before = 20, .lines = 120, .pause = 1ms},
                      Burst{.name = "WrappingAndPaced", .lines = 60, .width = 150, .pause = 3ms}),
    [](const ::testing::TestParamInfo<Burst>& row) { return row.param.name; });

struct GlyphRun {
  const char* name;
  std::function<void(QPlainTextEdit&)> user = nullptr;  // done every 10 lines
};

void PrintTo(const GlyphRun& run, std::ostream* out) {
  *out << run.name;
}

class LogBoxGlyphTest : public ::testing::TestWithParam<GlyphRun> {};

// Only the newest few lines keep their shaped glyphs, however long the log grows and whatever the
// user does to the text, so a long run holds no glyphs of its own beyond a screenful or two.
TEST_P(LogBoxGlyphTest, OnlyTheNewestLinesKeepTheirGlyphs) {
  PlacedBox placed;
  for (int n = 0; n < 400; ++n) {
    placed.box->AppendAtEnd(Line(n, 0));
    if (GetParam().user && n % 10 == 9) {
      GetParam().user(*placed.box);
    }
  }
  PumpFor(50ms);
  std::size_t keeping = 0;
  int oldestKeeping = -1;
  for (QTextBlock block = placed.box->document()->lastBlock(); block.isValid();
       block = block.previous()) {
    if (block.layout()->cacheEnabled()) {
      ++keeping;
      oldestKeeping = block.blockNumber();
    }
  }
  EXPECT_LE(keeping, LogBox::kLinesKeepingGlyphs);
  EXPECT_GE(oldestKeeping,
            placed.box->blockCount() - 1 - 2 * static_cast<int>(LogBox::kLinesKeepingGlyphs));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LogBoxGlyphTest,
    ::testing::Values(GlyphRun{.name = "LinesOnly"},
                      GlyphRun{.name = "UserDeletesTheNewestLines",
                               .user =
                                   [](QPlainTextEdit& box) {
                                     QTextCursor lines(box.document());
                                     lines.movePosition(QTextCursor::End);
                                     lines.movePosition(QTextCursor::PreviousBlock,
                                                        QTextCursor::KeepAnchor, 5);
                                     lines.removeSelectedText();
                                   }},
                      GlyphRun{.name = "UserClearsTheBox",
                               .user = [](QPlainTextEdit& box) { box.clear(); }}),
    [](const ::testing::TestParamInfo<GlyphRun>& row) { return row.param.name; });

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
