// One inventory check against a loopback exchange: the request it sends, the line it logs and
// the alarm it plays.
#include "check/inventory_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "check/alarm_sound.h"
#include "common/check_harness.h"
#include "common/test_http_server.h"
#include "json/json_document.h"
#include "platform/automation/message_queue.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "platform/sound/wave_output.h"

namespace kelvaro {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::StockOf;
using test::TestHttpServer;
using namespace std::chrono_literals;

// Reads the wall clock rather than a steady one, because the result is compared with a logged
// local time that mktime turns back into seconds since the epoch.
std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the checks of one test left behind: their log lines and the sounds they started.
class InventoryCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::RegisterHttpRequestClass();
    platform::RegisterScriptControlClasses();
  }

  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // The observer may run on a worker thread, so it only touches the atomic counter. Comparing
    // data() as well as size() shows that the built-in sound itself is played and not a copy of
    // it.
    platform::SetWaveOutputObserver([this](std::span<const unsigned char> wav) {
      EXPECT_EQ(wav.data(), AlarmSound().data());
      EXPECT_EQ(wav.size(), AlarmSound().size());
      ++alarms_;
    });
    Install(Text(server_.url("").c_str()));
  }

  // The installed callbacks capture this fixture, so both are taken out before its members are
  // destroyed.
  void TearDown() override {
    SetInventoryCheckSetup({});
    platform::SetWaveOutputObserver({});
  }

  // Points the check at the given address and at this fixture's document, lock and line list. It
  // leaves stockLogged unset; the test that needs it installs a setup of its own.
  void Install(const Text& centre) {
    InventoryCheckSetup setup;
    setup.document = &document_;
    setup.documentLock = &documentLock_;
    // Called on the checking threads, several at once in the overlap tests, hence the lock around
    // the list.
    setup.appendToLog = [this](const Text& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line.bytes());
    };
    setup.exchangeCentre = centre;
    SetInventoryCheckSetup(std::move(setup));
  }

  // Runs one check on a thread of its own, as the program does.
  void RunOnWorker() {
    std::thread worker(RunInventoryCheck);
    // After the join the check has ended, so a test can look at the lines and the alarm count
    // without waiting.
    worker.join();
  }

  // Returns a copy made under the lock, so callers can walk it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }

  TestHttpServer server_;
  JsonDocument document_;  // stands for the program-wide document
  std::mutex documentLock_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  std::atomic<int> alarms_{0};
};

TEST_F(InventoryCheckTest, PostsTheFormToTheInventoryPath) {
  server_.SetHandler([](const RecordedRequest&) { return Reply::Ok(R"({"invent":0})"); });
  RunOnWorker();
  ASSERT_EQ(server_.requestCount(), 1u);
  const RecordedRequest request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Path(), "/exchangecenter/orderCheckInventory.jhtml");
  EXPECT_EQ(request.body, "productId=1610002&inventoryId=201509070000001127");
  EXPECT_EQ(request.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // The Referer expected here is the full URL of the request itself, not just the server's
  // address.
  EXPECT_EQ(request.Header("Referer").value_or(""),
            server_.url("/exchangecenter/orderCheckInventory.jhtml"));
}

TEST_F(InventoryCheckTest, TheUrlIsTheExchangeCentreAndThePath) {
  EXPECT_EQ(InventoryCheckUrl(Text("https://exchange.example")).bytes(),
            "https://exchange.example/exchangecenter/orderCheckInventory.jhtml");
  // An empty exchange centre falls back to the built-in one, with the same path added.
  EXPECT_EQ(InventoryCheckUrl(Text()).bytes(),
            BuiltInExchangeCentre().bytes() + "/exchangecenter/orderCheckInventory.jhtml");
  EXPECT_FALSE(BuiltInExchangeCentre().empty());
}

