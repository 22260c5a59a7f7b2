// The HTTP request object against a real loopback server, through the real libcurl.
#include "platform/http/http_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_http_server.h"
#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/locale_id.h"
#include "platform/automation/variant.h"
#include "platform/codepage/codepage.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::ChunkedBody;
using kelvaro::test::Gzip;
using kelvaro::test::HttpHeader;
using kelvaro::test::RecordedRequest;
using kelvaro::test::Reply;
using kelvaro::test::TestHttpServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::u16string U(std::string_view utf8) {
  return Utf8ToUtf16(utf8);
}

Variant Bytes(std::string_view bytes, bool isSigned = false) {
  return Variant(ByteArray{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0, isSigned});
}

// Drives one request object through its dispatch interface, as the automation layer does.
class Request {
 public:
  Request() : object_(CreateHttpRequest()) {}
  explicit Request(std::shared_ptr<Dispatch> object) : object_(std::move(object)) {}

  HResult Invoke(std::u16string_view name, std::uint32_t flags, std::vector<Variant> args,
                 Variant* result = nullptr) {
    DispId id = DISPID_UNKNOWN;
    if (HResult hr = object_->GetIdOfName(name, id); Failed(hr)) {
      return hr;
    }
    return object_->Invoke(id, flags, args, result, GetUserDefaultLCID());
  }
  HResult Call(std::u16string_view name, std::vector<Variant> args = {},
               Variant* result = nullptr) {
    return Invoke(name, DISPATCH_METHOD, std::move(args), result);
  }

  HResult Open(std::string_view method, const std::string& url) {
    return Call(u"Open", {U(method), U(url), false});
  }
  HResult Send(Variant body = {}) {
    return body.empty() ? Call(u"Send") : Call(u"Send", {std::move(body)});
  }
  HResult Header(std::string_view name, std::string_view value) {
    return Call(u"SetRequestHeader", {U(name), U(value)});
  }
  HResult Timeouts(int ms) { return Call(u"SetTimeouts", {ms, ms, ms, ms}); }
  HResult Redirects(bool follow) {
    return Invoke(u"Option", DISPATCH_PROPERTYPUT, {std::int32_t{6}, follow});
  }

  int Status() {
    Variant v;
    return Succeeded(Invoke(u"Status", DISPATCH_PROPERTYGET, {}, &v)) ? v.asInt32() : -1;
  }
  std::string Body() {
    Variant v;
    if (Failed(Invoke(u"ResponseBody", DISPATCH_PROPERTYGET, {}, &v)) || !v.asByteArray()) {
      return "<failed>";
    }
    const auto& data = v.asByteArray()->data;
    return std::string(data.begin(), data.end());
  }
  std::string Headers() {
    Variant v;
    return Succeeded(Call(u"GetAllResponseHeaders", {}, &v)) ? Utf16ToUtf8(v.asString())
                                                             : "<failed>";
  }

  // One GET, for tests that only care about the exchange itself.
  HResult Get(const std::string& url) {
    HResult hr = Open("GET", url);
    return Failed(hr) ? hr : Send();
  }

 private:
  std::shared_ptr<Dispatch> object_;
};

std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const HttpHeader& h : r.headers) {
    names.push_back(h.name);
  }
  return names;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHttpRequestClass();
    AllowHttpRequests();
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override { AllowHttpRequests(); }

  TestHttpServer server;
};

TEST_F(HttpRequestTest, IsCreatedByProgramIdentifierAndClassIdOnAnInitialisedThread) {
  RegisterHttpRequestClass();  // a second registration changes nothing
  std::shared_ptr<Dispatch> object;
  Clsid clsid;
  ASSERT_EQ(CLSIDFromProgID(u"winhttp.winhttprequest.5.1", clsid), S_OK);
  EXPECT_EQ(CoCreateInstance(clsid, CLSCTX_ALL, object), CO_E_NOTINITIALIZED);

  ASSERT_TRUE(Succeeded(CoInitialize(nullptr)));
  ASSERT_EQ(CoCreateInstance(clsid, CLSCTX_ALL, object), S_OK);
  ASSERT_NE(object, nullptr);
  Clsid fromText;
  ASSERT_EQ(CLSIDFromString(kHttpRequestClsid, fromText), S_OK);
  std::shared_ptr<Dispatch> second;
  EXPECT_EQ(CoCreateInstance(fromText, CLSCTX_ALL, second), S_OK);
  CoUninitialize();

  // Member names compare case-insensitively, as automation names do.
  Request request(object);
  ASSERT_EQ(request.Call(u"open", {U("GET"), U(server.url("/x")), false}), S_OK);
  ASSERT_EQ(request.Call(u"SEND"), S_OK);
  EXPECT_EQ(request.Status(), 200);
  DispId id;
  EXPECT_EQ(object->GetIdOfName(u"NoSuchMember", id), DISP_E_UNKNOWNNAME);
}

