// The demo exchange, run as the real program on a free port and spoken to over plain sockets, so
// that its stalls and resets show exactly as a client sees them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInventoryPath = "/exchangecenter/orderCheckInventory.jhtml";
// The stats check for last_body repeats this text, so the two must change together.
constexpr const char* kFormBody = "productId=1610002&inventoryId=201509070000001127";

using Finished = kelvaro::test::DemoExchange::Ended;

// The demo exchange under test (common/child_process.h). One still running when the test ends is
// stopped there, and must stop cleanly: a sanitizer report in it shows as a failed exit status
// and text on stderr.
class ExchangeUnderTest : public kelvaro::test::DemoExchange {
 public:
  ExchangeUnderTest() = default;
  // A test that has already called End leaves nothing running, so the program is not stopped
  // twice. The checks use EXPECT because ASSERT returns from the function, which does not compile
  // in a destructor.
  ~ExchangeUnderTest() {
    if (Running()) {
      const Finished finished = End();
      EXPECT_EQ(finished.status, 0) << finished.err;
      EXPECT_EQ(finished.err, "");
    }
  }
  // The object stands for one running process; a copy would try to stop it again.
  ExchangeUnderTest(const ExchangeUnderTest&) = delete;
  ExchangeUnderTest& operator=(const ExchangeUnderTest&) = delete;
};

// Gives a connected socket that the caller must close, or -1. SOCK_CLOEXEC keeps it out of
// programs started later, which would otherwise hold the connection open after the test had closed
// its end.
int Connect(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// HTTP/1.1 keeps a connection open unless told otherwise. The "Connection: close" sent by default
// makes the server end it after the reply, which is how ReadReply knows that the reply is whole.
// With keepAlive the caller has to find the end for itself.
std::string PostRequest(const std::string& body = kFormBody, bool keepAlive = false) {
  return std::string("POST ") + kInventoryPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + (keepAlive ? "" : "Connection: close\r\n") +
         "\r\n" + body;
}

// The bytes of one reply as they came, with the helpers cutting out parts on demand. Nothing is
// decoded, so Body gives whatever follows the blank line. A failed read also sets complete, so
// only error tells a reset from a clean close.
struct Reply {
  std::string raw;
  int error = 0;          // errno of the failed read, 0 when the server closed cleanly
  bool complete = false;  // the server ended the exchange within the time-out

  std::string StatusLine() const { return raw.substr(0, raw.find("\r\n")); }
  std::string Body() const {
    const std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
  }
  // Finds "\r\nName: " in the head, so a name cannot match in the middle of another header or in
  // the body. A header that is not there gives empty text, on which std::stol in the schedule
  // tests throws.
  std::string Header(const std::string& name) const {
    // The server spells its header names as the tests ask for them.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n")) + "\r\n";
    const std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
      return "";
    }
    // The 4 covers the "\r\n" before the name and the ": " after it: for Content-Type, 12
    // characters long, the value starts 16 after the match. The "\r\n" added to the head gives the
    // last header an end to search for.
    const std::size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Reads until the server closes, the read fails or the time is up. On a time-out it returns what
// has come so far with complete false, which the stall test relies on. The socket stays open and
// remains the caller's to close.
Reply ReadReply(int sock, Clock::duration timeout) {
  Reply reply;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Worked out anew on each turn, so the time-out covers the whole reply and a server sending a
    // byte at a time cannot stretch it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{sock, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return reply;
    }
    char buffer[4096];
    const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n < 0) {
      // errno is saved at once, before another call can change it.
      reply.error = errno;
      reply.complete = true;
      return reply;
    }
    if (n == 0) {
      reply.complete = true;
      return reply;
    }
    reply.raw.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request on a connection of its own, answered within `timeout` or not at all.
Reply Exchange(int port, const std::string& request, Clock::duration timeout = 20s) {
  const int sock = Connect(port);
  if (sock < 0) {
    // A refused connection is reported like a failed read, with no bytes and its error number, so
    // callers need only look at the Reply.
    return Reply{.raw = "", .error = errno, .complete = true};
  }
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  Reply reply = ReadReply(sock, timeout);
  ::close(sock);
  return reply;
}

Reply Post(int port) {
  return Exchange(port, PostRequest());
}

// Uses a connection of its own, so it works while other requests are stalled or delayed. Requests
// for the stats are not among those they count: one Post followed by this shows requests as 1 and
// in_flight as 0.
std::string Stats(int port) {
  return Exchange(port, "GET /demo/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
      .Body();
}

// Searches the text instead of parsing the JSON. The opening quote in the key keeps "in_flight"
// from matching inside "peak_in_flight", and std::stol stops at the first character after the
// number. A missing field fails the test and gives -1.
long StatsField(const std::string& stats, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = stats.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " in " << stats;
    return -1;
  }
  return std::stol(stats.substr(at + key.size()));
}

TEST(DemoExchangeTest, AnswersTheInventoryRequestWithTheStockAndCountsIt) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({})) << exchange.firstLine();
  const Reply reply = Post(exchange.port());
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
  // With no options the stock is 0.
  EXPECT_EQ(reply.Body(), R"({"invent":0})");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json;charset=UTF-8");

  // Other paths and methods are not the inventory check.
  EXPECT_EQ(Exchange(exchange.port(), "GET " + std::string(kInventoryPath) +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .StatusLine(),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Exchange(exchange.port(),
                     "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n")
                .StatusLine(),
            "HTTP/1.1 404 Not Found");

  // Still 1 after three requests: the two that got 404 are not counted.
  const std::string stats = Stats(exchange.port());
  EXPECT_EQ(StatsField(stats, "requests"), 1);
  EXPECT_EQ(StatsField(stats, "answered"), 1);
  EXPECT_EQ(StatsField(stats, "in_flight"), 0);
  EXPECT_NE(stats.find(R"("last_body":"productId=1610002&inventoryId=201509070000001127")"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find(R"("last_content_type":"application/x-www-form-urlencoded")"),
            std::string::npos)
      << stats;

  // Makes the total printed at the end 2, which shows that reading the stats did not reset the
  // count.
  Post(exchange.port());
  const Finished finished = exchange.End();
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.out, "requests: 2\n");
  EXPECT_EQ(finished.err, "");
}