TEST_F(InventoryCheckTest, TheStockDecidesTheLineAndTheAlarm) {
  // One reply and what it must lead to: the text after "Stock:" in the logged line, and how many
  // times the alarm plays.
  struct Row {
    const char* name;
    Reply reply;
    std::string stock;
    int alarms;
  };
  // The alarm goes with a stock above zero, fractions and numeric strings included: 2.7 and "3"
  // play it, 0 and -3 do not. A null member is logged as "null", while a missing member or an
  // unreadable reply leaves the stock empty. The HTTP status does not matter: a 500 reply with a
  // stock of 4 still counts. Text after a zero byte is ignored, but script after the object spoils
  // the whole reply.
  const Row rows[] = {
      {.name = "five",
       .reply = Reply::Ok(R"({"invent":5})", "application/json"),
       .stock = "5",
       .alarms = 1},
      {.name = "zero", .reply = Reply::Ok(R"({"invent":0})"), .stock = "0", .alarms = 0},
      {.name = "negative", .reply = Reply::Ok(R"({"invent":-3})"), .stock = "-3", .alarms = 0},
      {.name = "fraction", .reply = Reply::Ok(R"({"invent":2.7})"), .stock = "2.7", .alarms = 1},
      {.name = "string", .reply = Reply::Ok(R"({"invent":"3"})"), .stock = "3", .alarms = 1},
      {.name = "null", .reply = Reply::Ok(R"({"invent":null})"), .stock = "null", .alarms = 0},
      {.name = "large",
       .reply = Reply::Ok(R"({"invent":99999999999})"),
       .stock = "99999999999",
       .alarms = 1},
      {.name = "other members",
       .reply = Reply::Ok(R"({"code":0,"invent":12,"msg":"ok"})"),
       .stock = "12",
       .alarms = 1},
      {.name = "empty object", .reply = Reply::Ok("{}"), .stock = "", .alarms = 0},
      {.name = "no member", .reply = Reply::Ok(R"({"stock":4})"), .stock = "", .alarms = 0},
      {.name = "html page",
       .reply = Reply::Ok("<html><body>502 Bad Gateway</body></html>", "text/html"),
       .stock = "",
       .alarms = 0},
      {.name = "empty reply", .reply = Reply::Ok(""), .stock = "", .alarms = 0},
      {.name = "zero byte",
       .reply = Reply::Ok(std::string(R"({"invent":7})") + '\0' + "junk"),
       .stock = "7",
       .alarms = 1},
      {.name = "error status",
       .reply = Reply::WithStatus(500, R"({"invent":4})"),
       .stock = "4",
       .alarms = 1},
      {.name = "reset", .reply = Reply::Reset(), .stock = "", .alarms = 0},
      {.name = "script in the reply",
       .reply = Reply::Ok(R"({"invent":1});throw 1;({)"),
       .stock = "",
       .alarms = 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.SetHandler([&](const RecordedRequest&) { return row.reply; });
    // No lock is needed here: the previous row's worker has been joined and the next one has not
    // started.
    lines_.clear();
    alarms_ = 0;
    RunOnWorker();
    const auto lines = Lines();
    // Stops the test before lines[0] is read from an empty list; each check logs exactly one line,
    // even when its reply is useless.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(StockOf(lines[0]), row.stock);
    EXPECT_EQ(alarms_, row.alarms);
  }
}

TEST_F(InventoryCheckTest, NoServerGivesAnEmptyStockAndNoAlarm) {
  server_.Stop();
  RunOnWorker();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(StockOf(lines[0]), "");
  // Pins the whole end of the line, so an empty stock means nothing at all between the colon and
  // the line break.
  EXPECT_TRUE(lines[0].ends_with(" >>> Stock:\r\n"));
  EXPECT_EQ(alarms_, 0);
}

// The line's date, time and milliseconds come from one reading of the clock, taken during the
// check: the time it shows lies between a reading before the check and one after it.
TEST_F(InventoryCheckTest, TheLineShowsTheTimeOfTheCheckToTheMillisecond) {
  server_.SetHandler([](const RecordedRequest&) { return Reply::Ok(R"({"invent":5})"); });
  // Month and day may have one digit, while hour, minute and second take two and the milliseconds
  // three.
  const std::regex form(R"((\d{4})-(\d{1,2})-(\d{1,2}) (\d{2}):(\d{2}):(\d{2}):(\d{3}) >>> Stock:5)"
                        "\r\n");
  // Repeated runs land on different points within a second, where parts taken from separate clock
  // readings could disagree.
  for (int i = 0; i < 20; ++i) {
    lines_.clear();
    const std::int64_t before = NowMilliseconds();
    RunOnWorker();
    const std::int64_t after = NowMilliseconds();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    std::tm local{};
    // A tm counts years from 1900 and months from 0, so 2024-3 becomes 124 and 2.
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    // Lets mktime work out whether summer time applies; a fixed 0 would put the result an hour off
    // during summer time.
    local.tm_isdst = -1;
    // The seconds are widened to 64 bits before being multiplied: 1700000000 s and 45 ms give
    // 1700000000045.
    const std::int64_t shown = std::int64_t{std::mktime(&local)} * 1000 + std::stoi(m[7]);
    EXPECT_LE(before, shown) << lines[0];
    EXPECT_LE(shown, after) << lines[0];
  }
}

// Overlapping checks load their replies into the one shared document; each must read its own.
TEST_F(InventoryCheckTest, OverlappingChecksEachReadTheirOwnReply) {
  std::atomic<int> served{0};
  server_.SetHandler([&](const RecordedRequest&) {
    // Delays of 0 to 2 ms, depending on how many replies have gone out, let the exchanges overlap
    // and finish out of step.
    std::this_thread::sleep_for(std::chrono::milliseconds(served % 3));
    // The atomic increment gives each reply its own stock, from 1 up to the number of checks.
    return Reply::Ok(R"({"invent":)" + std::to_string(++served) + "}");
  });
  constexpr int kChecks = 48;
  std::vector<std::thread> workers;
  for (int i = 0; i < kChecks; ++i) {
    workers.emplace_back(RunInventoryCheck);
  }
  for (auto& w : workers) {
    w.join();
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kChecks));
  // The set drops duplicates, so 48 entries with a lowest of 1 and a highest of 48 can only be
  // every number from 1 to 48, each read once.
  std::set<int> stocks;
  for (const std::string& line : lines) {
    stocks.insert(std::stoi(StockOf(line)));
  }
  EXPECT_EQ(stocks.size(), static_cast<std::size_t>(kChecks));  // no reply read twice
  EXPECT_EQ(*stocks.begin(), 1);
  EXPECT_EQ(*stocks.rbegin(), kChecks);
  // Every stock served is at least 1, so each check must play the alarm once.
  EXPECT_EQ(alarms_, kChecks);
}

