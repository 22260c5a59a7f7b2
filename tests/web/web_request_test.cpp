// WebRequest against a real loopback server, through the real request object and libcurl.
#include "web/web_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/test_http_server.h"
#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/codepage/codepage.h"
#include "platform/http/http_request.h"
#include "web/prepared_headers.h"

namespace kelvaro {
namespace {

using platform::Dispatch;
using platform::DispId;
using platform::HResult;
using test::HttpHeader;
using test::RecordedRequest;
using test::Reply;
using test::TestHttpServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Text kUserAgentLine("User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");

Text T(const std::string& s) {
  return Text(s);
}

std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const HttpHeader& h : r.headers) {
    names.push_back(h.name);
  }
  return names;
}

// Passes every call on to a real request object and keeps a record of it, so that tests can see
// exactly which members WebRequest called with which arguments.
class RecordingRequest : public Dispatch {
 public:
  struct Call {
    std::string name;
    std::vector<Variant> args;
  };

  RecordingRequest() : inner_(platform::CreateHttpRequest()) {}

  HResult GetIdOfName(std::u16string_view name, DispId& id) override {
    HResult hr = inner_->GetIdOfName(name, id);
    if (platform::Succeeded(hr)) {
      names_[id] = platform::Utf16ToUtf8(name);
    }
    return hr;
  }
  HResult Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args, Variant* result,
                 std::int32_t lcid) override {
    calls.push_back({names_[id], std::vector<Variant>(args.begin(), args.end())});
    return inner_->Invoke(id, flags, args, result, lcid);
  }

  std::vector<Call> CallsOf(const std::string& name) const {
    std::vector<Call> found;
    for (const Call& c : calls) {
      if (c.name == name) {
        found.push_back(c);
      }
    }
    return found;
  }

  std::vector<Call> calls;

 private:
  std::shared_ptr<Dispatch> inner_;
  std::map<DispId, std::string> names_;
};

class WebRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegisterHttpRequestClass();
    platform::AllowHttpRequests();
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override { platform::RegisterHttpRequestClass(); }

  Text Url(const std::string& path) const { return Text(server.url(path)); }

  TestHttpServer server;
};