TEST(DemoExchangeTest, StockValuesAreSentAsJson) {
  // The stock is sent as it was written, not as a number read and printed again: 1e3 stays 1e3,
  // 2.7 is not rounded and "3" keeps its quotes. An @ gives the time in seconds from which a value
  // holds, so 7@1000 is still far off when the test asks.
  const struct {
    const char* stock;
    const char* body;
  } cases[] = {
      {.stock = "5", .body = R"({"invent":5})"},
      {.stock = "-3", .body = R"({"invent":-3})"},
      {.stock = "2.7", .body = R"({"invent":2.7})"},
      {.stock = R"("3")", .body = R"({"invent":"3"})"},
      {.stock = "null", .body = R"({"invent":null})"},
      {.stock = "1e3@0", .body = R"({"invent":1e3})"},
      // Before the schedule's first time the stock is 0.
      {.stock = "7@1000", .body = R"({"invent":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stock);
    ExchangeUnderTest exchange;
    ASSERT_TRUE(exchange.Start({"--stock", c.stock})) << exchange.firstLine();
    EXPECT_EQ(Post(exchange.port()).Body(), c.body);
  }
}

TEST(DemoExchangeTest, FollowsTheStockScheduleOverTime) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--stock", "0@0,3@0.6,null@1.2"})) << exchange.firstLine();
  // Every reply names the moment it was made; its stock must be the schedule's at that moment.
  std::vector<std::string> seen;
  const auto deadline = Clock::now() + 30s;
  long elapsed = 0;
  // Runs on past 1200 ms, the last change, so the final reply must be null. The deadline keeps a
  // program whose clock stands still from holding the test forever.
  while (elapsed < 1300 && Clock::now() < deadline) {
    const Reply reply = Post(exchange.port());
    // The schedule is in seconds and this header in milliseconds, so 0.6 is 600. Judging by the
    // server's own time keeps delays on the way from counting as errors.
    elapsed = std::stol(reply.Header("X-Demo-Elapsed-Ms"));
    const char* expected = elapsed < 600    ? R"({"invent":0})"
                           : elapsed < 1200 ? R"({"invent":3})"
                                            : R"({"invent":null})";
    EXPECT_EQ(reply.Body(), expected) << "at " << elapsed << " ms";
    // Keeps a body only when it differs from the one before, so seen becomes the list of changes.
    if (seen.empty() || seen.back() != reply.Body()) {
      seen.push_back(reply.Body());
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen.back(), R"({"invent":null})");
  // Two and not three, because on a slow machine a gap between requests may skip the middle value.
  EXPECT_GE(seen.size(), 2u);
}

TEST(DemoExchangeTest, CycleRepeatsTheSchedule) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--stock", "0@0,6@0.3", "--cycle", "0.6"})) << exchange.firstLine();
  int restocks = 0;
  std::string last;
  const auto deadline = Clock::now() + 30s;
  long elapsed = 0;
  while (elapsed < 1500 && Clock::now() < deadline) {
    const Reply reply = Post(exchange.port());
    elapsed = std::stol(reply.Header("X-Demo-Elapsed-Ms"));
    // The schedule starts over every 600 ms and has stock in the second half: 750 ms is 150 into
    // its cycle and shows 0, 950 ms is 350 into it and shows 6.
    const bool inStock = elapsed % 600 >= 300;
    EXPECT_EQ(reply.Body(), inStock ? R"({"invent":6})" : R"({"invent":0})") << "at " << elapsed;
    // Counts changes into stock, not replies with stock. They are due at 300, 900 and 1500 ms, and
    // two are enough, so one may be missed.
    if (reply.Body() != last && inStock) {
      ++restocks;
    }
    last = reply.Body();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_GE(restocks, 2);
}

TEST(DemoExchangeTest, LatencyDelaysEveryAnswer) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--latency", "300", "--stock", "4"})) << exchange.firstLine();
  const auto start = Clock::now();
  const Reply reply = Post(exchange.port());
  // Only a lower bound, since how much longer the answer takes depends on the machine. The clock
  // starts before the connection is made, so the wait cannot be measured short.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(reply.Body(), R"({"invent":4})");
}