TEST_F(HttpRequestTest, ReturnsTheReplyBodyHeadersAndStatus) {
  server.SetHandler([](const RecordedRequest&) {
    return Reply::WithStatus(201, std::string("a\0b\xff", 4))
        .Header("X-One", "1")
        .Header("X-Two", "");
  });
  Request request;
  ASSERT_EQ(request.Get(server.url("/things?id=7")), S_OK);
  EXPECT_EQ(request.Status(), 201);
  EXPECT_EQ(request.Body(), std::string("a\0b\xff", 4));
  EXPECT_EQ(request.Headers(), "X-One: 1\r\nX-Two: \r\nContent-Length: 4\r\n");
  Variant body;
  ASSERT_EQ(request.Invoke(u"ResponseBody", DISPATCH_PROPERTYGET, {}, &body), S_OK);
  EXPECT_EQ(body.kind(), VariantKind::ByteArray);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/things?id=7");
}

TEST_F(HttpRequestTest, SendsEachMethodWithOnlyHostAndContentLengthOfItsOwn) {
  struct Case {
    const char* method;
    const char* body;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {.method = "GET", .body = "", .headers = {"Host"}},
      {.method = "POST", .body = "", .headers = {"Host", "Content-Length"}},
      {.method = "POST", .body = "a=1&b=2", .headers = {"Host", "Content-Length"}},
      {.method = "HEAD", .body = "", .headers = {"Host"}},
      {.method = "PUT", .body = "", .headers = {"Host", "Content-Length"}},
      {.method = "PUT", .body = "data", .headers = {"Host", "Content-Length"}},
      {.method = "OPTIONS", .body = "", .headers = {"Host"}},
      {.method = "DELETE", .body = "", .headers = {"Host"}},
      {.method = "TRACE", .body = "", .headers = {"Host"}},
      {.method = "GET", .body = "with body", .headers = {"Host", "Content-Length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.body + "'");
    server.ClearRequests();
    Request request;
    ASSERT_EQ(request.Open(c.method, server.url("/m")), S_OK);
    ASSERT_EQ(*c.body ? request.Send(U(c.body)) : request.Send(), S_OK);
    EXPECT_EQ(request.Status(), 200);
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(HeaderNames(r), c.headers);
    EXPECT_EQ(r.body, c.body);
    if (r.Header("Content-Length")) {
      EXPECT_EQ(*r.Header("Content-Length"), std::to_string(std::string(c.body).size()));
    }
  }
}

TEST_F(HttpRequestTest, LargeBodyGoesWithoutExpectAndCallerHeadersAreSentAsSet) {
  Request request;
  ASSERT_EQ(request.Open("POST", server.url("/big")), S_OK);
  ASSERT_EQ(request.Header("Accept", "*/*"), S_OK);
  ASSERT_EQ(request.Header("content-type", "text/plain"), S_OK);
  ASSERT_EQ(request.Header("X-Empty", ""), S_OK);
  ASSERT_EQ(request.Header("Content-Length", "3"), S_OK);  // the real length wins
  const std::string body(200000, 'b');
  ASSERT_EQ(request.Send(U(body)), S_OK);
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.HeaderCount("Expect"), 0);
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_EQ(r.Header("Content-Length"), "200000");
  EXPECT_EQ(r.body.size(), body.size());
}

TEST_F(HttpRequestTest, SetRequestHeaderReplacesAndRefusesWhatCouldInjectALine) {
  struct Case {
    std::string name, value;
    bool accepted;
  };
  const Case cases[] = {
      {"X-Ok", "fine value\twith tab", true},
      {"X-Bad", "a\r\nInjected: yes", false},
      {"X-Bad", "a\nInjected: yes", false},
      {"X-Bad", "a\rb", false},
      {"X-Bad", std::string("a\0b", 3), false},
      {"X-Bad\r\nInjected", "v", false},
      {std::string("X-Bad\0", 6), "v", false},
      {"", "v", false},
      {"X Bad", "v", false},
      {"X-Bad:", "v", false},
  };
  Request request;
  ASSERT_EQ(request.Open("GET", server.url("/h")), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    EXPECT_EQ(Succeeded(request.Header(c.name, c.value)), c.accepted);
  }
  ASSERT_EQ(request.Header("x-ok", "replaced"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(HeaderNames(r), (std::vector<std::string>{"Host", "x-ok"}));
  EXPECT_EQ(r.Header("X-Ok"), "replaced");
  EXPECT_EQ(r.head.find("Injected"), std::string::npos);
}

TEST_F(HttpRequestTest, CookieWithAnEmptyValueIsNotSent) {
  Request request;
  ASSERT_EQ(request.Open("GET", server.url("/c")), S_OK);
  ASSERT_EQ(request.Header("Cookie", ""), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/c")), S_OK);
  ASSERT_EQ(request.Header("Cookie", "a=1"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/c")), S_OK);
  ASSERT_EQ(request.Header("Cookie", "a=1"), S_OK);
  ASSERT_EQ(request.Header("Cookie", ""), S_OK);  // replaced by nothing
  ASSERT_EQ(request.Send(), S_OK);
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].HeaderCount("Cookie"), 0);
  EXPECT_EQ(r[1].Header("Cookie"), "a=1");
  EXPECT_EQ(r[2].HeaderCount("Cookie"), 0);
}

TEST_F(HttpRequestTest, OpenClearsHeadersAndReplyButKeepsSettings) {
  Request request;
  ASSERT_EQ(request.Redirects(false), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/1")), S_OK);
  ASSERT_EQ(request.Header("X-First", "1"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/2")), S_OK);
  EXPECT_EQ(request.Status(), -1);  // no reply until the next Send
  server.SetHandler([](const RecordedRequest&) { return Reply::Redirect(302, "/elsewhere"); });
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Status(), 302);  // redirects still off
  EXPECT_EQ(server.requests().at(1).HeaderCount("X-First"), 0);
}

TEST_F(HttpRequestTest, BodiesGoAsUtf8TextOrRawBytes) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok(r.body); });
  const std::string raw("\0\x01\xff\0zero\0", 9);
  struct Case {
    const char* name;
    Variant body;
    std::string expected;
  };
  ByteArray referenced{std::vector<std::uint8_t>(raw.begin(), raw.end()), 1, false};
  const Case cases[] = {
      {.name = "text",
       .body = Variant(U("name=\xe4\xb8\xad\xe6\x96\x87")),
       .expected = "name=\xe4\xb8\xad\xe6\x96\x87"},
      {.name = "unsigned bytes", .body = Bytes(raw), .expected = raw},
      {.name = "signed bytes", .body = Bytes(raw, true), .expected = raw},
      {.name = "referenced bytes",
       .body = Variant(Variant::ByteArrayRef{&referenced}),
       .expected = raw},
      {.name = "number", .body = Variant(std::int32_t{42}), .expected = "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    Request request;
    ASSERT_EQ(request.Open("POST", server.url("/echo")), S_OK);
    ASSERT_EQ(request.Send(c.body), S_OK);
    EXPECT_EQ(server.requests().at(0).body, c.expected);
    EXPECT_EQ(request.Body(), c.expected);
  }
}

TEST_F(HttpRequestTest, CallsOutOfOrderOrWithBadArgumentsFail) {
  Request request;
  EXPECT_EQ(request.Send(), kHttpErrorCannotCallBeforeOpen);
  EXPECT_EQ(request.Header("X-A", "1"), kHttpErrorCannotCallBeforeOpen);
  EXPECT_EQ(request.Call(u"SetCredentials", {U("u"), U("p"), std::int32_t{0}}),
            kHttpErrorCannotCallBeforeOpen);
  EXPECT_EQ(request.Status(), -1);
  EXPECT_EQ(request.Body(), "<failed>");
  EXPECT_EQ(request.Headers(), "<failed>");

  EXPECT_EQ(request.Call(u"Open", {U("GET"), U(server.url("/")), true}), E_NOTIMPL);
  EXPECT_EQ(request.Call(u"Open", {U("GET")}), DISP_E_BADPARAMCOUNT);
  EXPECT_TRUE(Failed(request.Open("GE T", server.url("/"))));
  EXPECT_TRUE(Failed(request.Open("", server.url("/"))));
  EXPECT_TRUE(Failed(request.Call(u"SetTimeouts", {1, 1, 1, -2})));
  EXPECT_TRUE(Failed(request.Call(u"SetTimeouts", {1, 1, 1})));
  EXPECT_TRUE(Failed(request.Invoke(u"Option", DISPATCH_PROPERTYPUT, {std::int32_t{4}, 0x3300})));
  ASSERT_EQ(request.Open("GET", server.url("/")), S_OK);
  EXPECT_TRUE(Failed(request.Call(u"SetCredentials", {U("u"), U("p"), std::int32_t{2}})));
  EXPECT_TRUE(Failed(request.Call(u"SetCredentials", {U("u\r\n"), U("p"), std::int32_t{0}})));
  Variant follow;
  ASSERT_EQ(request.Invoke(u"Option", DISPATCH_PROPERTYGET, {std::int32_t{6}}, &follow), S_OK);
  EXPECT_EQ(follow, Variant(true));
  EXPECT_TRUE(server.requests().empty());
}

// An object used for one exchange and then opened again with bad arguments: the Send that follows
// fails, and does not go out again as the earlier request.
TEST_F(HttpRequestTest, AFailedOpenLeavesNothingToSend) {
  struct Case {
    const char* name;
    std::vector<Variant> open;
  };
  const Case cases[] = {
      {.name = "malformed url", .open = {U("GET"), U("not a url"), false}},
      {.name = "asynchronous", .open = {U("GET"), U(server.url("/again")), true}},
      {.name = "bad method", .open = {U("GE T"), U(server.url("/again")), false}},
      {.name = "scheme", .open = {U("GET"), U("ftp://127.0.0.1/file"), false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    ASSERT_EQ(request.Get(server.url("/first")), S_OK);
    ASSERT_EQ(request.Status(), 200);
    const std::size_t sent = server.requests().size();
    EXPECT_TRUE(Failed(request.Call(u"Open", c.open)));
    EXPECT_EQ(request.Send(), kHttpErrorCannotCallBeforeOpen);
    EXPECT_EQ(request.Status(), -1);
    EXPECT_EQ(request.Body(), "<failed>");
    EXPECT_EQ(server.requests().size(), sent);
  }
}

TEST_F(HttpRequestTest, OpenRefusesMalformedUrlsAndEscapesSpacesAndNonAscii) {
  struct Case {
    std::string url;
    HResult expected;
  };
  const Case cases[] = {
      {.url = "not a url", .expected = kHttpErrorInvalidUrl},
      {.url = "http://", .expected = kHttpErrorInvalidUrl},
      {.url = "/relative/path", .expected = kHttpErrorInvalidUrl},
      {.url = "ftp://127.0.0.1/file", .expected = kHttpErrorUnrecognizedScheme},
      {.url = "gopher://127.0.0.1/x", .expected = kHttpErrorUnrecognizedScheme},
      {.url = "file:///etc/passwd", .expected = kHttpErrorInvalidUrl},
      {.url = server.url("/a\r\nX-Injected: 1"), .expected = kHttpErrorInvalidUrl},
      {.url = server.url("/a\tb"), .expected = kHttpErrorInvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    EXPECT_EQ(request.Open("GET", c.url), c.expected);
    EXPECT_EQ(request.Send(), kHttpErrorCannotCallBeforeOpen);
  }
  Request request;
  ASSERT_EQ(request.Get(server.url("/a b/\xe4\xb8\xad?q=x y")), S_OK);
  EXPECT_EQ(server.requests().at(0).target, "/a%20b/%E4%B8%AD?q=x%20y");
}

TEST_F(HttpRequestTest, FailedExchangesFailSendAndLeaveNoReply) {
  TestHttpServer closed;
  ASSERT_TRUE(closed.Start());
  const std::string refusedUrl = closed.url("/");
  closed.Stop();

  struct Case {
    const char* name;
    Reply reply;
  };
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
    request.Timeouts(5000);
    EXPECT_TRUE(Failed(request.Get(server.url("/"))));
    EXPECT_EQ(request.Status(), -1);
    EXPECT_EQ(request.Body(), "<failed>");
  }
  Request request;
  EXPECT_EQ(request.Get(refusedUrl), kHttpErrorCannotConnect);
  EXPECT_EQ(request.Status(), -1);
  // A failed Send also clears the reply of an earlier one.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok("first"); });
  ASSERT_EQ(request.Get(server.url("/")), S_OK);
  EXPECT_EQ(request.Body(), "first");
  EXPECT_TRUE(Failed(request.Get(refusedUrl)));
  EXPECT_EQ(request.Body(), "<failed>");
}

TEST_F(HttpRequestTest, FollowsRedirectsAndReportsTheFinalReply) {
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
  EXPECT_EQ(request.Headers(), "Content-Type: text/plain\r\nX-Final: yes\r\nContent-Length: 5\r\n");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].target, "/end");

  // Not followed: the redirect itself is the reply.
  server.ClearRequests();
  ASSERT_EQ(request.Redirects(false), S_OK);
  ASSERT_EQ(request.Get(server.url("/start")), S_OK);
  EXPECT_EQ(request.Status(), 302);
  EXPECT_NE(request.Headers().find("Location: /middle\r\n"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpRequestTest, PostTurnsIntoGetOn301302And303Only) {
  struct Case {
    int status;
    const char* method;
    const char* body;
  };
  const Case cases[] = {{.status = 301, .method = "GET", .body = ""},
                        {.status = 302, .method = "GET", .body = ""},
                        {.status = 303, .method = "GET", .body = ""},
                        {.status = 307, .method = "POST", .body = "x=1"},
                        {.status = 308, .method = "POST", .body = "x=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.ClearRequests();
    server.SetHandler([&](const RecordedRequest& r) {
      return r.Path() == "/form" ? Reply::Redirect(c.status, "/next") : Reply::Ok("done");
    });
    Request request;
    ASSERT_EQ(request.Open("POST", server.url("/form")), S_OK);
    ASSERT_EQ(request.Send(U("x=1")), S_OK);
    EXPECT_EQ(request.Status(), 200);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].method, c.method);
    EXPECT_EQ(server.requests()[1].body, c.body);
  }
}

TEST_F(HttpRequestTest, RedirectLimitsAndSchemes) {
  server.SetHandler([&](const RecordedRequest& r) {
    if (r.Path() == "/ftp") {
      return Reply::Redirect(302, "ftp://127.0.0.1/file");
    }
    if (r.Path() == "/file") {
      return Reply::Redirect(302, "file:///etc/passwd");
    }
    int n = std::atoi(r.Path().c_str() + 1);
    return Reply::Redirect(302, "/" + std::to_string(n + 1));
  });
  Request request;
  // Ten redirects are followed: /0 -> ... -> /10 is the eleventh request, whose redirect fails.
  EXPECT_EQ(request.Get(server.url("/0")), kHttpErrorRedirectFailed);
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_TRUE(Failed(request.Get(server.url("/ftp"))));
  EXPECT_TRUE(Failed(request.Get(server.url("/file"))));
}

TEST_F(HttpRequestTest, StallingServerTimesOutWithinTheLimit) {
  server.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  Request request;
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/stall")), S_OK);
  const auto start = Clock::now();
  EXPECT_EQ(request.Send(), kHttpErrorTimeout);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(request.Status(), -1);
}

TEST_F(HttpRequestTest, ReceiveLimitBoundsTheGapsAndTheWholeReply) {
  // Two bytes every 100 ms (about 4 s for the whole answer) arrive within a limit of 10 s.
  server.SetHandler([](const RecordedRequest&) { return Reply::Trickle("0123456789", 100ms, 2); });
  Request request;
  ASSERT_EQ(request.Timeouts(10000), S_OK);
  ASSERT_EQ(request.Get(server.url("/slow")), S_OK);
  EXPECT_EQ(request.Body(), "0123456789");

  // A gap longer than the limit fails the exchange.
  server.SetHandler([](const RecordedRequest&) { return Reply::Trickle("0123456789", 2s, 30); });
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
  Reply headerLines = Reply::Trickle("0123456789", 100ms, 2);
  for (int i = 0; i < 2000; ++i) {
    headerLines.Header("X-Pad-" + std::to_string(i), "pad");
  }
  // A redirect's body is drained before the next request goes: it is bounded in the same way
  // (with the connect limits on top, as the next connection follows it).
  const auto redirectBody = [](std::optional<std::string> location) {
    Reply reply = Reply::Trickle(std::string(4000, 'r'), 100ms, 2).HeadAtOnce();
    reply.status = 302;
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
    server.SetHandler(
        [&](const RecordedRequest& r) { return r.Path() == "/ok" ? Reply::Ok() : c.reply; });
    start = Clock::now();
    const HResult hr = request.Get(server.url("/steady"));
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(hr, kHttpErrorTimeout);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);
  }
}

TEST_F(HttpRequestTest, SendLimitBoundsABodyTheServerDoesNotRead) {
  server.SetStallWithoutReading(true);
  Request request;
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  ASSERT_EQ(request.Open("POST", server.url("/upload")), S_OK);
  const auto start = Clock::now();
  EXPECT_EQ(request.Send(Bytes(std::string(48u << 20, 'u'))), kHttpErrorTimeout);
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(HttpRequestTest, ZeroTimeoutsMeanNoLimitAndCancelEndsEveryExchange) {
  server.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  constexpr int kThreads = 4;
  std::vector<HResult> results(kThreads, S_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Request request;
      request.Call(u"SetTimeouts", {0, 0, 0, -1});
      results[i] = request.Get(server.url("/wait"));
    });
  }
  ASSERT_TRUE(server.WaitForRequests(kThreads));
  std::this_thread::sleep_for(300ms);  // none of them gives up on its own
  const auto start = Clock::now();
  CancelAllHttpRequests();
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_LT(Clock::now() - start, 3s);
  for (HResult hr : results) {
    EXPECT_EQ(hr, kHttpErrorCancelled);
  }

  // While cancelled nothing goes out; allowed again, requests work.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok(); });
  Request request;
  EXPECT_EQ(request.Get(server.url("/after")), kHttpErrorCancelled);
  AllowHttpRequests();
  EXPECT_EQ(request.Get(server.url("/after")), S_OK);
  EXPECT_EQ(server.requests().back().target, "/after");
}

TEST_F(HttpRequestTest, ReplyBodyOverTheCapFailsTheExchange) {
  struct Case {
    const char* name;
    Reply reply;
  };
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
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_EQ(request.Body(), "<failed>");
  }
  // Exactly at the cap is still a reply.
  server.SetHandler([](const RecordedRequest&) { return Reply::Endless(kMaxReplyBodyBytes); });
  Request request;
  ASSERT_EQ(request.Get(server.url("/full")), S_OK);
  EXPECT_EQ(request.Body().size(), kMaxReplyBodyBytes);
}

TEST_F(HttpRequestTest, ReplyHeadersOverTheCapFailTheExchange) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() <= kMaxReplyHeaderBytes) {
    head += "X-Filler: " + std::string(90, 'f') + "\r\n";
  }
  head += "Content-Length: 0\r\n\r\n";
  server.SetHandler([&](const RecordedRequest&) { return Reply::Raw(head); });
  Request request;
  EXPECT_TRUE(Failed(request.Get(server.url("/headers"))));
  EXPECT_EQ(request.Headers(), "<failed>");
}

