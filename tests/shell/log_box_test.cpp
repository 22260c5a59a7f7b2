// The log box: appends from other threads land whole at the end, as one operation on the
// window's thread.
#include "platform/log_box.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "qt_application.h"

namespace kelvaro::platform {
namespace {

using kelvaro::testing::PumpUntil;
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

}  // namespace
}  // namespace kelvaro::platform