TEST(DemoExchangeTest, StatusAndBodyFaults) {
  // The process number in the name keeps test runs that share a temporary directory from writing
  // over each other's file.
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("demo-body-" + std::to_string(getpid()) + ".bin");
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. The body must arrive with all 13 bytes.
  const std::string withZero("{\"invent\":9\0}", 13);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program opens it.
  std::ofstream(file, std::ios::binary) << withZero;

  const struct {
    std::vector<std::string> args;
    const char* statusLine;
    std::string body;
    const char* contentType;
  } cases[] = {
      {.args = {"--status", "503"},
       .statusLine = "HTTP/1.1 503 Service Unavailable",
       .body = R"({"invent":0})",
       .contentType = "application/json;charset=UTF-8"},
      {.args = {"--status", "500", "--stock", "5"},
       .statusLine = "HTTP/1.1 500 Internal Server Error",
       .body = R"({"invent":5})",
       .contentType = "application/json;charset=UTF-8"},
      {.args = {"--body", "<html><body>busy</body></html>", "--content-type", "text/html"},
       .statusLine = "HTTP/1.1 200 OK",
       .body = "<html><body>busy</body></html>",
       .contentType = "text/html"},
      {.args = {"--body", "", "--status", "204"},
       .statusLine = "HTTP/1.1 204 No Content",
       .body = "",
       .contentType = "application/json;charset=UTF-8"},
      {.args = {"--body-file", file.string()},
       .statusLine = "HTTP/1.1 200 OK",
       .body = withZero,
       .contentType = "application/json;charset=UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ExchangeUnderTest exchange;
    ASSERT_TRUE(exchange.Start(c.args)) << exchange.firstLine();
    const Reply reply = Post(exchange.port());
    EXPECT_EQ(reply.StatusLine(), c.statusLine);
    EXPECT_EQ(reply.Body(), c.body);
    // A 204 reply has no body, so its Content-Type is not checked.
    if (reply.StatusLine() != "HTTP/1.1 204 No Content") {
      EXPECT_EQ(reply.Header("Content-Type"), c.contentType);
    }
    // An error status still counts as answered; only a stall or a reset leaves that number behind.
    EXPECT_EQ(StatsField(Stats(exchange.port()), "answered"), 1);
  }
  std::filesystem::remove(file);
}

TEST(DemoExchangeTest, StallReadsTheRequestAndNeverAnswers) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--stall"})) << exchange.firstLine();
  const int sock = Connect(exchange.port());
  ASSERT_GE(sock, 0);
  const std::string request = PostRequest();
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  // Half a second without a byte or a close stands for "never". complete is false only when the
  // time ran out, so a closed or reset connection would fail the next check.
  const Reply nothing = ReadReply(sock, 500ms);
  EXPECT_FALSE(nothing.complete);
  EXPECT_EQ(nothing.raw, "");

  // Asked while the first connection is still held, so this also shows that a stalled request does
  // not block others.
  const std::string stats = Stats(exchange.port());
  EXPECT_EQ(StatsField(stats, "requests"), 1);
  EXPECT_EQ(StatsField(stats, "answered"), 0);
  EXPECT_EQ(StatsField(stats, "in_flight"), 1);

  // Stopping ends the stall: the connection closes without an answer.
  const Finished finished = exchange.End();
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.out, "requests: 1\n");
  // The program has exited by now, so the wait should be short. The socket was kept open until
  // here in order to see how its end looks to a client.
  const Reply closed = ReadReply(sock, 10s);
  EXPECT_TRUE(closed.complete);
  EXPECT_EQ(closed.raw, "");
  ::close(sock);
}

