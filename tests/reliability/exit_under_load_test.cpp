// The program as a process under Xvfb: polling every millisecond against an exchange that answers
// after a second, hundreds of checks in flight, then the window is closed as a window manager
// closes it (WM_DELETE_WINDOW). The process must end within 2 seconds with status 0. The same
// with the display killed instead: the process must end within 2 seconds with status 1. And polling
// at the default interval against an exchange whose every reply is large: memory stays level,
// and the process again ends within 2 seconds. And started with the open-file limit of a desktop
// session against an exchange that never answers: threads, descriptors and memory stay bounded,
// Stop still answers, and once the exchange answers with stock the alarm rings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/eventually.h"
#include "common/process_figures.h"
#include "common/program_on_display_test.h"

namespace kelvaro {
namespace {

using test::ChildProcess;
using test::DemoExchange;
using test::Eventually;
using test::kSanitized;
using test::LongTestsWanted;
using test::PeakResidentKiB;
using test::ResidentKiB;
using test::RunCommand;
using test::ThreadCount;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks in flight before the window is closed. Under the sanitizers on a small machine the
// program starts checks several times slower, and against one-second replies far fewer than 300
// wait at the exchange at once: there the runs show a clean exit with checks in flight.
constexpr long kInFlight = kSanitized ? 50 : 300;

// What a window manager does when the user clicks a window's close button: a WM_DELETE_WINDOW
// message from the WM_PROTOCOLS the window takes part in.
bool AskWindowToClose(const std::string& display, std::uint32_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    if (connection != nullptr) {
      xcb_disconnect(connection);
    }
    return false;
  }
  auto atom = [&](const char* name) -> xcb_atom_t {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  const xcb_void_cookie_t sent = xcb_send_event_checked(
      connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_generic_error_t* error = xcb_request_check(connection, sent);
  const bool ok = error == nullptr && event.type != XCB_ATOM_NONE;
  std::free(error);
  xcb_disconnect(connection);
  return ok;
}

struct ExitFigures {
  long inFlightAtClose = 0;  // requests waiting at the exchange when the close was sent
  long threadsAtClose = 0;   // the program's threads then
  long rssAtCloseKiB = 0;
  long peakRssKiB = 0;
  double exitSeconds = 0;  // from the close message to the process's end
  int status = -1;
};

class ExitUnderLoadTest : public test::ProgramOnDisplayTest {
 protected:
  bool Xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    return RunCommand(arguments, XEnvironment()).has_value();
  }

  // Starts the program against the exchange, types 1 into the interval box and clicks Start.
  void StartPollingEveryMillisecond() { StartPolling("1"); }

  // Starts the program against the exchange and clicks Start, after typing `interval` into the
  // interval box unless it is empty (the box's own 500 then stays).
  void StartPolling(const std::string& interval) {
    ChildProcess::Options options;
    options.environment = XEnvironment();
    options.environment["KELVARO_TEST_EXCHANGE_CENTRE"] = exchange_.Centre();
    if (audioFile_.empty()) {
      options.environment["SDL_AUDIODRIVER"] = "dummy";
    } else {
      options.environment["SDL_AUDIODRIVER"] = "disk";
      options.environment["SDL_DISKAUDIOFILE"] = audioFile_.string();
    }
    // The X keyboard library hands strndup a buffer without a terminating zero, which
    // strict_string_checks reports although strndup reads no further than it is told.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      std::string relaxed = asan;
      for (std::size_t at; (at = relaxed.find("strict_string_checks=1")) != std::string::npos;) {
        relaxed.replace(at, 22, "strict_string_checks=0");
      }
      options.environment["ASAN_OPTIONS"] = relaxed;
    }
    options.captureStderr = true;
    std::vector<std::string> argv = launcher_;
    argv.push_back(KELVARO_TEST_PROGRAM);
    ASSERT_TRUE(program_.Start(argv, options));
    window_ = WaitForWindow();
    ASSERT_FALSE(window_.empty()) << program_.Stderr();
    // The interval box at 8, 192 (40 x 24), 开始 at 102, 186 (88 x 41), in the client area.
    if (!interval.empty()) {
      ASSERT_TRUE(Xdotool({"mousemove", "--window", window_, "28", "204", "click", "1"}));
      ASSERT_TRUE(Xdotool({"key", "--window", window_, "ctrl+a", "BackSpace"}));
      ASSERT_TRUE(Xdotool({"type", "--window", window_, interval}));
    }
    ASSERT_TRUE(Xdotool({"mousemove", "--window", window_, "146", "206", "click", "1"}));
  }

