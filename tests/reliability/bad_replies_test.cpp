// Whatever the exchange sends, a check logs its line, rings only for stock above zero, ends within
// its time-outs and leaves the next check working. Every row goes through the whole stack: a
// loopback server, the real request object, the shared document on the real script control, the
// log sink and the wave output's observer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/check_harness.h"
#include "common/served_checks_test.h"
#include "common/test_http_server.h"
#include "platform/codepage/codepage.h"

namespace kelvaro {
namespace {

using test::kInventoryPath;
using test::RecordedRequest;
using test::Reply;
using test::StockOf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BadReply {
  const char* name;
  std::function<Reply()> reply;  // the answer to the first inventory request
  std::string stock;             // the stock text its line must carry
  int alarms = 0;
  // Answers to every other path (the hops of a redirect loop).
  std::function<Reply()> elsewhere = [] { return Reply::WithStatus(404); };
  // A bound that only proves "does not hang".
  std::chrono::seconds bound = 30s;
};

// Test names say which row; the default printer would dump the row's bytes.
void PrintTo(const BadReply& row, std::ostream* out) {
  *out << row.name;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A JSON body that would ring, padded to `bytes` bytes.
std::string RingingBodyOf(std::size_t bytes) {
  std::string body = R"({"invent":5,"pad":")";
  body.append(bytes - body.size() - 2, 'a');
  return body + "\"}";
}

Reply Json(std::string body) {
  return Reply::Ok(std::move(body), "application/json;charset=UTF-8");
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kCheckCap = kInventoryReplyCap;

// About 60 MiB of JSON that would ring, gzipped to some 60 kB; made once.
const std::string& GzipBomb() {
  static const std::string bomb = test::Gzip(RingingBodyOf(60 * kMiB));
  return bomb;
}

const BadReply kRows[] = {
    {.name = "NotJson", .reply = [] { return Reply::Ok("stock: 5", "text/plain"); }, .stock = ""},
    {.name = "HtmlErrorPage",
     .reply =
         [] {
           return Reply::WithStatus(502,
                                    "<html><head><title>502 Bad Gateway</title></head>"
                                    "<body><h1>Bad Gateway</h1>{\"invent\":5}</body></html>")
               .Header("Content-Type", "text/html");
         },
     .stock = ""},
    {.name = "Empty", .reply = [] { return Json(""); }, .stock = ""},
    {.name = "NoContent", .reply = [] { return Reply::WithStatus(204); }, .stock = ""},
    {.name = "OnlySpaces", .reply = [] { return Json("   \r\n\t "); }, .stock = ""},
    // The reply text ends before the first zero byte.
    {.name = "ZeroByteAfterTheObject",
     .reply = [] { return Json(std::string(R"({"invent":0})") + '\0' + R"({"invent":5})"); },
     .stock = "0"},
    {.name = "ZeroByteFirst",
     .reply = [] { return Json(std::string(1, '\0') + R"({"invent":5})"); },
     .stock = ""},
    {.name = "ZeroByteInsideTheStock",
     .reply = [] { return Json(std::string(R"({"invent":5)") + '\0' + "}"); },
     .stock = ""},
    // Bytes that are not GBK become U+FFFD on the way into the engine.
    {.name = "InvalidGbkInAnotherMember",
     .reply = [] { return Json("{\"msg\":\"\x81\xff\x80 \xfe\",\"invent\":0}"); },
     .stock = "0"},
    {.name = "InvalidGbkAsTheStock",
     .reply = [] { return Json("{\"invent\":\"\xff\x81\"}"); },
     .stock = "null"},
    {.name = "GbkLeadByteBeforeTheQuote",
     .reply = [] { return Json("{\"invent\":\"\x81\"}"); },
     .stock = "null"},
    {.name = "GbkLeadByteAtTheEnd",
     .reply = [] { return Json("{\"invent\":0}\x81"); },
     .stock = ""},
    // UTF-8 outside the BMP, raw (read as GBK pairs) and escaped (one "?" in code page 936).
    {.name = "NonBmpUtf8",
     .reply = [] { return Json("{\"name\":\"\xF0\x9F\x98\x80\",\"invent\":0}"); },
     .stock = "0"},
    {.name = "NonBmpEscapedInTheStock",
     .reply = [] { return Json(R"({"invent":{"n":"\ud83d\ude00"}})"); },
     .stock = R"({"n":"?"})"},
    {.name = "LoneSurrogateInTheStock",
     .reply = [] { return Json(R"({"invent":{"n":"\ud83d"}})"); },
     .stock = R"({"n":"?"})"},
    {.name = "NestedArrays100000Deep",
     .reply = [] { return Json(R"({"invent":0,"deep":)" + Nested(100000) + "}"); },
     .stock = ""},
    {.name = "NestedObjects100000Deep",
     .reply = [] { return Json(Repeat(R"({"invent":)", 100000) + "5" + std::string(100000, '}')); },
     .stock = ""},
    {.name = "NestedStock100000Deep",
     .reply = [] { return Json(R"({"invent":)" + Nested(100000) + "}"); },
     .stock = ""},
    // Over the check's cap: the exchange fails, nothing is parsed. At the cap it is a reply.
    {.name = "BodyAtTheCheckCap",
     .reply = [] { return Json(RingingBodyOf(kCheckCap)); },
     .stock = "5",
     .alarms = 1},
    {.name = "BodyOverTheCheckCap",
     .reply = [] { return Json(RingingBodyOf(kCheckCap + 1)); },
     .stock = ""},
    {.name = "BodyOverTheCheckCapChunked",
     .reply =
         [] {
           return Json(test::ChunkedBody(RingingBodyOf(kCheckCap + 1)))
               .Header("Transfer-Encoding", "chunked");
         },
     .stock = ""},
    {.name = "Body100MiB", .reply = [] { return Json(RingingBodyOf(100 * kMiB)); }, .stock = ""},
    {.name = "Body100MiBWithoutLength",
     .reply =
         [] {
           return Reply::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                             RingingBodyOf(100 * kMiB));
         },
     .stock = ""},
    {.name = "BodyNeverEnds", .reply = [] { return Reply::Endless(); }, .stock = ""},
    {.name = "BodyNeverEndsChunked",
     .reply = [] { return Reply::Endless().Header("Transfer-Encoding", "chunked"); },
     .stock = ""},
    // No transfer coding is offered, so none but chunked is taken, and none is decoded.
    {.name = "TransferCodingGzip",
     .reply =
         [] {
           return Json(test::ChunkedBody(test::Gzip(R"({"invent":5})")))
               .Header("Transfer-Encoding", "gzip, chunked");
         },
     .stock = ""},
    {.name = "TransferCodingGzipBomb",
     .reply =
         [] {
           return Json(test::ChunkedBody(GzipBomb())).Header("Transfer-Encoding", "gzip, chunked");
         },
     .stock = ""},
    {.name = "TransferCodingGzipUntilClose",
     .reply =
         [] {
           return Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + GzipBomb());
         },
     .stock = ""},
    // A content coding is handed on undecoded: the engine gets the gzip bytes, not JSON.
    {.name = "ContentCodingGzipBomb",
     .reply = [] { return Json(GzipBomb()).Header("Content-Encoding", "gzip"); },
     .stock = ""},
    // Framing that contradicts itself.
    {.name = "TwoContentLengths",
     .reply =
         [] {
           return Json(R"({"invent":5})")
               .Header("Content-Length", "12")
               .Header("Content-Length", "2");
         },
     .stock = ""},
    {.name = "ContentLengthWithChunked",
     .reply =
         [] {
           return Json(test::ChunkedBody(R"({"invent":5})"))
               .Header("Transfer-Encoding", "chunked")
               .Header("Content-Length", "12");
         },
     .stock = ""},
    // Beyond the range of a double: Infinity, which JSON renders as null.
    {.name = "Number400Digits",
     .reply = [] { return Json(R"({"invent":)" + std::string(400, '9') + "}"); },
     .stock = "null"},
    {.name = "NegativeNumber400Digits",
     .reply = [] { return Json(R"({"invent":-)" + std::string(400, '9') + "}"); },
     .stock = "null"},
    {.name = "Fraction400Digits",
     .reply = [] { return Json(R"({"invent":0.)" + std::string(398, '0') + "1}"); },
     .stock = "0"},
    // The status is never looked at: a JSON body is logged, and rings, like any other.
    {.name = "ErrorStatusWithJson",
     .reply = [] { return Reply::WithStatus(503, R"({"invent":4})"); },
     .stock = "4",
     .alarms = 1},
    {.name = "NotFoundWithJson",
     .reply = [] { return Reply::WithStatus(404, R"({"invent":0})"); },
     .stock = "0"},
    {.name = "RedirectLoop",
     .reply = [] { return Reply::Redirect(302, "/loop"); },
     .stock = "",
     .alarms = 0,
     .elsewhere = [] { return Reply::Redirect(302, "/loop"); }},
    {.name = "RedirectNowhere",
     .reply = [] { return Reply::Redirect(307, "http://127.0.0.1:1/"); },
     .stock = ""},
    {.name = "Reset", .reply = [] { return Reply::Reset(); }, .stock = ""},
    {.name = "ResetInsideTheBody",
     .reply =
         [] { return Reply::Reset("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"invent\":5"); },
     .stock = ""},
    {.name = "CloseWithoutAnswer", .reply = [] { return Reply::Close(); }, .stock = ""},
    {.name = "CloseInsideTheBody",
     .reply =
         [] { return Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"invent\":5"); },
     .stock = ""},
    {.name = "NotHttp", .reply = [] { return Reply::Raw("{\"invent\":5}\r\n\r\n"); }, .stock = ""},
    // A server that accepts and never answers: the check's 15-second time-outs end it.
    {.name = "NeverAnswers",
     .reply = [] { return Reply::Stall(); },
     .stock = "",
     .alarms = 0,
     .elsewhere = nullptr,
     .bound = 60s},
    // One byte a second never leaves a gap as long as the time-out and would go on for minutes
    // or days: the reply as a whole must arrive within the receive time-out.
    {.name = "TricklesOneByteASecond",
     .reply = [] { return Reply::Trickle(R"({"invent":5})", 1s); },
     .stock = "",
     .alarms = 0,
     .elsewhere = nullptr,
     .bound = 60s},
    {.name = "TricklesTheBodyOneByteASecond",
     .reply = [] { return Reply::Trickle(RingingBodyOf(4096), 1s).HeadAtOnce(); },
     .stock = "",
     .alarms = 0,
     .elsewhere = nullptr,
     .bound = 60s},
    {.name = "TricklesHeaderLinesForever",
     .reply =
         [] {
           Reply reply = Reply::Trickle(R"({"invent":5})", 1s, 4);
           for (int i = 0; i < 5000; ++i) {
             reply.Header("X-Pad-" + std::to_string(i), "x");
           }
           return reply;
         },
     .stock = "",
     .alarms = 0,
     .elsewhere = nullptr,
     .bound = 60s},
};