TEST_F(HttpRequestTest, ServerCredentialsAnswerAChallenge) {
  server.SetHandler([](const RecordedRequest& r) {
    if (r.Header("Authorization") != "Basic dXNlcjpwYXNz") {
      return Reply::WithStatus(401).Header("WWW-Authenticate", "Basic realm=\"test\"");
    }
    return Reply::Ok("welcome");
  });
  Request request;
  ASSERT_EQ(request.Open("GET", server.url("/private")), S_OK);
  ASSERT_EQ(request.Call(u"SetCredentials", {U("user"), U("pass"), std::int32_t{0}}), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Status(), 200);
  EXPECT_EQ(request.Body(), "welcome");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].HeaderCount("Authorization"), 0);  // never offered unasked
}

class HttpProxyTest : public HttpRequestTest {
 protected:
  void SetUp() override {
    HttpRequestTest::SetUp();
    ASSERT_TRUE(proxy.Start());
    proxy.SetHandler([](const RecordedRequest& r) { return TestHttpServer::Forward(r); });
    server.SetHandler([](const RecordedRequest& r) { return Reply::Ok("origin " + r.target); });
  }
  TestHttpServer proxy;
};

TEST_F(HttpProxyTest, RequestsGoThroughTheNamedProxy) {
  Request request;
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/via?x=1")), S_OK);
  ASSERT_EQ(request.Header("Proxy-Authorization", "Basic dTpw"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Body(), "origin /via?x=1");
  const RecordedRequest seen = proxy.requests().at(0);
  EXPECT_EQ(seen.target, server.url("/via?x=1"));
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dTpw");
  EXPECT_EQ(HeaderNames(seen), (std::vector<std::string>{"Host", "Proxy-Authorization"}));
  EXPECT_EQ(server.requests().at(0).HeaderCount("Proxy-Authorization"), 0);
}

TEST_F(HttpProxyTest, ListFormPicksTheEntryForTheUrlsScheme) {
  TestHttpServer other;
  ASSERT_TRUE(other.Start());
  struct Case {
    std::string setting;
    int viaProxy, viaOther, direct;
  };
  const Case cases[] = {
      {"http=" + proxy.hostPort() + ";https=" + other.hostPort(), 1, 0, 0},
      {"https=" + other.hostPort() + ";http=" + proxy.hostPort(), 1, 0, 0},
      {"https=" + other.hostPort(), 0, 0, 1},
      {"https=" + other.hostPort() + " " + proxy.hostPort(), 1, 0, 0},
      {"http://" + proxy.hostPort(), 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    proxy.ClearRequests();
    other.ClearRequests();
    server.ClearRequests();
    Request request;
    ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(c.setting)}), S_OK);
    ASSERT_EQ(request.Get(server.url("/p")), S_OK);
    EXPECT_EQ(proxy.requestCount(), static_cast<std::size_t>(c.viaProxy));
    EXPECT_EQ(other.requestCount(), static_cast<std::size_t>(c.viaOther));
    EXPECT_EQ(server.requestCount(), 1u);
    if (c.direct) {
      EXPECT_EQ(server.requests()[0].target, "/p");
    }
  }
}