  ExitFigures CloseAndWait() {
    ExitFigures f;
    f.inFlightAtClose = exchange_.Counter("in_flight");
    f.threadsAtClose = ThreadCount(program_.pid());
    f.rssAtCloseKiB = ResidentKiB(program_.pid());
    f.peakRssKiB = PeakResidentKiB(program_.pid());
    const auto sent = Clock::now();
    EXPECT_TRUE(AskWindowToClose(display_.name(), static_cast<std::uint32_t>(std::stoul(window_))));
    const auto status = program_.Wait(60s);
    f.exitSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
    f.status = status.value_or(-1);
    std::printf(
        "figures: in_flight_at_close=%ld threads_at_close=%ld rss_at_close_kib=%ld "
        "peak_rss_kib=%ld exit_s=%.3f status=%d\n",
        f.inFlightAtClose, f.threadsAtClose, f.rssAtCloseKiB, f.peakRssKiB, f.exitSeconds,
        f.status);
    RecordProperty("in_flight_at_close", static_cast<int>(f.inFlightAtClose));
    RecordProperty("exit_ms", static_cast<int>(f.exitSeconds * 1000));
    return f;
  }

  void ExpectPromptExit(const ExitFigures& f) {
    EXPECT_EQ(f.status, 0) << program_.Stderr();
    EXPECT_LT(f.exitSeconds, kSanitized ? 30.0 : 2.0);
  }