using BadReplyTest = test::ServedChecksTest<BadReply>;

TEST_P(BadReplyTest, TheCheckLogsItsLineAndTheNextOnesStillWork) {
  const BadReply& row = GetParam();
  std::atomic<bool> firstInventoryRequest{true};
  server_.SetHandler([&](const RecordedRequest& request) {
    if (request.Path() != kInventoryPath) {
      return row.elsewhere();
    }
    if (firstInventoryRequest.exchange(false)) {
      return row.reply();
    }
    return Json(R"({"invent":5})");
  });

  // The bad check, on a worker of its own as the program runs it.
  const auto start = Clock::now();
  std::atomic<bool> ended{false};
  Clock::duration took{};
  std::thread bad([&] {
    RunInventoryCheck();
    took = Clock::now() - start;
    ended = true;
  });
  ASSERT_TRUE(server_.WaitForRequests(1, 20s));
  // While it is still under way (the slow rows), another check goes through untouched.
  checks_.RunCheck();
  const bool overlapped = !ended;
  bad.join();
  // And so does the check after it.
  checks_.RunCheck();

  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_LT(took, row.bound) << "the bad check took " << tookMs << " ms";
  RecordProperty("bad_check_ms", std::to_string(tookMs));
  std::printf("figures: row=%s bad_check_ms=%lld overlapped=%s\n", row.name,
              static_cast<long long>(tookMs), overlapped ? "yes" : "no");

  const std::vector<std::string> lines = checks_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> stocks;
  for (const std::string& line : lines) {
    stocks.push_back(StockOf(line));
  }
  // The good checks read 5 each; the bad one reads what its row says, in whichever order the
  // two overlapping checks finished.
  std::vector<std::string> expected = {row.stock, "5", "5"};
  std::sort(stocks.begin(), stocks.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stocks, expected);
  EXPECT_EQ(StockOf(lines.back()), "5");
  EXPECT_EQ(checks_.alarms(), row.alarms + 2);
}

