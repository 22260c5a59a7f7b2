// One exchange: the reply's header lines and body as the callbacks collect them, the checks on
// its framing, the caps on headers and body, the time limits, and failures of the transfer.
#include "platform/http/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_test_fixture.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform {
namespace {

using namespace http_test;
using http::Exchange;
using http::Limits;
using http::Milliseconds;
using namespace std::string_literals;

// Hands a reply's head to the header callback line by line, as libcurl does; false when the
// callback stopped the transfer.
bool FeedHead(Exchange& x, std::string_view head) {
  // Each pass cuts one line off the front, its line feed included, so a head of three lines makes
  // three callback calls. An empty head makes no call and counts as accepted.
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    // A last piece without a line feed is handed over whole, so it is neither lost nor looped on
    // forever. The copy into a string gives the callback a writable buffer, which a string_view
    // does not offer.
    std::string line(head.substr(0, end == std::string_view::npos ? head.size() : end + 1));
    head.remove_prefix(line.size());
    // A write-style libcurl callback reports success by returning the number of bytes it was
    // given. Any other number aborts the transfer, so the lines after it are not fed here either,
    // just as libcurl would not deliver them.
    if (http::OnHeader(line.data(), 1, line.size(), &x) != line.size()) {
      return false;
    }
  }
  return true;
}