  DemoExchange exchange_;
  ChildProcess program_;
  std::string window_;
  std::vector<std::string> launcher_;  // run before the program (prlimit), empty: none
  std::filesystem::path audioFile_;    // SDL's disk driver writes here; empty: the dummy driver
};

TEST_F(ExitUnderLoadTest, ClosingTheWindowWithHundredsOfChecksInFlight) {
  ASSERT_TRUE(exchange_.Start({"--stock", "0", "--latency", "1000"}));
  StartPollingEveryMillisecond();
  ASSERT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") >= kInFlight; }, 30s))
      << "in flight: " << exchange_.Counter("in_flight") << "; " << program_.Stderr();
  ExpectPromptExit(CloseAndWait());
  // The checks cancelled at exit left no request behind at the exchange.
  EXPECT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") == 0; }, 10s));
}

// At the steady state: a whole second of ticks, about a thousand checks, waits at the exchange.
TEST_F(ExitUnderLoadTest, ClosingTheWindowWithAThousandChecksInFlight) {
  if (!LongTestsWanted()) {
    GTEST_SKIP() << "a load that wants the machine to itself; set KELVARO_LONG_TESTS=1";
  }
  ASSERT_TRUE(exchange_.Start({"--stock", "0", "--latency", "1000"}));
  StartPollingEveryMillisecond();
  ASSERT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") >= kInFlight; }, 30s))
      << "in flight: " << exchange_.Counter("in_flight") << "; " << program_.Stderr();
  std::this_thread::sleep_for(1s);
  ExpectPromptExit(CloseAndWait());
  EXPECT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") == 0; }, 10s));
}

// The same with checks that would wait for the whole receive time-out.
TEST_F(ExitUnderLoadTest, ClosingTheWindowWhileTheExchangeNeverAnswers) {
  ASSERT_TRUE(exchange_.Start({"--stall"}));
  StartPollingEveryMillisecond();
  ASSERT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") >= kInFlight; }, 30s))
      << "in flight: " << exchange_.Counter("in_flight") << "; " << program_.Stderr();
  ExpectPromptExit(CloseAndWait());
}

TEST_F(ExitUnderLoadTest, ClosingTheWindowAfterAMinuteOfPolling) {
  if (!LongTestsWanted()) {
    GTEST_SKIP() << "a 60-second run; set KELVARO_LONG_TESTS=1";
  }
  ASSERT_TRUE(exchange_.Start({"--stock", "0", "--latency", "1000"}));
  StartPollingEveryMillisecond();
  std::this_thread::sleep_for(60s);
  ASSERT_GE(exchange_.Counter("in_flight"), kInFlight);
  ExpectPromptExit(CloseAndWait());
  EXPECT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") == 0; }, 10s));
}

// The display goes away under the program (the X server killed) with checks in flight: the GUI
// library ends the process from its message loop, and the program must end at once with status 1,
// neither crashing in the checks' threads nor waiting for them.
struct DisplayLoss {
  const char* name;
  std::vector<std::string> exchange;  // the demo exchange's options
  bool parked;  // replies come at once, so most workers are parked between checks
  // Polling goes on this long once the checks are under way: replies come back, and workers
  // park and take new checks, while others wait at the exchange.
  std::chrono::milliseconds more{0};
};

void PrintTo(const DisplayLoss& row, std::ostream* out) {
  *out << row.name;
}

class DisplayLossTest : public ExitUnderLoadTest,
                        public ::testing::WithParamInterface<DisplayLoss> {};

TEST_P(DisplayLossTest, TheProgramEndsPromptlyWithoutACrash) {
  const DisplayLoss& row = GetParam();
  ASSERT_TRUE(exchange_.Start(row.exchange));
  StartPollingEveryMillisecond();
  if (row.parked) {
    ASSERT_TRUE(Eventually([&] { return exchange_.Requests() >= 200; }, 30s))
        << "requests: " << exchange_.Requests() << "; " << program_.Stderr();
  } else {
    ASSERT_TRUE(Eventually([&] { return exchange_.Counter("in_flight") >= kInFlight; }, 30s))
        << "in flight: " << exchange_.Counter("in_flight") << "; " << program_.Stderr();
  }
  std::this_thread::sleep_for(row.more);
  const long inFlight = exchange_.Counter("in_flight");
  const long threads = ThreadCount(program_.pid());
  const auto killed = Clock::now();
  ASSERT_TRUE(display_.Kill());
  const auto status = program_.Wait(60s);
  const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
  std::printf("figures: display_loss=%s in_flight=%ld threads=%ld exit_s=%.3f status=%d\n",
              row.name, inFlight, threads, seconds, status.value_or(-1));
  RecordProperty("exit_ms", static_cast<int>(seconds * 1000));
  ASSERT_TRUE(status.has_value()) << "still running a minute after the display went away";
  // 1 is the program's own; 128 + N would be a signal (SIGSEGV 139, SIGABRT 134).
  EXPECT_EQ(*status, 1) << program_.Stderr();
  EXPECT_LT(seconds, kSanitized ? 30.0 : 2.0);
  const std::string said = program_.Stderr();
  EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
  EXPECT_EQ(said.find("runtime error"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    ChecksInFlight, DisplayLossTest,
    ::testing::Values(
        DisplayLoss{.name = "ExchangeAnswersAfterASecond",
                    .exchange = {"--stock", "0", "--latency", "1000"},
                    .parked = false,
                    .more = 1500ms},
        DisplayLoss{.name = "ExchangeNeverAnswers", .exchange = {"--stall"}, .parked = false},
        DisplayLoss{.name = "ExchangeAnswersAtOnce", .exchange = {"--stock", "0"}, .parked = true}),
    [](const ::testing::TestParamInfo<DisplayLoss>& row) { return std::string(row.param.name); });

// Polling at the default 500 ms against an exchange that answers every check with a large, valid
// reply: the check's reply cap ends each exchange early, resident memory stays level over the
// run, and closing the window still ends the process within 2 seconds.
struct LargeReplies {
  const char* name;
  std::size_t bytes;  // the reply: {"invent":0} padded to this size
  std::chrono::seconds run;
};

void PrintTo(const LargeReplies& row, std::ostream* out) {
  *out << row.name;
}

class LargeRepliesTest : public ExitUnderLoadTest,
                         public ::testing::WithParamInterface<LargeReplies> {};

TEST_P(LargeRepliesTest, MemoryStaysLevelAndTheProgramEndsPromptly) {
  const LargeReplies& row = GetParam();
  if (row.run > 20s && !LongTestsWanted()) {
    GTEST_SKIP() << "a 60-second run; set KELVARO_LONG_TESTS=1";
  }
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("kelvaro-large-reply-" + std::to_string(getpid()) + ".json");
  {
    std::string body = R"({"invent":0,"pad":")";
    body.append(row.bytes - body.size() - 2, 'a');
    body += "\"}";
    std::ofstream(file, std::ios::binary) << body;
  }
  const bool started = exchange_.Start({"--body-file", file.string()});
  std::filesystem::remove(file);
  ASSERT_TRUE(started);
  StartPolling("");

  // Resident memory every half second; the first quarter of the run is the warm-up.
  const auto start = Clock::now();
  long settled = 0, highest = 0, last = 0;
  while (Clock::now() - start < row.run) {
    std::this_thread::sleep_for(500ms);
    last = ResidentKiB(program_.pid());
    ASSERT_GT(last, 0) << program_.Stderr();
    if (Clock::now() - start < row.run / 4) {
      settled = std::max(settled, last);
    } else {
      highest = std::max(highest, last);
    }
  }
  const long requests = exchange_.Requests();
  std::printf(
      "figures: replies=%s requests=%ld rss_settled_kib=%ld rss_highest_after_kib=%ld "
      "rss_last_kib=%ld\n",
      row.name, requests, settled, highest, last);
  // Two checks a second, less what the timer and the start-up take.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(row.run).count();
  EXPECT_GE(requests, seconds);
  if (!kSanitized) {
    EXPECT_LT(highest, settled + 16 * 1024) << "resident memory kept growing";
    EXPECT_LT(highest, 256 * 1024);
  }
  ExpectPromptExit(CloseAndWait());
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    DefaultInterval, LargeRepliesTest,
    ::testing::Values(
        LargeReplies{.name = "Replies16MiBForTenSeconds", .bytes = 16 * kMiB - 64, .run = 10s},
        LargeReplies{.name = "Replies16MiBForAMinute", .bytes = 16 * kMiB - 64, .run = 60s},
        LargeReplies{.name = "Replies60KiBForAMinute", .bytes = 60 * 1024, .run = 60s}),
    [](const ::testing::TestParamInfo<LargeReplies>& row) { return std::string(row.param.name); });

// Started with an open-file limit (soft and hard) against an exchange that accepts every
// connection and never answers, polling every millisecond. The program raises the soft limit to
// the hard one; the checks in flight stay within what the limit leaves after the rest of the
// program's needs, and every check past that fails at once. Or, when the limit leaves no room, it
// refuses to start with a line saying why.
struct OpenFileLimit {
  const char* name;
  long soft = 0;
  long hard = 0;
  std::chrono::seconds run{0};  // 0: the program must refuse to start
};

void PrintTo(const OpenFileLimit& row, std::ostream* out) {
  *out << row.name;
}

class OpenFileLimitTest : public ExitUnderLoadTest,
                          public ::testing::WithParamInterface<OpenFileLimit> {
 protected:
  long OpenDescriptors() const {
    std::error_code error;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(program_.pid()) + "/fd",
                                                  error);
    return error ? -1
                 : static_cast<long>(std::distance(fds, std::filesystem::directory_iterator()));
  }
  std::size_t LoudBytes() const {
    std::ifstream in(audioFile_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char b) { return b != 0; }));
  }
};