INSTANTIATE_TEST_SUITE_P(Replies, BadReplyTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BadReply>& row) {
                           return std::string(row.param.name);
                         });

// Bytes that come in on a kept-alive connection after a reply answer no check. Every check logs
// the reply its own request got (the n-th request is answered with a stock of -n), a stock that
// no request was given never rings, and the checks after it work.
struct StrayBytes {
  const char* name;
  // The first check's answer, made of the body its request is owed, and what follows it.
  std::function<Reply(const std::string& own)> first;
  std::string firstStock = "-1";
};

void PrintTo(const StrayBytes& row, std::ostream* out) {
  *out << row.name;
}

const std::string kStrayReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
    R"({"invent":99})";

const StrayBytes kStrayRows[] = {
    {.name = "StrayReplyAMomentLater",
     .first = [](const std::string& own) { return Json(own).ThenSend(kStrayReply, 20ms); }},
    {.name = "StrayReplyRightBehind",
     .first = [](const std::string& own) { return Json(own).ThenSend(kStrayReply); }},
    {.name = "StrayReplyInTheSameWrite",
     .first =
         [](const std::string& own) {
           return Json(own + kStrayReply).Header("Content-Length", std::to_string(own.size()));
         }},
    {.name = "StrayReplyAfterAChunkedReply",
     .first =
         [](const std::string& own) {
           return Json(test::ChunkedBody(own))
               .Header("Transfer-Encoding", "chunked")
               .ThenSend(kStrayReply, 20ms);
         }},
    {.name = "RequestTimeoutThenClose",
     .first =
         [](const std::string& own) {
           return Json(own)
               .ThenSend(
                   "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                   "Content-Length: 0\r\n\r\n",
                   20ms)
               .CloseAfter();
         }},
    {.name = "LoneCrLf",
     .first = [](const std::string& own) { return Json(own).ThenSend("\r\n", 20ms); }},
    {.name = "BodyAfterNoContent",
     .first =
         [](const std::string&) {
           return Reply::WithStatus(204).ThenSend(R"({"invent":99})", 20ms);
         },
     .firstStock = ""},
};