TEST_F(WebRequestTest, MethodTableAndTheDefaultContentType) {
  struct Case {
    std::int32_t method;
    const char* sent;
    bool contentType;
  };
  const Case cases[] = {{.method = -1, .sent = "GET", .contentType = false},
                        {.method = 0, .sent = "GET", .contentType = false},
                        {.method = 1, .sent = "POST", .contentType = true},
                        {.method = 2, .sent = "HEAD", .contentType = false},
                        {.method = 3, .sent = "PUT", .contentType = false},
                        {.method = 4, .sent = "OPTIONS", .contentType = false},
                        {.method = 5, .sent = "DELETE", .contentType = false},
                        {.method = 6, .sent = "TRACE", .contentType = false},
                        {.method = 7, .sent = "CONNECT", .contentType = false},
                        {.method = 8, .sent = "GET", .contentType = false},
                        {.method = 1000, .sent = "GET", .contentType = false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    server.ClearRequests();
    std::int32_t status = -1;
    WebRequest(Url("/m"), {.method = c.method, .status = &status});
    EXPECT_EQ(status, 200);
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, c.sent);
    EXPECT_EQ(r.HeaderCount("Content-Type"), c.contentType ? 1 : 0);
    if (c.contentType) {
      EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

TEST_F(WebRequestTest, PostsTheFormAndReturnsTheBody) {
  server.SetHandler(
      [](const RecordedRequest& r) { return Reply::Ok("{\"invent\":" + r.body + "}"); });
  const Bytes body = WebRequest(Url("/exchangecenter/orderCheckInventory.jhtml"),
                                {.method = kMethodPost, .textBody = "3"});
  EXPECT_EQ(body.bytes(), "{\"invent\":3}");
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "3");
  EXPECT_EQ(r.Header("Content-Length"), "1");
}

// The whole request as it reaches the server, byte for byte: the inventory check's request and
// requests that take the other roads through the header and cookie set-up. A change in how the
// request is put together must leave every byte of these alone. {URL} stands for the request's
// URL and {HOST} for its host and port.
TEST_F(WebRequestTest, RequestBytesOnTheWire) {
  struct Case {
    const char* name;
    std::int32_t method;
    const char* body;
    std::optional<const char*> headers;
    std::optional<const char*> cookies;
    const char* wire;
  };
  const Case cases[] = {
      {"the inventory check", kMethodPost, "productId=1610002&inventoryId=201509070000001127",
       std::nullopt, std::nullopt,
       "POST /exchangecenter/orderCheckInventory.jhtml HTTP/1.1\r\n"
       "Host: {HOST}\r\n"
       "Accept: */*\r\n"
       "Referer: {URL}\r\n"
       "Accept-Language: zh-cn\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 48\r\n"
       "\r\n"
       "productId=1610002&inventoryId=201509070000001127"},
      {"caller's lines among the defaults, with cookies", kMethodPost, "a=1",
       "x-my-id: 7\r\nConnection: keep-alive\r\naccept: text/html\r\n\r\nno colon\r\n",
       "Cookie: s=1; t=2",
       "POST /exchangecenter/orderCheckInventory.jhtml HTTP/1.1\r\n"
       "Host: {HOST}\r\n"
       "Cookie:  s=1; t=2\r\n"  // the value keeps the space that followed "Cookie:"
       "X-My-Id: 7\r\n"
       "Accept: text/html\r\n"
       "Referer: {URL}\r\n"
       "Accept-Language: zh-cn\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n"
       "\r\n"
       "a=1"},
      {"a GET with one line of the caller's", kMethodGet, "", "user-agent: Mine", std::nullopt,
       "GET /exchangecenter/orderCheckInventory.jhtml HTTP/1.1\r\n"
       "Host: {HOST}\r\n"
       "User-Agent: Mine\r\n"
       "Accept: */*\r\n"
       "Referer: {URL}\r\n"
       "Accept-Language: zh-cn\r\n"
       "\r\n"},
  };
  const Text url = Url("/exchangecenter/orderCheckInventory.jhtml");
  const std::string host = server.url("").substr(std::string("http://").size());
  auto expand = [&](std::string wire) {
    for (const auto& [mark, by] : {std::pair<std::string, std::string>{"{URL}", url.bytes()},
                                   std::pair<std::string, std::string>{"{HOST}", host}}) {
      for (std::size_t at; (at = wire.find(mark)) != std::string::npos;) {
        wire.replace(at, mark.size(), by);
      }
    }
    return wire;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the second goes over the kept-alive connection of the first.
    for (int round = 0; round < 2; ++round) {
      server.ClearRequests();
      Text headers = c.headers ? Text(*c.headers) : Text();
      Text cookies = c.cookies ? Text(*c.cookies) : Text();
      WebRequest(url, {.method = c.method,
                       .textBody = Text(c.body),
                       .cookies = c.cookies ? &cookies : nullptr,
                       .headers = c.headers ? &headers : nullptr});
      ASSERT_EQ(server.requestCount(), 1u);
      const RecordedRequest r = server.requests()[0];
      EXPECT_EQ(r.head + r.body, expand(c.wire));
    }
  }
}

TEST_F(WebRequestTest, DefaultHeadersAreSentAndWrittenBack) {
  const Text url = Url("/d");
  Text headers;
  WebRequest(url, {.headers = &headers});
  EXPECT_EQ(headers, ConcatText({"Accept: */*\r\nReferer: ", url, "\r\nAccept-Language: zh-cn\r\n",
                                 kUserAgentLine}));
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(HeaderNames(r), (std::vector<std::string>{"Host", "Accept", "Referer",
                                                      "Accept-Language", "User-Agent"}));
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Referer"), server.url("/d"));
  EXPECT_EQ(r.Header("Accept-Language"), "zh-cn");
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");

  // Without normalisation each appended line keeps its leading CR LF.
  Text raw;
  WebRequest(url, {.headers = &raw, .normalizeHeaders = false});
  EXPECT_EQ(raw, ConcatText({"\r\nAccept: */*\r\nReferer: ", url, "\r\nAccept-Language: zh-cn\r\n",
                             kUserAgentLine}));
  EXPECT_EQ(HeaderNames(server.requests().at(1)), HeaderNames(r));

  // Without defaults nothing is added.
  Text none;
  WebRequest(url, {.method = kMethodPost, .headers = &none, .addDefaultHeaders = false});
  EXPECT_EQ(none, Text());
  EXPECT_EQ(HeaderNames(server.requests().at(2)),
            (std::vector<std::string>{"Host", "Content-Length"}));
}

TEST_F(WebRequestTest, ProbesIgnoreCaseAndMatchInsideOtherNames) {
  const Text url = Url("/p");
  Text headers = "accept: text/html\r\nx-referer: a\r\nuser-agent: Mine";
  WebRequest(url, {.method = kMethodPost, .headers = &headers});
  EXPECT_EQ(headers, T("Accept: text/html\r\nX-Referer: a\r\nUser-Agent: Mine\r\n"
                       "Accept-Language: zh-cn\r\n"
                       "Content-Type: application/x-www-form-urlencoded"));
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.Header("Accept"), "text/html");
  EXPECT_EQ(r.HeaderCount("Accept"), 1);
  EXPECT_EQ(r.HeaderCount("Referer"), 0);
  EXPECT_EQ(r.Header("X-Referer"), "a");
  EXPECT_EQ(r.Header("User-Agent"), "Mine");

  // The Referer line, made of the URL, counts as header text for the probes after it.
  const Text probing = Url("/p?q=user-AGENT:x");
  Text completed;
  WebRequest(probing, {.headers = &completed});
  EXPECT_EQ(completed,
            ConcatText({"Accept: */*\r\nReferer: ", probing, "\r\nAccept-Language: zh-cn"}));
  EXPECT_EQ(server.requests().back().HeaderCount("User-Agent"), 0);

  Text typed = "CONTENT-TYPE: text/plain";
  WebRequest(url, {.method = kMethodPost, .headers = &typed});
  EXPECT_EQ(server.requests().back().Header("Content-Type"), "text/plain");
  EXPECT_EQ(server.requests().back().HeaderCount("Content-Type"), 1);
}

TEST_F(WebRequestTest, NormalisedHeaderBlockIsWrittenBackAndSent) {
  Text headers =
      "\r\ncontent-type: text/plain\r\nx-my-id:7\r\nbad line\r\n\r\ncache-control: no-cache\r\n";
  WebRequest(Url("/n"), {.headers = &headers, .addDefaultHeaders = false});
  EXPECT_EQ(headers, T("Content-Type: text/plain\r\nX-My-Id:7\r\nCache-Control: no-cache"));
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(HeaderNames(r),
            (std::vector<std::string>{"Host", "Content-Type", "X-My-Id", "Cache-Control"}));
  EXPECT_EQ(r.Header("X-My-Id"), "7");
}

// The process keeps the last few header blocks it worked out; more callers' blocks than it keeps,
// taken in turn and again, each go out as their own.
TEST_F(WebRequestTest, MoreHeaderBlocksThanAreKeptEachGoOutAsGiven) {
  const Text url = Url("/many");
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < KeptHeaders::kEntries + 2; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", block " << i);
      server.ClearRequests();
      const std::string n = std::to_string(i);
      Text headers = Text("x-n: " + n + "\r\nuser-agent: ua" + n);
      WebRequest(url, {.method = i % 2 == 0 ? kMethodPost : kMethodGet, .headers = &headers});
      EXPECT_EQ(
          headers,
          ConcatText({Text("X-N: " + n + "\r\nUser-Agent: ua" + n + "\r\nAccept: */*\r\nReferer: "),
                      url,
                      i % 2 == 0 ? Text("\r\nAccept-Language: zh-cn\r\nContent-Type: "
                                        "application/x-www-form-urlencoded")
                                 : Text("\r\nAccept-Language: zh-cn")}));
      ASSERT_EQ(server.requestCount(), 1u);
      const RecordedRequest r = server.requests()[0];
      EXPECT_EQ(r.Header("X-N"), n);
      EXPECT_EQ(r.Header("User-Agent"), "ua" + n);
      EXPECT_EQ(r.Header("Content-Type").has_value(), i % 2 == 0);
    }
  }
}