TEST(DemoExchangeTest, ResetReadsTheRequestAndResetsTheConnection) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--reset"})) << exchange.firstLine();
  const Reply reply = Post(exchange.port());
  EXPECT_TRUE(reply.complete);
  // The reset must reach the client as a failed read, not as an ordinary end of the connection,
  // which would leave error at 0. The counts below show that the request had been read first.
  EXPECT_EQ(reply.error, ECONNRESET);
  EXPECT_EQ(reply.raw, "");
  const std::string stats = Stats(exchange.port());
  EXPECT_EQ(StatsField(stats, "requests"), 1);
  EXPECT_EQ(StatsField(stats, "answered"), 0);
}

TEST(DemoExchangeTest, KeepsAConnectionAliveForFurtherRequests) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--stock", "2"})) << exchange.firstLine();
  const int sock = Connect(exchange.port());
  ASSERT_GE(sock, 0);
  // Each request is sent only after the reply to the last one has been seen, so raw can start
  // empty every time. ReadReply would not do here: it waits for the connection to close, which
  // must not happen.
  for (int i = 0; i < 3; ++i) {
    const std::string request = PostRequest(kFormBody, /*keepAlive=*/true);
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    const auto deadline = Clock::now() + 10s;
    while (raw.find(R"({"invent":2})") == std::string::npos && Clock::now() < deadline) {
      pollfd p{sock, POLLIN, 0};
      char buffer[4096];
      ssize_t n = 0;
      if (::poll(&p, 1, 100) > 0 && (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 || (p.revents & POLLIN)) {
        // Reached when the read failed or when the socket was readable but gave no bytes, which
        // means that the server closed it. A poll that merely timed out leaves n at 0 and POLLIN
        // unset, and the loop tries again.
        break;
      }
    }
    // rfind with position 0 can match only at the very start, so bytes left over from the reply
    // before would fail here.
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK", 0), 0u) << "request " << i << ": " << raw;
    EXPECT_NE(raw.find(R"({"invent":2})"), std::string::npos) << "request " << i;
  }
  ::close(sock);
  EXPECT_EQ(StatsField(Stats(exchange.port()), "requests"), 3);
}

// Many slow checks at once must all be in flight together, not queued behind a small pool.
TEST(DemoExchangeTest, ServesManyConcurrentConnections) {
  // With 1.5 seconds for each answer, 200 requests served one after another would take 300
  // seconds, far beyond the 20 that Exchange waits.
  constexpr int kClients = 200;
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--latency", "1500", "--stock", "1"})) << exchange.firstLine();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      if (Post(exchange.port()).Body() == R"({"invent":1})") {
        ++answered;
      }
    });
  }
  // All threads must be joined before the count is read, and before exchange, which they use by
  // reference, is destroyed.
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(answered.load(), kClients);
  const std::string stats = Stats(exchange.port());
  EXPECT_EQ(StatsField(stats, "requests"), kClients);
  // Half is enough: threads start at different moments, so the full 200 may never overlap on a
  // slow machine, yet a small pool could not reach 100.
  EXPECT_GT(StatsField(stats, "peak_in_flight"), kClients / 2) << stats;
}