TEST_F(HttpProxyTest, HttpsGoesThroughATunnelWithTheCredentialsOnlyInTheConnect) {
  proxy.SetHandler([](const RecordedRequest&) { return Reply::WithStatus(403); });
  Request request;
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  ASSERT_EQ(request.Open("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/s"), S_OK);
  ASSERT_EQ(request.Header("Proxy-Authorization", "Basic dTpw"), S_OK);
  ASSERT_EQ(request.Header("X-For-Server", "1"), S_OK);
  EXPECT_TRUE(Failed(request.Send()));  // the tunnel is refused
  const RecordedRequest seen = proxy.requests().at(0);
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, server.hostPort());
  EXPECT_EQ(HeaderNames(seen), (std::vector<std::string>{"Host", "Proxy-Authorization"}));
}

TEST_F(HttpProxyTest, BypassDirectAndBadSettings) {
  Request request;
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort()), U("127.0.0.1")}),
            S_OK);
  ASSERT_EQ(request.Get(server.url("/bypassed")), S_OK);
  EXPECT_EQ(proxy.requestCount(), 0u);
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{1}}), S_OK);
  ASSERT_EQ(request.Get(server.url("/direct")), S_OK);
  EXPECT_EQ(proxy.requestCount(), 0u);

  for (const char* bad : {"", "host:99999", "host:port", "a\r\nb:1", "socks5://h:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Failed(request.Call(u"SetProxy", {std::int32_t{2}, U(bad)})));
  }
  EXPECT_TRUE(Failed(request.Call(u"SetProxy", {std::int32_t{3}, U(proxy.hostPort())})));
  EXPECT_TRUE(Failed(request.Call(u"SetProxy", {std::int32_t{2}})));

  // A proxy credential header never reaches a server when no proxy is used.
  ASSERT_EQ(request.Open("GET", server.url("/no-proxy")), S_OK);
  ASSERT_EQ(request.Header("Proxy-Authorization", "Basic c2VjcmV0"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(server.requests().back().HeaderCount("Proxy-Authorization"), 0);
}

TEST_F(HttpProxyTest, ProxyCredentialsAnswerAProxyChallenge) {
  proxy.SetHandler([](const RecordedRequest& r) {
    if (r.Header("Proxy-Authorization") != "Basic cHU6cHA=") {
      return Reply::WithStatus(407).Header("Proxy-Authenticate", "Basic realm=\"proxy\"");
    }
    return TestHttpServer::Forward(r);
  });
  Request request;
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/guarded")), S_OK);
  ASSERT_EQ(request.Call(u"SetCredentials", {U("pu"), U("pp"), std::int32_t{1}}), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Status(), 200);
  EXPECT_EQ(request.Body(), "origin /guarded");
}

TEST_F(HttpRequestTest, KeptAliveConnectionIsReusedByLaterObjects) {
  for (int i = 0; i < 5; ++i) {
    Request request;
    ASSERT_EQ(request.Get(server.url("/k")), S_OK);
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.connection, 1);
  }
}

TEST_F(HttpRequestTest, ConnectionClosedByTheServerIsReconnected) {
  // The server drops every connection after its reply without saying so.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok("fresh").CloseAfter(); });
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Request request;
    ASSERT_EQ(request.Get(server.url("/r")), S_OK);
    EXPECT_EQ(request.Body(), "fresh");
    if (i % 2 == 1) {
      std::this_thread::sleep_for(50ms);  // both with and without the close seen
    }
  }
  EXPECT_EQ(server.connectionsAccepted(), 6);
}