TEST_F(WebRequestTest, KeepAliveLineIsDroppedOnlyFromAMultiLineBlock) {
  struct Case {
    const char* headers;
    std::optional<std::string> connection;
  };
  const Case cases[] = {
      {.headers = "Connection: keep-alive\r\nX-A: 1", .connection = std::nullopt},
      {.headers = "Connection: close\r\nX-A: 1", .connection = "close"},
      {.headers = "Connection: Keep-Alive\r\nX-A: 1", .connection = "Keep-Alive"},
      {.headers = "connection: keep-alive\r\nX-A: 1",
       .connection = "keep-alive"},  // not normalised: name differs
      {.headers = "Connection: keep-alive", .connection = "keep-alive"},  // single line: sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    server.ClearRequests();
    Text headers = c.headers;
    WebRequest(Url("/k"),
               {.headers = &headers, .addDefaultHeaders = false, .normalizeHeaders = false});
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].Header("Connection"), c.connection);
  }
}

TEST_F(WebRequestTest, CookiesAreSentCleanedAndMergedWithTheReplys) {
  server.SetHandler([](const RecordedRequest&) {
    return Reply::Ok("c")
        .Header("Set-Cookie", "a=1; path=/")
        .Header("Set-Cookie", "b=2")
        .Header("set-cookie", "c=3")
        .Header("Set-Cookie", "gone=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT");
  });
  // Given: sent (with "Cookie:" taken out) and merged into.
  Text cookies = "Cookie: b=0; gone=1; z=9";
  Text updated = "untouched";
  WebRequest(Url("/c"), {.cookies = &cookies, .updatedCookies = &updated});
  EXPECT_EQ(server.requests().at(0).Header("Cookie"), "b=0; gone=1; z=9");
  EXPECT_EQ(updated, T("a=1; b=2; z=9"));
  EXPECT_EQ(cookies, updated);

  // Given but not merged: the reply's own cookies, and the cleaned text written back.
  cookies = "Cookie: a=1";
  WebRequest(Url("/c"),
             {.cookies = &cookies, .updatedCookies = &updated, .mergeReplyCookies = false});
  EXPECT_EQ(cookies, T(" a=1"));
  EXPECT_EQ(updated, T("a=1; b=2; gone=deleted"));
  EXPECT_EQ(server.requests().at(1).Header("Cookie"), "a=1");

  // Omitted: no "Cookie" header and no merge.
  WebRequest(Url("/c"), {.updatedCookies = &updated});
  EXPECT_EQ(server.requests().at(2).HeaderCount("Cookie"), 0);
  EXPECT_EQ(updated, T("a=1; b=2; gone=deleted"));

  // Given but empty: the empty "Cookie" header is not put on the wire.
  Text empty;
  WebRequest(Url("/c"), {.cookies = &empty, .updatedCookies = &updated});
  EXPECT_EQ(server.requests().at(3).HeaderCount("Cookie"), 0);
  EXPECT_EQ(empty, T("a=1; b=2"));
}