// Each head goes through the header callback without a network. A refusal has to show twice: the
// callback stops the transfer, and badFraming records why, which sets it apart from a stop caused
// by the header cap.
TEST(ReplyFramingTest, OnlyPlainFramingHolds) {
  struct Case {
    const char* name;
    std::string head;  // status line and header lines, each ended by CR LF, and the blank line
    // True when the callback takes the head to its end and leaves badFraming unset.
    bool holds;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A repeated length is accepted only if its values agree: "3, 3" holds and "3, 2" does not, on
  // one line or two. Empty list elements are skipped, but a list of nothing else is refused. The
  // digit cases mark the edge: 999999999999999999 holds, while 1000000000000000000 is refused
  // although it would still fit a signed 64-bit integer.
  const Case cases[] = {
      {.name = "no framing header", .head = ok + "X-A: 1\r\n\r\n", .holds = true},
      {.name = "one length", .head = ok + "Content-Length: 3\r\n\r\n", .holds = true},
      {.name = "one length, no blank", .head = ok + "Content-Length:3\r\n\r\n", .holds = true},
      {.name = "the same length twice",
       .head = ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n",
       .holds = true},
      {.name = "the same length twice in one line",
       .head = ok + "Content-Length: 3, 3\r\n\r\n",
       .holds = true},
      {.name = "empty elements between the same length",
       .head = ok + "Content-Length: ,3,, 3 ,\r\n\r\n",
       .holds = true},
      {.name = "chunked among empty elements",
       .head = ok + "Transfer-Encoding: , chunked ,\r\n\r\n",
       .holds = true},
      {.name = "eighteen digits",
       .head = ok + "Content-Length: 999999999999999999\r\n\r\n",
       .holds = true},
      {.name = "chunked", .head = ok + "Transfer-Encoding: chunked\r\n\r\n", .holds = true},
      {.name = "Chunked, name in other case",
       .head = ok + "transfer-encoding: Chunked\r\n\r\n",
       .holds = true},
      {.name = "a folded line after another header",
       .head = ok + "X-A: 1\r\n 2\r\nContent-Length: 1\r\n\r\n",
       .holds = true},
      {.name = "a blank before the colon of another header",
       .head = ok + "X-A : 1\r\n\r\n",
       .holds = true},
      {.name = "each reply has its own length",
       .head = "HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n",
       .holds = true},
      {.name = "an interim reply first",
       .head = "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Transfer-Encoding: chunked\r\n\r\n",
       .holds = true},
      {.name = "two lengths",
       .head = ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n",
       .holds = false},
      {.name = "two lengths in one line",
       .head = ok + "Content-Length: 3, 2\r\n\r\n",
       .holds = false},
      {.name = "an empty length", .head = ok + "Content-Length: \r\n\r\n", .holds = false},
      {.name = "only empty elements for a length",
       .head = ok + "Content-Length: , ,\r\n\r\n",
       .holds = false},
      {.name = "only empty elements for a coding",
       .head = ok + "Transfer-Encoding: ,\r\n\r\n",
       .holds = false},
      {.name = "a length not a number", .head = ok + "Content-Length: 3x\r\n\r\n", .holds = false},
      {.name = "a negative length", .head = ok + "Content-Length: -1\r\n\r\n", .holds = false},
      {.name = "nineteen digits",
       .head = ok + "Content-Length: 1000000000000000000\r\n\r\n",
       .holds = false},
      {.name = "a length continued on a folded line",
       .head = ok + "Content-Length: 3\r\n 4\r\n\r\n",
       .holds = false},
      {.name = "a blank before the colon of Content-Length",
       .head = ok + "Content-Length : 3\r\n\r\n",
       .holds = false},
      {.name = "gzip", .head = ok + "Transfer-Encoding: gzip\r\n\r\n", .holds = false},
      {.name = "gzip, chunked",
       .head = ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       .holds = false},
      {.name = "identity", .head = ok + "Transfer-Encoding: identity\r\n\r\n", .holds = false},
      {.name = "chunked twice in one line",
       .head = ok + "Transfer-Encoding: chunked, chunked\r\n\r\n",
       .holds = false},
      {.name = "chunked on two lines",
       .head = ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       .holds = false},
      {.name = "an empty coding", .head = ok + "Transfer-Encoding: \r\n\r\n", .holds = false},
      {.name = "chunked in HTTP/1.0",
       .head = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       .holds = false},
      {.name = "length, then chunked",
       .head = ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       .holds = false},
      {.name = "chunked, then length",
       .head = ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       .holds = false},
      {.name = "a coding continued on a folded line",
       .head = ok + "Transfer-Encoding: chunked\r\n\tgzip\r\n\r\n",
       .holds = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh exchange for each case, because badFraming and the framing seen so far live in the
    // object and would carry over into the next head.
    Exchange x;
    EXPECT_EQ(FeedHead(x, c.head), c.holds);
    EXPECT_EQ(x.badFraming, !c.holds);
  }
}

TEST(ReplyHeadersTest, OnlyTheLastReplysHeaderLinesAreKeptWithoutZeroBytes) {
  Exchange x;
  // Set before the head is fed, because the callback decides at the end of the head whether a 302
  // with a Location is the reply itself or only a step on the way.
  x.followRedirects = true;
  ASSERT_TRUE(FeedHead(x, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(x.replyStatus, 302);
  // The status line and the blank line are not part of the kept headers. The status goes into
  // replyStatus instead.
  EXPECT_EQ(x.headers, "Location: /next\r\nContent-Length: 0\r\n");
  EXPECT_EQ(x.phase, Exchange::Phase::Connecting);  // a followed redirect: the next request follows
  // The redirect's body may still be arriving although the phase is already Connecting. This flag
  // tells the two situations apart, and ReplyOverdue depends on it.
  EXPECT_TRUE(x.draining);

  // Planted by hand so that the next status line has something to clear. Without it the check for
  // an empty body below would pass even if the callback never reset the body.
  x.body = "left over";
  // The s suffix matters: it makes a std::string that knows its length. A plain literal would be
  // measured up to the zero byte, and the head would end after "X-A: a".
  ASSERT_TRUE(FeedHead(x, "HTTP/1.1 201 Created\r\nX-A: a\0b\r\n\r\n"s));
  EXPECT_EQ(x.replyStatus, 201);
  EXPECT_EQ(x.headers, "X-A: ab\r\n");
  EXPECT_EQ(x.body, "");
  // The blank line has closed the head. Lines that reach the header callback from here on, without
  // a new status line, are trailers.
  EXPECT_FALSE(x.inHeaders);

  // Trailers after a chunked body are not header lines of the reply.
  ASSERT_TRUE(FeedHead(x, "X-Trailer: t\r\n\r\n"));
  // The callback accepted the trailer without stopping the transfer, yet kept nothing of it.
  EXPECT_EQ(x.headers, "X-A: ab\r\n");
}

TEST(ReplyHeadersTest, EveryZeroByteOfAHeaderLineIsDropped) {
  struct Case {
    std::string line, kept;
  };
  // The zero bytes stand before the name, inside it, inside the value and right before the CR LF,
  // singly and in runs. This catches an implementation that drops only the first one or treats the
  // line as a C string and cuts it short.
  const std::vector<Case> cases = {
      {"\0X-A: a\r\n"s, "X-A: a\r\n"},
      {"X-A: a\0\r\n"s, "X-A: a\r\n"},
      {"X\0-\0\0A: \0a\0b\0\r\n"s, "X-A: ab\r\n"},
      {"X-A:\0\0\0\r\n"s, "X-A:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    Exchange x;
    // The literals join onto a std::string, so the zero bytes inside c.line survive the
    // concatenation. The final CR LF is the blank line that ends the head.
    ASSERT_TRUE(FeedHead(x, "HTTP/1.1 200 OK\r\n" + c.line + "\r\n"));
    EXPECT_EQ(x.headers, c.kept);
  }
}

TEST(ReplyHeadersTest, HeadersOverTheCapStopTheTransfer) {
  Exchange x;
  // One line is 10 + 1000 + 2 = 1012 bytes.
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  ASSERT_TRUE(FeedHead(x, "HTTP/1.1 200 OK\r\n"));
  bool stopped = false;
  // The bound lets at least one whole line go past the cap, so a callback that enforces it must
  // have stopped by then. It also ends the loop if the callback never stops, so that a broken cap
  // shows as a failed check and not as an endless test.
  for (std::size_t sent = 0; sent <= kMaxReplyHeaderBytes + line.size() && !stopped;
       sent += line.size()) {
    stopped = !FeedHead(x, line);
  }
  EXPECT_TRUE(stopped);
  // The reason is recorded apart from the stop itself, because libcurl only sees that a callback
  // refused its data.
  EXPECT_EQ(x.overflow, Exchange::Overflow::Headers);
  // The line that would cross the cap is not stored, so the kept headers never exceed it, even by
  // part of a line.
  EXPECT_LE(x.headers.size(), kMaxReplyHeaderBytes);
}

TEST(ReplyBodyTest, ABodyOverMaxBodyStopsTheTransfer) {
  Exchange x;
  // With a cap of 8, pieces of 5 and 3 bytes fill the body exactly, and a single further byte is
  // one too many.
  x.maxBody = 8;
  std::string piece = "12345";
  EXPECT_EQ(http::OnBody(piece.data(), 1, piece.size(), &x), 5u);
  piece = "678";
  EXPECT_EQ(http::OnBody(piece.data(), 1, piece.size(), &x), 3u);  // exactly at the cap
  EXPECT_EQ(x.body, "12345678");
  EXPECT_EQ(x.overflow, Exchange::Overflow::None);
  piece = "9";
  // Returning 0 for a piece of one byte is a short count, on which libcurl aborts the transfer.
  // The bytes already collected stay as they were.
  EXPECT_EQ(http::OnBody(piece.data(), 1, piece.size(), &x), 0u);
  EXPECT_EQ(x.overflow, Exchange::Overflow::Body);
  EXPECT_EQ(x.body, "12345678");
}

TEST(ExchangeLimitsTest, IdleLimitOfEachPhase) {
  struct Case {
    const char* name;
    Limits limits;
    Exchange::Phase phase;
    // An empty optional means that the phase may wait without end, which is different from a limit
    // of zero milliseconds.
    std::optional<Milliseconds> limit;
  };
  using Phase = Exchange::Phase;
  const Limits defaults;
  // While connecting, the limit is the sum of resolve, connect and receive: 1 + 2 + 4 = 7, with
  // send left out. The sum has no meaning once a part of it is unlimited, so a receive limit of 0,
  // or resolve and connect both 0, gives no limit. Sending and receiving each use their own value,
  // where 0 again stands for no limit.
  const Case cases[] = {
      {.name = "connecting, defaults",
       .limits = defaults,
       .phase = Phase::Connecting,
       .limit = Milliseconds(90000)},
      {.name = "connecting, all set",
       .limits = {.resolve = 1, .connect = 2, .send = 3, .receive = 4},
       .phase = Phase::Connecting,
       .limit = Milliseconds(7)},
      {.name = "connecting, no connect limits",
       .limits = {.resolve = 0, .connect = 0, .send = 3, .receive = 4},
       .phase = Phase::Connecting,
       .limit = std::nullopt},
      {.name = "connecting, no receive limit",
       .limits = {.resolve = 1, .connect = 2, .send = 3, .receive = 0},
       .phase = Phase::Connecting,
       .limit = std::nullopt},
      {.name = "sending, defaults",
       .limits = defaults,
       .phase = Phase::Sending,
       .limit = Milliseconds(30000)},
      {.name = "sending, no limit",
       .limits = {.resolve = 1, .connect = 2, .send = 0, .receive = 4},
       .phase = Phase::Sending,
       .limit = std::nullopt},
      {.name = "receiving",
       .limits = {.resolve = 1, .connect = 2, .send = 3, .receive = 4},
       .phase = Phase::Receiving,
       .limit = Milliseconds(4)},
      {.name = "receiving, no limit",
       .limits = {.resolve = 1, .connect = 2, .send = 3, .receive = 0},
       .phase = Phase::Receiving,
       .limit = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x;
    x.limits = c.limits;
    x.phase = c.phase;
    // Compares optionals, so an expected nullopt matches only an empty result and not a duration
    // of zero.
    EXPECT_EQ(x.IdleLimit(), c.limit);
  }
}

// IdleLimit covers a single gap, while ReplyOverdue measures from receivingSince and so catches a
// reply that keeps trickling. It applies while receiving and while draining a redirect. In the
// other situations tested here, even a wait of 100000 ms is not overdue.
TEST(ExchangeLimitsTest, ReplyOverdueBoundsTheWholeReply) {
  struct Case {
    const char* name;
    Exchange::Phase phase;
    bool draining;
    Limits limits;
    Milliseconds waited;
    bool overdue;
  };
  using Phase = Exchange::Phase;
  // These values give a bound of 100 ms for receiving, tested with 90 and 110, and of 10 + 20 +
  // 100 = 130 ms for draining a redirect, tested with 120 and 140.
  const Limits limits{.resolve = 10, .connect = 20, .send = 30, .receive = 100};
  const Case cases[] = {
      {.name = "receiving, within",
       .phase = Phase::Receiving,
       .draining = false,
       .limits = limits,
       .waited = Milliseconds(90),
       .overdue = false},
      {.name = "receiving, past",
       .phase = Phase::Receiving,
       .draining = false,
       .limits = limits,
       .waited = Milliseconds(110),
       .overdue = true},
      {.name = "receiving, no limit",
       .phase = Phase::Receiving,
       .draining = false,
       .limits = {.resolve = 10, .connect = 20, .send = 30, .receive = 0},
       .waited = Milliseconds(100000),
       .overdue = false},
      {.name = "sending is bounded by gaps only",
       .phase = Phase::Sending,
       .draining = false,
       .limits = limits,
       .waited = Milliseconds(100000),
       .overdue = false},
      {.name = "connecting anew",
       .phase = Phase::Connecting,
       .draining = false,
       .limits = limits,
       .waited = Milliseconds(100000),
       .overdue = false},
      {.name = "draining a redirect, within",
       .phase = Phase::Connecting,
       .draining = true,
       .limits = limits,
       .waited = Milliseconds(120),
       .overdue = false},
      {.name = "draining a redirect, past",
       .phase = Phase::Connecting,
       .draining = true,
       .limits = limits,
       .waited = Milliseconds(140),
       .overdue = true},
      {.name = "draining a redirect, no connect limits",
       .phase = Phase::Connecting,
       .draining = true,
       .limits = {.resolve = 0, .connect = 0, .send = 30, .receive = 100},
       .waited = Milliseconds(100000),
       .overdue = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x;
    x.limits = c.limits;
    x.phase = c.phase;
    x.draining = c.draining;
    // The time is read once and used both to place receivingSince and as the argument, so the wait
    // is exactly c.waited. A second reading would add the time the test itself takes, and the
    // cases close to the limit could tip over.
    const http::Clock::time_point now = http::Clock::now();
    x.receivingSince = now - c.waited;
    EXPECT_EQ(x.ReplyOverdue(now), c.overdue);
  }
}

// A transfer that libcurl refuses to take on fails at once as a failed exchange, and its channel
// is not left among those a cancel wakes. Refused here because the channel's easy handle still
// belongs to another multi handle; without the check the loop would wait out the limits (and
// without limits, forever) for a transfer that never runs.
TEST(ExchangeTransferTest, ATransferLibcurlRefusesFailsAtOnce) {
  // Has to come before the channel is made, since the channel creates libcurl handles and global
  // initialisation must precede them.
  http::Shared();  // libcurl's global initialisation
  http::Channel channel;
  ASSERT_TRUE(channel.ok());
  CURLM* other = curl_multi_init();
  ASSERT_NE(other, nullptr);
  // An easy handle can be in only one multi handle at a time. Once it is in this one, adding it to
  // the channel's own multi handle is refused by libcurl, which is the failure wanted here.
  ASSERT_EQ(curl_multi_add_handle(other, channel.easy), CURLM_OK);

  Exchange x;
  x.channel = &channel;
  x.limits = {.resolve = 0, .connect = 100, .send = 100, .receive = 100};
  // The refusal comes back as an ordinary connection error, so callers need no separate path for
  // it.
  EXPECT_EQ(http::RunTransfer(channel, x), kHttpErrorConnection);
  // No request went out, so the count must not suggest that the server may have seen one.
  EXPECT_EQ(x.requestsSent, 0);
  {
    // The list is shared with whatever cancels transfers, so it is read under its mutex. The inner
    // block releases the lock before the handles are cleaned up.
    http::InFlight& flights = http::Flights();
    std::lock_guard lock(flights.mutex);
    EXPECT_EQ(std::count(flights.multis.begin(), flights.multis.end(), channel.multi), 0);
  }

  // The easy handle is detached before its foreign multi handle is destroyed, and before the
  // channel, which goes out of scope later, gives up its own handles.
  curl_multi_remove_handle(other, channel.easy);
  curl_multi_cleanup(other);
}

// Through the request object, against a loopback server.
class ExchangeTest : public HttpRequestTest {};

TEST_F(ExchangeTest, FailedExchangesFailSendAndLeaveNoReply) {
  // Started only to obtain a URL with a real local port. After Stop nothing listens there, so
  // connecting to it is refused at once and no time limit has to run out.
  TestHttpServer closed;
  ASSERT_TRUE(closed.Start());
  const std::string refusedUrl = closed.url("/");
  closed.Stop();

  struct Case {
    const char* name;
    Reply reply;
  };
  // The failures strike at different points: before any reply, in the middle of a body, and in the
  // status line. In the "short body" case 10 bytes are declared and 2 arrive before the connection
  // closes, so the two bytes must not pass for a whole reply.
  const Case cases[] = {
      {.name = "reset", .reply = Reply::Reset()},
      {.name = "reset mid-reply",
       .reply = Reply::Reset("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")},
      {.name = "closed without reply", .reply = Reply::Close()},
      {.name = "short body",
       .reply = Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")},
      {.name = "garbage", .reply = Reply::Raw("this is not http\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetHandler([&](const RecordedRequest&) { return c.reply; });
    Request request;
    // Only a safety net: these exchanges should fail because of what the server does, well before
    // five seconds are over.
    request.Timeouts(5000);
    // Checks only for some failure, since resets, early closes and garbage need not map to the
    // same error code.
    EXPECT_TRUE(Failed(request.Get(server.url("/"))));
    EXPECT_EQ(request.Status(), -1);
    EXPECT_EQ(request.Body(), "<failed>");
  }
  Request request;
  EXPECT_EQ(request.Get(refusedUrl), kHttpErrorCannotConnect);
  EXPECT_EQ(request.Status(), -1);
  // A failed Send also clears the reply of an earlier one.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok("first"); });
  // A good reply has to be there first, so that the failing request after it has something to
  // clear on the same object.
  ASSERT_EQ(request.Get(server.url("/")), S_OK);
  EXPECT_EQ(request.Body(), "first");
  EXPECT_TRUE(Failed(request.Get(refusedUrl)));
  EXPECT_EQ(request.Body(), "<failed>");
}

TEST_F(ExchangeTest, FollowsRedirectsAndReportsTheFinalReply) {
  // Two hops with different status codes: /start leads to /middle, and /middle to /end, which is
  // answered by the fallback at the bottom.
  server.SetHandler([](const RecordedRequest& r) {
    if (r.Path() == "/start") {
      return Reply::Redirect(302, "/middle").Header("Set-Cookie", "a=1");
    }
    if (r.Path() == "/middle") {
      return Reply::Redirect(301, "/end");
    }
    return Reply::Ok("final").Header("X-Final", "yes");
  });
  Request request;
  ASSERT_EQ(request.Get(server.url("/start")), S_OK);
  EXPECT_EQ(request.Status(), 200);
  EXPECT_EQ(request.Body(), "final");
  // Compared as a whole, so a line left over from a redirect, such as its Set-Cookie or Location,
  // would make it fail.
  EXPECT_EQ(request.Headers(), "Content-Type: text/plain\r\nX-Final: yes\r\nContent-Length: 5\r\n");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].target, "/end");

  // Not followed: the redirect itself is the reply.
  server.ClearRequests();
  // The same object is used again, with redirects turned off before the next Get opens its
  // request.
  ASSERT_EQ(request.Redirects(false), S_OK);
  ASSERT_EQ(request.Get(server.url("/start")), S_OK);
  EXPECT_EQ(request.Status(), 302);
  EXPECT_NE(request.Headers().find("Location: /middle\r\n"), std::string::npos);
  // The record was cleared before, so a count of one proves that /middle was not contacted.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ExchangeTest, StallingServerTimesOutWithinTheLimit) {
  server.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  Request request;
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  // Open and Send are called separately here so that the clock covers only Send, where the waiting
  // happens.
  ASSERT_EQ(request.Open("GET", server.url("/stall")), S_OK);
  const auto start = Clock::now();
  EXPECT_EQ(request.Send(), kHttpErrorTimeout);
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that the exchange really waited and did not fail for another reason.
  // Both bounds are wide around the limit of 1000 ms, to allow for coarse timers and a busy
  // machine.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(request.Status(), -1);
}

TEST_F(ExchangeTest, ReceiveLimitBoundsTheGapsAndTheWholeReply) {
  // Two bytes every 100 ms (about 4 s for the whole answer) arrive within a limit of 10 s.
  server.SetHandler([](const RecordedRequest&) { return Reply::Trickle("0123456789", 100ms, 2); });
  Request request;
  ASSERT_EQ(request.Timeouts(10000), S_OK);
  ASSERT_EQ(request.Get(server.url("/slow")), S_OK);
  EXPECT_EQ(request.Body(), "0123456789");

  // A gap longer than the limit fails the exchange.
  server.SetHandler([](const RecordedRequest&) { return Reply::Trickle("0123456789", 2s, 30); });
  // The limit is 500 ms and the pauses last 2 s, so the first pause already breaks it.
  ASSERT_EQ(request.Timeouts(500), S_OK);
  auto start = Clock::now();
  EXPECT_EQ(request.Get(server.url("/slower")), kHttpErrorTimeout);
  EXPECT_LT(Clock::now() - start, 10s);

  // So does a reply that never pauses as long as the limit but is not whole within it: the
  // header lines, or the body, a few bytes at a time for what would be minutes.
  struct Case {
    const char* name;
    Reply reply;
  };
  // The 2000 lines added below come to about 32,900 bytes. At 2 bytes every 100 ms they take some
  // 27 minutes, while no single gap comes near the limit of one second.
  Reply headerLines = Reply::Trickle("0123456789", 100ms, 2);
  for (int i = 0; i < 2000; ++i) {
    headerLines.Header("X-Pad-" + std::to_string(i), "pad");
  }
  // A redirect's body is drained before the next request goes: it is bounded in the same way
  // (with the connect limits on top, as the next connection follows it).
  const auto redirectBody = [](std::optional<std::string> location) {
    // The head goes out at once so that the slow part is the body alone. Its 4000 bytes at 20
    // bytes a second take 200 s.
    Reply reply = Reply::Trickle(std::string(4000, 'r'), 100ms, 2).HeadAtOnce();
    reply.status = 302;
    // Without a Location there is nothing to follow, so the 302 is itself the final reply and its
    // body falls under the plain receive bound.
    if (location) {
      reply.Header("Location", *location);
    }
    return reply;
  };
  const Case cases[] = {
      {.name = "header lines", .reply = headerLines},
      {.name = "body", .reply = Reply::Trickle(std::string(4000, 'b'), 100ms, 2).HeadAtOnce()},
      {.name = "body of a redirect", .reply = redirectBody(server.url("/ok"))},
      {.name = "body of a redirect without a location", .reply = redirectBody(std::nullopt)},
  };
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect's target answers at once. If the slow body were not bounded but skipped, the
    // request would succeed and the timeout check below would notice.
    server.SetHandler(
        [&](const RecordedRequest& r) { return r.Path() == "/ok" ? Reply::Ok() : c.reply; });
    start = Clock::now();
    const HResult hr = request.Get(server.url("/steady"));
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(hr, kHttpErrorTimeout);
    // The lower bound rules out a failure before the limit had run. The upper one leaves room for
    // the redirect case, whose bound includes the connect limits as well.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);
  }
}

TEST_F(ExchangeTest, SendLimitBoundsABodyTheServerDoesNotRead) {
  server.SetStallWithoutReading(true);
  Request request;
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  ASSERT_EQ(request.Open("POST", server.url("/upload")), S_OK);
  const auto start = Clock::now();
  // 48 MiB is far more than the socket buffers on both ends normally hold. The first part is
  // swallowed by them, then sending stalls, and the send limit has to end it.
  EXPECT_EQ(request.Send(Bytes(std::string(48u << 20, 'u'))), kHttpErrorTimeout);
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(ExchangeTest, ReplyBodyOverTheCapFailsTheExchange) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // The cap has to hold whether the length is unknown, declared as one byte too many, or hidden by
  // chunked framing, where no total is announced in advance.
  const Case cases[] = {
      {.name = "endless, no length", .reply = Reply::Endless()},
      {.name = "declared over the cap", .reply = Reply::Endless(kMaxReplyBodyBytes + 1)},
      {.name = "endless chunked", .reply = Reply::Endless().Header("Transfer-Encoding", "chunked")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetHandler([&](const RecordedRequest&) { return c.reply; });
    Request request;
    const auto start = Clock::now();
    EXPECT_EQ(request.Get(server.url("/flood")), kHttpErrorBodyTooLarge);
    // Two of these replies have no end, so finishing at all shows that the transfer is cut off at
    // the cap and not read to its close.
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_EQ(request.Body(), "<failed>");
  }
  // Exactly at the cap is still a reply.
  server.SetHandler([](const RecordedRequest&) { return Reply::Endless(kMaxReplyBodyBytes); });
  Request request;
  ASSERT_EQ(request.Get(server.url("/full")), S_OK);
  // Together with the case declared one byte larger, this pins the comparison: a body equal to the
  // cap passes, and one byte more fails.
  EXPECT_EQ(request.Body().size(), kMaxReplyBodyBytes);
}

TEST_F(ExchangeTest, ReplyHeadersOverTheCapFailTheExchange) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // Filler lines of 102 bytes are added until the head is past the cap. The status line's 17 bytes
  // are not among the kept headers, but the Content-Length line added afterwards brings 19, so the
  // kept lines alone still exceed the cap.
  while (head.size() <= kMaxReplyHeaderBytes) {
    head += "X-Filler: " + std::string(90, 'f') + "\r\n";
  }
  head += "Content-Length: 0\r\n\r\n";
  server.SetHandler([&](const RecordedRequest&) { return Reply::Raw(head); });
  Request request;
  EXPECT_TRUE(Failed(request.Get(server.url("/headers"))));
  EXPECT_EQ(request.Headers(), "<failed>");
}

// The request offers no transfer coding and a reply's framing must be unambiguous: anything
// else fails the exchange, before a byte of the body is decoded or kept.
TEST_F(ExchangeTest, ReplyFramingThatIsNotPlainFailsTheExchange) {
  // About 60 MiB of JSON that gzip makes some 60 kB of.
  std::string inflated = R"({"invent":5,"pad":")";
  inflated.append(60u << 20, 'a');
  inflated += "\"}";
  const std::string bomb = Gzip(inflated);
  // Makes sure there is compressed data at all. An empty string would also pass the size check
  // below, and the gzip cases would then test nothing.
  ASSERT_FALSE(bomb.empty());
  // Confirms the ratio the test relies on: under 100 KiB on the wire against 60 MiB inflated. The
  // compressed form alone therefore gives no reason to stop, and the framing check has to.
  ASSERT_LT(bomb.size(), 100u * 1024);
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string reply;  // sent as it stands, then the connection is closed
  };
  const Case cases[] = {
      {.name = "gzip, chunked: a compression bomb",
       .reply = ok + "Transfer-Encoding: gzip, chunked\r\n\r\n" + ChunkedBody(bomb)},
      {.name = "gzip alone, until the connection closes",
       .reply = ok + "Transfer-Encoding: gzip\r\nConnection: close\r\n\r\n" + bomb},
      {.name = "gzip and chunked on two lines",
       .reply = ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                ChunkedBody(bomb)},
      {.name = "deflate, chunked",
       .reply = ok + "Transfer-Encoding: deflate, chunked\r\n\r\n" + ChunkedBody("x")},
      {.name = "identity",
       .reply = ok + "Transfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx"},
      {.name = "chunked twice",
       .reply = ok + "Transfer-Encoding: chunked, chunked\r\n\r\n" + ChunkedBody("x")},
      {.name = "an empty Transfer-Encoding",
       .reply = ok + "Transfer-Encoding: \r\n\r\n" + ChunkedBody("x")},
      {.name = "chunked in an HTTP/1.0 reply",
       .reply = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("x")},
      {.name = "two Content-Length values",
       .reply = ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
      {.name = "two values in one Content-Length", .reply = ok + "Content-Length: 3, 2\r\n\r\nabc"},
      {.name = "Content-Length, then chunked",
       .reply =
           ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkedBody("abc")},
      {.name = "chunked, then Content-Length",
       .reply =
           ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + ChunkedBody("abc")},
      {.name = "a Content-Length that is not a number",
       .reply = ok + "Content-Length: 3x\r\n\r\nabc"},
      {.name = "a Content-Length continued on a folded line",
       .reply = ok + "Content-Length: 3\r\n 4\r\n\r\nabcd"},
      {.name = "a blank before the colon of Transfer-Encoding",
       .reply = ok + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc"},
      {.name = "a redirect with conflicting lengths",
       .reply = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 1\r\nContent-Length: "
                "2\r\n\r\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // /next gives a good reply on purpose. If the redirect with conflicting lengths were followed,
    // the request would succeed with "next" and the check for an error would fail.
    server.SetHandler([&](const RecordedRequest& r) {
      return r.target == "/next" ? Reply::Ok("next") : Reply::Raw(c.reply);
    });
    Request request;
    const auto start = Clock::now();
    // One specific code is expected, not just any failure, so that a timeout or a body over the
    // cap cannot pass for a framing refusal.
    EXPECT_EQ(request.Get(server.url("/framing")), kHttpErrorInvalidServerResponse);
    EXPECT_LT(Clock::now() - start, 10s);
    // Cut to 40 characters so that, should a body be kept after all, the failure message does not
    // print up to 60 MiB of it.
    EXPECT_EQ(request.Body().substr(0, 40), "<failed>");
  }

  // What stays a reply: one length said twice, chunked in any case, and a content coding, which
  // is handed on as it came.
  struct Good {
    const char* name;
    std::string reply;
    std::string body;
  };
  // In the Content-Encoding case the expected body is the compressed data itself. Only transfer
  // codings concern the framing, so the gzip bytes must arrive unchanged and not inflated.
  const Good goods[] = {
      {.name = "the same Content-Length twice",
       .reply = ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       .body = "abc"},
      {.name = "Chunked",
       .reply = ok + "Transfer-Encoding: Chunked\r\n\r\n" + ChunkedBody("abc", 2),
       .body = "abc"},
      {.name = "Content-Encoding: gzip",
       .reply = ok + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                "\r\n\r\n" + bomb,
       .body = bomb},
  };
  for (const Good& g : goods) {
    SCOPED_TRACE(g.name);
    server.SetHandler([&](const RecordedRequest&) { return Reply::Raw(g.reply); });
    Request request;
    ASSERT_EQ(request.Get(server.url("/framing")), S_OK);
    const std::string body = request.Body();
    EXPECT_EQ(body.size(), g.body.size());
    // The bodies are compared inside EXPECT_TRUE, which prints only the outcome. EXPECT_EQ would
    // dump the binary gzip data on a mismatch, and the size check above already gives a readable
    // hint.
    EXPECT_TRUE(body == g.body);
  }
}

}  // namespace
}  // namespace kelvaro::platform
