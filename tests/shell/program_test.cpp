// The program's start-up and exit, in process: the session that RunProgram wraps around the
// message loop.
#include "shell/program.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>

#include "common/qt_application.h"
#include "common/test_http_server.h"
#include "platform/http/http_request.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "platform/widgets/timer_control.h"
#include "shell/main_window.h"
#include "shell/program_document.h"
#include "shell/worker_threads.h"

namespace kelvaro {
namespace {

using kelvaro::test::PumpUntil;
using test::RecordedRequest;
using test::Reply;
using test::TestHttpServer;
using namespace std::chrono_literals;

int LogLines(MainWindow& window) {
  return window.LogBox()->toPlainText().count(QLatin1Char('\n'));
}

TEST(ProgramSession, StartsWithTheDocumentAndAnIdleWindow) {
  ProgramSession session;
  session.Start();
  ASSERT_NE(session.Window(), nullptr);
  EXPECT_NE(ProgramDocument(), nullptr);
  EXPECT_TRUE(session.Window()->isVisible());
  EXPECT_EQ(session.Window()->Timer()->Period(), 0);
  session.Exit();
  EXPECT_EQ(ProgramDocument(), nullptr);
  EXPECT_EQ(session.Window(), nullptr);
}

TEST(ProgramSession, PollsTheExchangeItIsPointedAt) {
  TestHttpServer exchange;
  ASSERT_TRUE(exchange.Start());
  exchange.SetHandler([](const RecordedRequest&) { return Reply::Ok(R"({"invent":0})"); });
  ProgramSession session({.exchangeCentre = exchange.url("")});
  session.Start();
  MainWindow& window = *session.Window();
  window.IntervalBox()->setText(QStringLiteral("20"));
  window.OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return LogLines(window) >= 3; }));
  EXPECT_TRUE(window.LogBox()->toPlainText().contains(QStringLiteral(" >>> Stock:0\n")));
  session.Exit();
}

// Exit while checks wait for replies that never come: the requests are cancelled, every running
// check still lands its line, and only then is the document destroyed.
TEST(ProgramSession, ExitWhileChecksAreInFlight) {
  TestHttpServer exchange;
  ASSERT_TRUE(exchange.Start());
  exchange.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  ProgramSession session({.exchangeCentre = exchange.url("")});
  session.Start();
  MainWindow* window = session.Window();
  window->IntervalBox()->setText(QStringLiteral("10"));
  window->OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return exchange.requestCount() >= 5; }));
  ASSERT_TRUE(PumpUntil([] { return RunningWorkerCount() >= 5; }));
  const int linesBefore = LogLines(*window);
  EXPECT_EQ(linesBefore, 0);  // all still waiting for their reply

  // The log box outlives the session's window only through what it held: read it at the end of
  // the wait, through a box the test keeps watching.
  QString logged;
  QObject::connect(window->LogBox(), &platform::LogBox::textChanged,
                   [&] { logged = window->LogBox()->toPlainText(); });
  const std::size_t requests = exchange.requestCount();
  session.Exit();
  EXPECT_EQ(RunningWorkerCount(), 0u);
  EXPECT_EQ(ProgramDocument(), nullptr);
  // Every check that reached the exchange logged its line, with no stock.
  EXPECT_GE(static_cast<std::size_t>(logged.count(QStringLiteral(" >>> Stock:\n"))), requests);
  EXPECT_EQ(logged.count(QLatin1Char('\n')), logged.count(QStringLiteral(" >>> Stock:\n")));

  // The next session polls again: the cancel ended with the exit.
  exchange.SetHandler([](const RecordedRequest&) { return Reply::Ok(R"({"invent":0})"); });
  ProgramSession next({.exchangeCentre = exchange.url("")});
  next.Start();
  next.Window()->IntervalBox()->setText(QStringLiteral("20"));
  next.Window()->OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return LogLines(*next.Window()) >= 1; }));
  next.Exit();
}

TEST(ProgramSession, ClosingTheWindowEndsTheMessageLoop) {
  ProgramSession session;
  session.Start();
  QTimer::singleShot(50ms, session.Window(), [&] { session.Window()->close(); });
  QTimer::singleShot(10s, [] { QCoreApplication::exit(1); });  // only if the close did nothing
  EXPECT_EQ(QApplication::exec(), 0);
  session.Exit();
  EXPECT_EQ(ProgramDocument(), nullptr);
}

}  // namespace
}  // namespace kelvaro