TEST_F(WebRequestTest, ReplyHeadersAndStatusAreHandedBack) {
  server.SetHandler([](const RecordedRequest&) {
    return Reply::WithStatus(404, "missing").Header("X-Why", "gone");
  });
  Text replyHeaders;
  std::int32_t status = 0;
  const Bytes body = WebRequest(Url("/x"), {.replyHeaders = &replyHeaders, .status = &status});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.bytes(), "missing");
  EXPECT_EQ(replyHeaders, T("X-Why: gone\r\nContent-Length: 7\r\n"));
}

TEST_F(WebRequestTest, RedirectsFollowedOrNot) {
  server.SetHandler([](const RecordedRequest& r) {
    return r.Path() == "/old" ? Reply::Redirect(302, "/new") : Reply::Ok("new place");
  });
  std::int32_t status = 0;
  Text replyHeaders;
  EXPECT_EQ(WebRequest(Url("/old"), {.status = &status}).bytes(), "new place");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.requestCount(), 2u);

  server.ClearRequests();
  EXPECT_EQ(WebRequest(Url("/old"),
                       {.replyHeaders = &replyHeaders, .status = &status, .noRedirect = true})
                .bytes(),
            "moved");
  EXPECT_EQ(status, 302);
  EXPECT_NE(FindText(replyHeaders, "Location: /new\r\n"), -1);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(WebRequestTest, TimeoutSecondsBecomeTheObjectsTimeouts) {
  struct Case {
    std::int32_t seconds;
    std::optional<std::int32_t> ms;  // nullopt: SetTimeouts not called
  };
  const Case cases[] = {{.seconds = -1, .ms = std::nullopt},
                        {.seconds = 0, .ms = 15000},
                        {.seconds = -5, .ms = 15000},
                        {.seconds = 3, .ms = 3000},
                        {.seconds = 1, .ms = 1000},
                        {.seconds = 2147483, .ms = 2147483000},
                        {.seconds = 2147484, .ms = 2147483647},
                        {.seconds = 2147483647, .ms = 2147483647}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto recorder = std::make_shared<RecordingRequest>();
    WebRequest(Url("/t"),
               {.timeoutSeconds = c.seconds, .requestObject = AutomationObject(recorder)});
    const auto calls = recorder->CallsOf("SetTimeouts");
    if (!c.ms) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<Variant>{Variant(*c.ms), Variant(*c.ms), Variant(*c.ms),
                                                   Variant(*c.ms)}));
  }
}