// Bytes that come in on a kept-alive connection after its reply answer no request: the next
// request must not read them as its reply, and goes out on a new connection.
TEST_F(HttpRequestTest, KeptAliveConnectionWithBytesWaitingIsNotReused) {
  const std::string strayReply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstray!";
  struct Case {
    const char* name;
    Reply first;  // the answer to the first request, with what follows it on the connection
  };
  const Case cases[] = {
      {.name = "a stray reply", .first = Reply::Ok("first").ThenSend(strayReply, 20ms)},
      {.name = "a 408, then closed",
       .first = Reply::Ok("first")
                    .ThenSend(
                        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 7\r\n"
                        "\r\ntimeout",
                        20ms)
                    .CloseAfter()},
      {.name = "a lone CR LF", .first = Reply::Ok("first").ThenSend("\r\n", 20ms)},
      {.name = "a body after a 204", .first = Reply::WithStatus(204).ThenSend("stray!", 20ms)},
      {.name = "a stray reply right behind the reply",
       .first = Reply::Ok("first").ThenSend(strayReply)},
      {.name = "a stray reply in the same write",
       .first = Reply::Ok("first" + strayReply).Header("Content-Length", "5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer fresh;
    ASSERT_TRUE(fresh.Start());
    fresh.SetHandler([&](const RecordedRequest& r) {
      return r.target == "/first" ? c.first : Reply::Ok("own " + r.target);
    });
    Request first;
    ASSERT_EQ(first.Get(fresh.url("/first")), S_OK);
    EXPECT_EQ(first.Body(), c.first.status == 204 ? "" : "first");
    if (!c.first.after.empty()) {
      ASSERT_TRUE(fresh.WaitForAfterBytesSent(1));
    }
    for (const char* path : {"/second", "/third"}) {
      Request next;
      ASSERT_EQ(next.Get(fresh.url(path)), S_OK) << path;
      EXPECT_EQ(next.Status(), 200) << path;
      EXPECT_EQ(next.Body(), std::string("own ") + path);
    }
    // The two later requests shared one new connection.
    const std::vector<RecordedRequest> requests = fresh.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, 2);
    EXPECT_EQ(requests[2].connection, 2);
  }
}

// The request offers no transfer coding and a reply's framing must be unambiguous: anything
// else fails the exchange, before a byte of the body is decoded or kept.
TEST_F(HttpRequestTest, ReplyFramingThatIsNotPlainFailsTheExchange) {
  // About 60 MiB of JSON that gzip makes some 60 kB of.
  std::string inflated = R"({"invent":5,"pad":")";
  inflated.append(60u << 20, 'a');
  inflated += "\"}";
  const std::string bomb = Gzip(inflated);
  ASSERT_FALSE(bomb.empty());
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
    server.SetHandler([&](const RecordedRequest& r) {
      return r.target == "/next" ? Reply::Ok("next") : Reply::Raw(c.reply);
    });
    Request request;
    const auto start = Clock::now();
    EXPECT_EQ(request.Get(server.url("/framing")), kHttpErrorInvalidServerResponse);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(request.Body().substr(0, 40), "<failed>");
  }

  // What stays a reply: one length said twice, chunked in any case, and a content coding, which
  // is handed on as it came.
  struct Good {
    const char* name;
    std::string reply;
    std::string body;
  };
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
    EXPECT_TRUE(body == g.body);
  }
}