using StrayBytesTest = test::ServedChecksTest<StrayBytes>;

TEST_P(StrayBytesTest, EveryLineIsTheReplyToItsOwnRequest) {
  const StrayBytes& row = GetParam();
  std::atomic<int> inventoryRequests{0};
  server_.SetHandler([&](const RecordedRequest& request) {
    if (request.Path() != kInventoryPath) {
      return Reply::WithStatus(404);
    }
    const int n = ++inventoryRequests;
    const std::string own = R"({"invent":-)" + std::to_string(n) + "}";
    return n == 1 ? row.first(own) : Json(own);
  });
  checks_.RunCheck();
  const Reply first = row.first("");
  if (!first.after.empty()) {
    ASSERT_TRUE(server_.WaitForAfterBytesSent(1));
  }
  checks_.RunCheck();
  checks_.RunCheck();

  std::vector<std::string> stocks;
  for (const std::string& line : checks_.Lines()) {
    stocks.push_back(StockOf(line));
  }
  EXPECT_EQ(stocks, (std::vector<std::string>{row.firstStock, "-2", "-3"}));
  EXPECT_EQ(checks_.alarms(), 0);
  EXPECT_EQ(server_.requestCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(KeptAlive, StrayBytesTest, ::testing::ValuesIn(kStrayRows),
                         [](const ::testing::TestParamInfo<StrayBytes>& row) {
                           return std::string(row.param.name);
                         });

// The expected texts above that depend on the code page conversion, checked against it.
TEST(BadReplyExpectations, ACharacterOutsideTheBmpIsOneQuestionMark) {
  EXPECT_EQ(platform::Utf16ToCp936(u"{\"n\":\"\U0001F600\"}"), R"({"n":"?"})");
}

}  // namespace
}  // namespace kelvaro