TEST_F(WebRequestTest, StallingServerReturnsWithinTheTimeout) {
  server.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  std::int32_t status = -1;
  Text replyHeaders = "before";
  const auto start = Clock::now();
  const Bytes body = WebRequest(
      Url("/stall"), {.replyHeaders = &replyHeaders, .status = &status, .timeoutSeconds = 1});
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(replyHeaders, Text());
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 10s);

  // -1 leaves the object's own limits in force: here a short one set beforehand.
  AutomationObject object(platform::CreateHttpRequest());
  object.Call("SetTimeouts", {500, 500, 500, 500});
  const auto again = Clock::now();
  WebRequest(Url("/stall"), {.status = &status, .timeoutSeconds = -1, .requestObject = object});
  EXPECT_LT(Clock::now() - again, 10s);
  EXPECT_EQ(status, 0);
}

class WebRequestProxyTest : public WebRequestTest {
 protected:
  void SetUp() override {
    WebRequestTest::SetUp();
    ASSERT_TRUE(proxy.Start());
    proxy.SetHandler([](const RecordedRequest& r) { return TestHttpServer::Forward(r); });
    server.SetHandler([](const RecordedRequest&) { return Reply::Ok("from origin"); });
  }
  TestHttpServer proxy;
};

TEST_F(WebRequestProxyTest, ProxyWithBasicCredentials) {
  auto recorder = std::make_shared<RecordingRequest>();
  std::int32_t status = 0;
  const Bytes body = WebRequest(Url("/via"), {.status = &status,
                                              .proxy = Text(proxy.hostPort()),
                                              .proxyUser = "user",
                                              .proxyPassword = "pa:ss",
                                              .requestObject = AutomationObject(recorder)});
  EXPECT_EQ(body.bytes(), "from origin");
  EXPECT_EQ(status, 200);
  const RecordedRequest seen = proxy.requests().at(0);
  EXPECT_EQ(seen.target, server.url("/via"));
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(server.requests().at(0).HeaderCount("Proxy-Authorization"), 0);
  const auto credentials = recorder->CallsOf("SetCredentials");
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].args,
            (std::vector<Variant>{Variant(u"user"), Variant(u"pa:ss"), Variant(std::int32_t{1})}));
  EXPECT_EQ(recorder->CallsOf("SetProxy").at(0).args,
            (std::vector<Variant>{Variant(std::int32_t{2}),
                                  Variant(platform::Utf8ToUtf16(proxy.hostPort()))}));
}