TEST(DemoExchangeTest, StopsCleanlyOnSignalsWithRequestsInFlight) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ExchangeUnderTest exchange;
    // A delay of ten minutes makes sure that no request is answered before the signal comes.
    ASSERT_TRUE(exchange.Start({"--latency", "600000"})) << exchange.firstLine();
    std::vector<int> socks;
    const std::string request = PostRequest();
    for (int i = 0; i < 5; ++i) {
      socks.push_back(Connect(exchange.port()));
      ::send(socks.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    const auto deadline = Clock::now() + 10s;
    // Waits until the program has taken in all five requests. A signal sent earlier could find
    // some still unread, and the total printed at the end would be below 5.
    while (StatsField(Stats(exchange.port()), "in_flight") < 5 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const Finished finished = exchange.End(signal);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.out, "requests: 5\n");
    EXPECT_EQ(finished.err, "");
    for (int sock : socks) {
      // Any end of the connection will do here, clean or not; what matters is that no client is
      // left waiting once the program has gone.
      EXPECT_TRUE(ReadReply(sock, 10s).complete);
      ::close(sock);
    }
  }
}

TEST(DemoExchangeTest, ListensOnLoopbackOnly) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({})) << exchange.firstLine();
  // /proc/net/tcp lists listening sockets (state 0A) as hex address:port.
  char wanted[16];
  // The table writes ports as four upper-case hex digits, so 8080 is looked for as ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", exchange.port());
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::vector<std::string> addresses;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The size check keeps the subtraction from wrapping below zero on short fields. The table's
    // heading line also passes through here, but its fourth word is not 0A.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
      addresses.push_back(local.substr(0, local.size() - 5));
    }
  }
  EXPECT_EQ(addresses, std::vector<std::string>{"0100007F"});  // 127.0.0.1
}

TEST(DemoExchangeTest, RefusesAPortThatIsTaken) {
  ExchangeUnderTest first;
  ASSERT_TRUE(first.Start({})) << first.firstLine();
  ExchangeUnderTest second;
  // Run waits for the program to exit, and first holds the port until the test ends. Status 1 is
  // for a failure to start; bad options give 2, as a test below checks.
  const Finished finished = second.Run({"--port", std::to_string(first.port())});
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_NE(finished.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << finished.err;
}

// On Linux this clock is the same for all processes on the machine, so these values can be
// compared with the times that the program records. It is widened to 64 bits before multiplying,
// so the nanoseconds fit.
std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string ReplyTimes(int port) {
  return Exchange(port,
                  "GET /demo/reply-times HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
      .Body();
}

// "TAG NANOSECONDS" rows, up to the closing "dropped N".
std::vector<std::pair<std::uint64_t, std::int64_t>> ReplyTimeRows(const std::string& text,
                                                                  long* dropped) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> rows;
  std::istringstream in(text);
  std::string first;
  while (in >> first) {
    // The closing line begins with a word where the rows have a number, so it must be caught
    // before std::stoull, which would throw on it. If the line is missing, dropped keeps the
    // caller's value.
    if (first == "dropped") {
      in >> *dropped;
      break;
    }
    std::int64_t at = 0;
    in >> at;
    rows.emplace_back(std::stoull(first), at);
  }
  return rows;
}

TEST(DemoExchangeTest, TaggedRepliesNameThemselvesAndKeepWhenTheyWereWritten) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({"--tag-replies"})) << exchange.firstLine();
  // One window for each request, in order; as requests go out one at a time, row i of the record
  // belongs to window i.
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;  // before sending, after the reply
  for (int i = 1; i <= 3; ++i) {
    const std::int64_t before = MonotonicNanoseconds();
    const Reply reply = Post(exchange.port());
    windows.emplace_back(before, MonotonicNanoseconds());
    // Below zero, so a client that rings for stock above zero stays quiet.
    EXPECT_EQ(reply.Body(), "{\"invent\":-" + std::to_string(i) + "}");
  }
  // Starts at -1 so that a reply without the closing line cannot pass for "dropped 0".
  long dropped = -1;
  const auto rows = ReplyTimeRows(ReplyTimes(exchange.port()), &dropped);
  EXPECT_EQ(dropped, 0);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Tags count from 1 while i counts from 0.
    EXPECT_EQ(rows[i].first, i + 1);
    // Written after the request went out and before the client had the whole reply, on the
    // same clock.
    EXPECT_GE(rows[i].second, windows[i].first);
    EXPECT_LE(rows[i].second, windows[i].second);
  }
  // Taking them empties the record; the tags go on counting.
  EXPECT_EQ(ReplyTimeRows(ReplyTimes(exchange.port()), &dropped).size(), 0u);
  // The fourth request gets tag 4 although the record was emptied; below, it must then be the only
  // row.
  EXPECT_EQ(Post(exchange.port()).Body(), "{\"invent\":-4}");
  const auto later = ReplyTimeRows(ReplyTimes(exchange.port()), &dropped);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, 4u);
}