TEST_F(InventoryCheckTest, TheCheckHandlesItsOwnThreadsMessagesUpToAQuit) {
  server_.SetHandler([](const RecordedRequest&) { return Reply::Ok(R"({"invent":0})"); });
  int before = 0;
  int after = 0;
  bool stillQueued = false;
  std::thread worker([&] {
    // Must be read inside the worker: the messages have to be in the queue of the thread that runs
    // the check, and they are posted before it starts.
    const platform::ThreadId self = platform::CurrentThreadId();
    EXPECT_TRUE(platform::PostThreadMessage(self, {platform::WM_USER, [&] { ++before; }}));
    EXPECT_TRUE(platform::PostThreadMessage(self, {platform::WM_USER + 1, [&] { ++before; }}));
    EXPECT_TRUE(platform::PostThreadMessage(self, {platform::WM_QUIT, nullptr}));
    EXPECT_TRUE(platform::PostThreadMessage(self, {platform::WM_USER + 2, [&] { ++after; }}));
    RunInventoryCheck();
    platform::Message next;
    // The quit must still be next in the queue after the check, so that an outer message loop on
    // the same thread would see it too. The message posted behind it has not been handled.
    stillQueued = platform::PeekMessage(&next) && next.id == platform::WM_QUIT;
  });
  worker.join();
  // The join orders the worker's writes before these reads, which is why plain ints and a bool are
  // enough.
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(stillQueued);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(InventoryCheckTest, WithoutDocumentOrLogTheCheckStillEndsQuietly) {
  server_.SetHandler([](const RecordedRequest&) { return Reply::Ok(R"({"invent":5})"); });
  // Replaces the fixture's setup with one that has only an address: no document, no lock and no
  // log callback. The request is still sent, but its reply leads to no line and no alarm.
  InventoryCheckSetup bare;
  bare.exchangeCentre = Text(server_.url("").c_str());
  SetInventoryCheckSetup(std::move(bare));
  RunOnWorker();
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(alarms_, 0);  // no document, so no stock
  EXPECT_TRUE(Lines().empty());
}

// Checks that overlap and finish in any order report their stock in the order of their lines,
// so that whoever follows the reports sees the stock change as the log shows it.
TEST_F(InventoryCheckTest, OverlappingChecksReportTheirStockInTheOrderOfTheirLines) {
  std::atomic<int> served{0};
  server_.SetHandler([&](const RecordedRequest&) {
    // Reads and increments in one step, so each request gets its own n, from 0 to 39, even when
    // handlers overlap. For n = 3 the delay is 21 mod 23 = 21 ms and for n = 4 it is 28 mod 23 = 5
    // ms, so the later reply can overtake the earlier one.
    const int n = served++;
    // Replies late by different amounts, so the checks finish out of the order they began in.
    std::this_thread::sleep_for(std::chrono::milliseconds((n * 7) % 23));
    // Every third stock is 0 and the others equal n, giving 0, 1, 2, 0, 4, 5: the reports must
    // cover checks that play no alarm as well as those that do.
    return Reply::Ok("{\"invent\":" + std::to_string(n % 3 == 0 ? 0 : n) + "}");
  });
  std::mutex reportsMutex;
  std::vector<std::string> reports;
  InventoryCheckSetup setup;
  setup.document = &document_;
  setup.documentLock = &documentLock_;
  setup.appendToLog = [this](const Text& line) {
    std::size_t count = 0;
    {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line.bytes());
      count = lines_.size();
    }
    // The line is in, but the check learns so only a moment later, longer for some lines than
    // for others (the window's thread wakes it): a later check may append meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(count % 2 == 0 ? 3000 : 100));
  };
  // Records the stocks in the order they are reported. The list and its mutex are locals, and
  // every worker is joined before the test leaves their scope.
  setup.stockLogged = [&](const Text& stock) {
    std::lock_guard lock(reportsMutex);
    reports.push_back(stock.bytes());
  };
  setup.exchangeCentre = Text(server_.url("").c_str());
  SetInventoryCheckSetup(std::move(setup));

  constexpr int kChecks = 40;
  std::vector<std::thread> workers;
  for (int i = 0; i < kChecks; ++i) {
    workers.emplace_back(RunInventoryCheck);
    // Starts are 1 ms apart while replies take up to 22 ms, so many checks are under way together.
    std::this_thread::sleep_for(1ms);
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kChecks));
  std::vector<std::string> logged;
  for (const std::string& line : lines) {
    logged.push_back(StockOf(line));
  }
  std::lock_guard lock(reportsMutex);
  // Compares the two lists element by element, so a report in the wrong place fails even if every
  // stock was reported once.
  EXPECT_EQ(reports, logged);
}

}  // namespace
}  // namespace kelvaro