TEST_F(WebRequestProxyTest, CredentialFlagsZeroSendsNoProxyAuthorization) {
  auto recorder = std::make_shared<RecordingRequest>();
  WebRequest(Url("/zero"), {.proxy = Text(proxy.hostPort()),
                            .proxyUser = "user",
                            .proxyPassword = "pw",
                            .credentialFlags = 0,
                            .requestObject = AutomationObject(recorder)});
  EXPECT_EQ(proxy.requests().at(0).HeaderCount("Proxy-Authorization"), 0);
  const auto credentials = recorder->CallsOf("SetCredentials");
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].args.at(2), Variant(std::int32_t{0}));
  for (const auto& call : recorder->CallsOf("SetRequestHeader")) {
    EXPECT_NE(call.args.at(0), Variant(u"Proxy-Authorization"));
  }

  // A user without a proxy sets no credentials at all.
  auto direct = std::make_shared<RecordingRequest>();
  WebRequest(
      Url("/direct"),
      {.proxyUser = "user", .proxyPassword = "pw", .requestObject = AutomationObject(direct)});
  EXPECT_TRUE(direct->CallsOf("SetCredentials").empty());
  EXPECT_TRUE(direct->CallsOf("SetProxy").empty());
  EXPECT_EQ(server.requests().back().HeaderCount("Proxy-Authorization"), 0);
}

TEST_F(WebRequestTest, ByteBodyWithZeroBytesTravelsIntactBothWays) {
  server.SetHandler(
      [](const RecordedRequest& r) { return Reply::Ok(r.body, "application/octet-stream"); });
  const std::string raw("\0\x01\x02\0\xff\xfe\0", 7);
  const Bytes body = WebRequest(
      Url("/echo"), {.method = kMethodPost, .textBody = "ignored", .bytesBody = Bytes(raw)});
  EXPECT_EQ(body.bytes(), raw);
  EXPECT_EQ(server.requests().at(0).body, raw);
}

TEST_F(WebRequestTest, TextBodyGoesOutAsUtf8) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok(r.body); });
  // "中文" in code page 936.
  const Bytes body =
      WebRequest(Url("/u"), {.method = kMethodPost, .textBody = "q=\xd6\xd0\xce\xc4"});
  EXPECT_EQ(server.requests().at(0).body, "q=\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(body.bytes(), "q=\xe4\xb8\xad\xe6\x96\x87");
}