TEST_P(OpenFileLimitTest, NeverAnsweringExchangeAtOneMillisecond) {
  const OpenFileLimit& row = GetParam();
  if (row.run > 20s && !LongTestsWanted()) {
    GTEST_SKIP() << "a 60-second run; set KELVARO_LONG_TESTS=1";
  }
  launcher_ = {"/usr/bin/prlimit",
               "--nofile=" + std::to_string(row.soft) + ":" + std::to_string(row.hard), "--"};
  audioFile_ = std::filesystem::temp_directory_path() /
               ("kelvaro-open-files-" + std::to_string(getpid()) + "-" + row.name + ".raw");
  std::filesystem::remove(audioFile_);
  ASSERT_TRUE(exchange_.Start({"--stall"}));

  if (row.run == 0s) {
    ChildProcess::Options options;
    options.environment = XEnvironment();
    options.environment["KELVARO_TEST_EXCHANGE_CENTRE"] = exchange_.Centre();
    options.environment["SDL_AUDIODRIVER"] = "dummy";
    options.captureStderr = true;
    std::vector<std::string> argv = launcher_;
    argv.push_back(KELVARO_TEST_PROGRAM);
    ASSERT_TRUE(program_.Start(argv, options));
    const auto status = program_.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "the program neither started nor refused to";
    EXPECT_EQ(*status, 1);
    const std::string said = program_.Stderr();
    EXPECT_NE(
        said.find("kelvaro: cannot start: the open-file limit is " + std::to_string(row.hard)),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("ulimit -n"), std::string::npos) << said;
    return;
  }

  StartPollingEveryMillisecond();
  if (HasFatalFailure()) {
    return;
  }
  // What the limit leaves for checks: five descriptors each, 256 kept for the rest.
  const long bound = std::min((row.hard - 256) / 5, 1536L);
  long peakThreads = 0, peakDescriptors = 0, peakRss = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < row.run) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(program_.Running()) << program_.Stderr();
    peakThreads = std::max(peakThreads, ThreadCount(program_.pid()));
    peakDescriptors = std::max(peakDescriptors, OpenDescriptors());
    peakRss = std::max(peakRss, ResidentKiB(program_.pid()));
  }
  const long requests = exchange_.Requests();
  const long connections = exchange_.Counter("connections");
  std::printf(
      "figures: limit=%ld run_s=%lld requests=%ld connections=%ld peak_threads=%ld "
      "peak_fds=%ld peak_rss_kib=%ld\n",
      row.hard, static_cast<long long>(row.run.count()), requests, connections, peakThreads,
      peakDescriptors, peakRss);
  // The checks reached the exchange up to the bound; each receive time-out (15 s) let those go
  // and new ones took their place; the rest failed at once.
  EXPECT_GT(requests, 0);
  EXPECT_LE(requests, bound * (row.run / 15s + 1));
  // Room is left for the rest of the program whatever the exchange does.
  EXPECT_LT(peakDescriptors, row.hard - 128);
  EXPECT_LT(peakThreads, bound + 256);
  if (!kSanitized) {
    EXPECT_LT(peakRss, 256 * 1024);
  }

  // The exchange comes back with stock on its port: the next checks read it and the alarm rings.
  const int port = exchange_.port();
  ASSERT_TRUE(exchange_.Stop());
  DemoExchange restocked;
  ASSERT_TRUE(restocked.Start({"--port", std::to_string(port), "--stock", "3"}));
  EXPECT_TRUE(Eventually([&] { return restocked.Requests() > 0 && LoudBytes() > 4096; }, 20s))
      << "requests " << restocked.Requests() << ", loud bytes " << LoudBytes() << "; "
      << program_.Stderr();

  // 停止 at 195, 186 (88 x 41): no check reaches the exchange a second after the click.
  ASSERT_TRUE(Xdotool({"mousemove", "--window", window_, "239", "206", "click", "1"}));
  std::this_thread::sleep_for(1s);
  const long afterStop = restocked.Requests();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(restocked.Requests(), afterStop) << "checks still started after Stop";
  ExpectPromptExit(CloseAndWait());
  std::filesystem::remove(audioFile_);
}

INSTANTIATE_TEST_SUITE_P(
    StalledExchange, OpenFileLimitTest,
    ::testing::Values(
        OpenFileLimit{.name = "Limit1024ForTwelveSeconds", .soft = 1024, .hard = 1024, .run = 12s},
        OpenFileLimit{.name = "Limit1024ForAMinute", .soft = 1024, .hard = 1024, .run = 60s},
        OpenFileLimit{.name = "Soft64RaisedToHard1024", .soft = 64, .hard = 1024, .run = 5s},
        OpenFileLimit{.name = "Limit64", .soft = 64, .hard = 64}),
    [](const ::testing::TestParamInfo<OpenFileLimit>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kelvaro