TEST(DemoExchangeTest, WithoutTagsNoReplyTimesAreKept) {
  ExchangeUnderTest exchange;
  ASSERT_TRUE(exchange.Start({})) << exchange.firstLine();
  EXPECT_EQ(Post(exchange.port()).Body(), R"({"invent":0})");
  // The whole text is compared: no rows at all, just the closing line.
  EXPECT_EQ(ReplyTimes(exchange.port()), "dropped 0\n");
}

TEST(DemoExchangeTest, RejectsBadOptionsWithAMessage) {
  // Each list is one command line that must be refused. The stock has to be a JSON number, string
  // or null, so 01, 1. and +1 fail; schedule times must rise, and a change at 5 does not fit into
  // a cycle of 5. Several options exclude each other, such as --stall with --reset, and switches
  // like --stall take no value.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"},
      {"--port", "http"},
      {"--stock", "lots"},
      {"--stock", "01"},
      {"--stock", "1."},
      {"--stock", "+1"},
      {"--stock", "-"},
      {"--stock", R"("a\"b")"},
      {"--stock", R"("3)"},
      {"--stock", "1@2,2@1"},
      {"--stock", "1@x"},
      {"--stock", "1,"},
      {"--stock", ""},
      {"--stock", "0@0,1@5", "--cycle", "5"},
      {"--cycle", "0"},
      {"--latency", "-1"},
      {"--status", "99"},
      {"--stall", "--reset"},
      {"--stall", "--status", "500"},
      {"--reset", "--body", "x"},
      {"--tag-replies", "--body", "x"},
      {"--tag-replies", "--stall"},
      {"--tag-replies=1"},
      {"--body", "a", "--body-file", "/dev/null"},
      {"--body-file", "/nonexistent/body"},
      {"--max-connections", "0"},
      {"--latency"},
      {"--stall=yes"},
      {"--bogus"},
  };
  for (const auto& args : cases) {
    std::string name;
    for (const std::string& arg : args) {
      name += arg + " ";
    }
    SCOPED_TRACE(name);
    ExchangeUnderTest exchange;
    // Run is used instead of Start because the program should exit by itself. Nothing may appear
    // on standard output; the message goes to standard error under the program's name.
    const Finished finished = exchange.Run(args);
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.out, "");
    EXPECT_NE(finished.err.find("kelvaro-demo-exchange: "), std::string::npos) << finished.err;
  }
}

TEST(DemoExchangeTest, HelpDescribesTheOptions) {
  ExchangeUnderTest exchange;
  const Finished finished = exchange.Run({"--help"});
  // Asking for help is not an error, so the status is 0 and the text goes to standard output,
  // unlike the messages for bad options.
  EXPECT_EQ(finished.status, 0);
  for (const char* option : {"--port", "--stock", "--latency", "--status", "--body", "--body-file",
                             "--stall", "--reset", "--max-connections", "--tag-replies"}) {
    EXPECT_NE(finished.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