TEST_F(HttpRequestTest, MaxResponseBodySizeCapsTheReplyAndStaysAcrossOpen) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok(r.target.substr(1)); });
  Request request;
  auto put = [&](Variant value) {
    return request.Invoke(u"MaxResponseBodySize", DISPATCH_PROPERTYPUT, {std::move(value)});
  };
  auto get = [&] {
    Variant v;
    return Succeeded(request.Invoke(u"MaxResponseBodySize", DISPATCH_PROPERTYGET, {}, &v))
               ? v.asInt32()
               : -1;
  };
  EXPECT_EQ(get(), static_cast<std::int32_t>(kMaxReplyBodyBytes));
  ASSERT_EQ(put(std::int32_t{8}), S_OK);
  ASSERT_EQ(request.Get(server.url("/12345678")), S_OK);
  EXPECT_EQ(request.Body(), "12345678");
  EXPECT_EQ(request.Get(server.url("/123456789")), kHttpErrorBodyTooLarge);
  EXPECT_EQ(request.Body(), "<failed>");
  // Chunked, without a length to refuse it by beforehand.
  server.SetHandler([](const RecordedRequest&) {
    return Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      ChunkedBody("123456789", 4));
  });
  EXPECT_EQ(request.Get(server.url("/chunked")), kHttpErrorBodyTooLarge);
  EXPECT_EQ(get(), 8);
  EXPECT_EQ(put(std::int32_t{-1}), E_INVALIDARG);
  EXPECT_EQ(put(static_cast<std::int32_t>(kMaxReplyBodyBytes + 1)), E_INVALIDARG);
  EXPECT_EQ(put(U("many")), E_INVALIDARG);
  EXPECT_EQ(get(), 8);
}