TEST_F(WebRequestTest, GivenButEmptyRequestObjectFailsEveryCallSilently) {
  Text headers = "x-a: 1";
  Text replyHeaders = "stale";
  Text updated = "stale";
  std::int32_t status = 77;
  const Bytes body = WebRequest(Url("/e"), {.updatedCookies = &updated,
                                            .headers = &headers,
                                            .replyHeaders = &replyHeaders,
                                            .status = &status,
                                            .requestObject = AutomationObject()});
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(replyHeaders, Text());
  EXPECT_EQ(updated, Text());
  EXPECT_EQ(FindText(headers, "X-A: 1\r\nAccept: */*\r\nReferer: "), 1);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(WebRequestTest, SharedRequestObjectStaysWithTheCaller) {
  AutomationObject object(platform::CreateHttpRequest());
  WebRequest(Url("/shared"), {.requestObject = object});
  ASSERT_FALSE(object.IsEmpty());
  EXPECT_EQ(object.ReadNumber("Status"), 200);
  EXPECT_EQ(object.dispatch().use_count(), 1);
}

TEST_F(WebRequestTest, FailedCreationLeavesEveryOutParameterUntouched) {
  platform::UnregisterClass(platform::kHttpRequestProgId);
  Text cookies = "Cookie: a=1";
  Text updated = "u";
  Text headers = "h: 1";
  Text replyHeaders = "r";
  std::int32_t status = 42;
  const std::int32_t apartments = platform::ApartmentInitCount();
  const Bytes body = WebRequest(Url("/none"), {.cookies = &cookies,
                                               .updatedCookies = &updated,
                                               .headers = &headers,
                                               .replyHeaders = &replyHeaders,
                                               .status = &status});
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(cookies, T("Cookie: a=1"));
  EXPECT_EQ(updated, T("u"));
  EXPECT_EQ(headers, T("h: 1"));
  EXPECT_EQ(replyHeaders, T("r"));
  EXPECT_EQ(status, 42);
  EXPECT_EQ(platform::ApartmentInitCount(), apartments);  // initialised and taken back
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(WebRequestTest, EveryReturnTakesBackItsApartment) {
  const std::int32_t before = platform::ApartmentInitCount();
  WebRequest(Url("/a"));
  EXPECT_EQ(platform::ApartmentInitCount(), before);
  ASSERT_TRUE(platform::Succeeded(platform::CoInitialize(nullptr)));
  WebRequest(Url("/a"));  // nested inside the caller's own initialisation
  EXPECT_EQ(platform::ApartmentInitCount(), before + 1);
  platform::CoUninitialize();
}

TEST_F(WebRequestTest, HeaderInjectionIsRefused) {
  // A lone LF does not split the block, so the whole line reaches the object, which refuses it.
  Text headers = "X-A: 1\nInjected: yes";
  WebRequest(Url("/i"), {.headers = &headers, .addDefaultHeaders = false});
  Text cookies = "a=1\r\nInjected: yes";
  WebRequest(Url("/i"), {.cookies = &cookies});
  WebRequest(Url("/i\r\nInjected: yes"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the malformed URL never went out
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.head.find("Injected"), std::string::npos);
    EXPECT_EQ(r.HeaderCount("X-A"), 0);
    EXPECT_EQ(r.HeaderCount("Cookie"), 0);
  }
}

TEST_F(WebRequestTest, BodyOverTheCapFailsCleanly) {
  server.SetHandler([](const RecordedRequest&) { return Reply::Endless(); });
  std::int32_t status = -1;
  Text replyHeaders = "before";
  const Bytes body = WebRequest(Url("/flood"), {.replyHeaders = &replyHeaders, .status = &status});
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(replyHeaders, Text());
}

TEST_F(WebRequestTest, MaxReplyBytesLowersTheObjectsCap) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok(r.target.substr(1)); });
  auto recording = std::make_shared<RecordingRequest>();
  const AutomationObject object(recording);
  EXPECT_EQ(WebRequest(Url("/12345678"), {.requestObject = object, .maxReplyBytes = 8}),
            Bytes(std::string_view("12345678")));
  const auto caps = recording->CallsOf("MaxResponseBodySize");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].args, std::vector<Variant>{Variant(std::int32_t{8})});

  std::int32_t status = -1;
  EXPECT_TRUE(WebRequest(Url("/123456789"), {.status = &status, .maxReplyBytes = 8}).empty());
  EXPECT_EQ(status, 0);
  // Not given (or not above 0): the object's own cap, untouched.
  auto untouched = std::make_shared<RecordingRequest>();
  WebRequest(Url("/123456789"), {.requestObject = AutomationObject(untouched)});
  WebRequest(Url("/123456789"),
             {.requestObject = AutomationObject(untouched), .maxReplyBytes = -5});
  EXPECT_TRUE(untouched->CallsOf("MaxResponseBodySize").empty());
}

TEST_F(WebRequestTest, SeveralThreadsAtOnce) {
  server.SetHandler([](const RecordedRequest& r) {
    return Reply::Ok(r.body).Header("Set-Cookie", "seen=" + r.Path().substr(1) + "; path=/");
  });
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Text cookies = T("thread=" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::int32_t status = 0;
        const Bytes body = WebRequest(Url("/" + id), {.method = kMethodPost,
                                                      .textBody = T("n=" + id),
                                                      .cookies = &cookies,
                                                      .status = &status});
        if (status == 200 && body.bytes() == "n=" + id &&
            cookies == T("seen=" + id + "; thread=" + std::to_string(t))) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kelvaro