TEST_F(HttpRequestTest, SeveralThreadsAtOnce) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok("echo " + r.target); });
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request request;
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (request.Get(server.url(path)) == S_OK && request.Body() == "echo " + path) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(server.connectionsAccepted(), kThreads * kEach);
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHttpRequestClass();
    AllowHttpRequests();
  }
  void TearDown() override { SetHttpTrustedCertificatesForTesting(""); }
};

TEST_F(HttpsTest, ServerCertificatesAreVerified) {
  TestHttpServer server;
  ASSERT_TRUE(server.StartTls("127.0.0.1"));
  Request request;
  // Self-signed and not trusted: the handshake fails and nothing is sent.
  EXPECT_EQ(request.Get(server.url("/secret")), kHttpErrorSecureFailure);
  EXPECT_EQ(server.requestCount(), 0u);

  SetHttpTrustedCertificatesForTesting(server.certificatePem());
  ASSERT_EQ(request.Get(server.url("/secret")), S_OK);
  EXPECT_EQ(request.Status(), 200);
  EXPECT_TRUE(server.requests().at(0).tls);

  // Trusted, but issued for another name.
  TestHttpServer wrongName;
  ASSERT_TRUE(wrongName.StartTls("example.invalid"));
  SetHttpTrustedCertificatesForTesting(wrongName.certificatePem());
  EXPECT_EQ(request.Get(wrongName.url("/")), kHttpErrorSecureFailure);
  EXPECT_EQ(wrongName.requestCount(), 0u);

  // An HTTPS URL to a server that speaks plain HTTP (and waits for more of its request).
  TestHttpServer plain;
  ASSERT_TRUE(plain.Start());
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  EXPECT_TRUE(Failed(request.Get("https://" + plain.hostPort() + "/")));
}

TEST_F(HttpsTest, KeptAliveAndResumedTlsSessions) {
  TestHttpServer server;
  ASSERT_TRUE(server.StartTls("127.0.0.1"));
  SetHttpTrustedCertificatesForTesting(server.certificatePem());
  for (int i = 0; i < 3; ++i) {
    Request request;
    ASSERT_EQ(request.Get(server.url("/k")), S_OK);
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);  // no new handshake on a kept-alive connection

  // A connection the server drops is replaced, resuming the earlier TLS session.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok().CloseAfter(); });
  for (int i = 0; i < 3; ++i) {
    Request request;
    ASSERT_EQ(request.Get(server.url("/c")), S_OK);
  }
  EXPECT_GE(server.connectionsAccepted(), 3);
  EXPECT_GE(server.tlsSessionsResumed(), 1);
}

}  // namespace
}  // namespace kelvaro::platform
