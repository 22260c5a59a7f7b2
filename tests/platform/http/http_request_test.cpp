// The HTTP request object against a real loopback server, through the real libcurl: its
// members, what goes on the wire for each method, body and header, redirects, credentials, proxies
// and certificate checks.
#include "platform/http/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_test_fixture.h"
#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"

namespace kelvaro::platform {
namespace {

using namespace http_test;

// The object is reached as scripts reach it, by name and by class id, and not through its C++
// type. The order matters: the first creation has to be tried before the thread is initialised.
TEST_F(HttpRequestTest, IsCreatedByProgramIdentifierAndClassIdOnAnInitialisedThread) {
  RegisterHttpRequestClass();  // a second registration changes nothing
  std::shared_ptr<Dispatch> object;
  Clsid clsid;
  // Looking up the name works on a thread that is not initialised and ignores case. Creating the
  // object is what needs the initialisation.
  ASSERT_EQ(CLSIDFromProgID(u"winhttp.winhttprequest.5.1", clsid), S_OK);
  EXPECT_EQ(CoCreateInstance(clsid, CLSCTX_ALL, object), CO_E_NOTINITIALIZED);

  // Any success code will do, since CoInitialize answers S_FALSE on a thread that is already
  // initialised.
  ASSERT_TRUE(Succeeded(CoInitialize(nullptr)));
  ASSERT_EQ(CoCreateInstance(clsid, CLSCTX_ALL, object), S_OK);
  ASSERT_NE(object, nullptr);
  Clsid fromText;
  // The textual class id must lead to the same creatable class as the program identifier does.
  ASSERT_EQ(CLSIDFromString(kHttpRequestClsid, fromText), S_OK);
  std::shared_ptr<Dispatch> second;
  EXPECT_EQ(CoCreateInstance(fromText, CLSCTX_ALL, second), S_OK);
  CoUninitialize();

  // Member names compare case-insensitively, as automation names do.
  Request request(object);
  // This object was created before CoUninitialize and is used after it. The shared pointer keeps
  // it alive, and its calls still work.
  ASSERT_EQ(request.Call(u"open", {U("GET"), U(server.url("/x")), false}), S_OK);
  ASSERT_EQ(request.Call(u"SEND"), S_OK);
  EXPECT_EQ(request.Status(), 200);
  DispId id;
  EXPECT_EQ(object->GetIdOfName(u"NoSuchMember", id), DISP_E_UNKNOWNNAME);
}

// The body has a zero byte and a byte that is not valid UTF-8, so it comes back whole only if it
// is handled as bytes with a length.
TEST_F(HttpRequestTest, ReturnsTheReplyBodyHeadersAndStatus) {
  server.SetHandler([](const RecordedRequest&) {
    // The length of 4 is given because a plain literal would be cut at the zero byte and send just
    // "a".
    return Reply::WithStatus(201, std::string("a\0b\xff", 4))
        .Header("X-One", "1")
        .Header("X-Two", "");
  });
  Request request;
  ASSERT_EQ(request.Get(server.url("/things?id=7")), S_OK);
  EXPECT_EQ(request.Status(), 201);
  EXPECT_EQ(request.Body(), std::string("a\0b\xff", 4));
  // A header with an empty value is still listed, and the lines keep the order in which the server
  // sent them.
  EXPECT_EQ(request.Headers(), "X-One: 1\r\nX-Two: \r\nContent-Length: 4\r\n");
  Variant body;
  // Read through the raw property call to see the type of the value: a byte array and not text.
  ASSERT_EQ(request.Invoke(u"ResponseBody", DISPATCH_PROPERTYGET, {}, &body), S_OK);
  EXPECT_EQ(body.kind(), VariantKind::ByteArray);
  ASSERT_EQ(server.requests().size(), 1u);
  // The query is sent along with the path.
  EXPECT_EQ(server.requests()[0].target, "/things?id=7");
}

// The server records what arrived, so the table describes the bytes on the wire. POST and PUT
// carry a Content-Length even without a body, and GET gets one as soon as it has a body. HEAD,
// OPTIONS, DELETE and TRACE are tried without a body and send Host alone.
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
    // An empty body is sent by leaving out the argument, not by passing an empty string.
    ASSERT_EQ(*c.body ? request.Send(U(c.body)) : request.Send(), S_OK);
    EXPECT_EQ(request.Status(), 200);
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, c.method);
    // The lists must match exactly, including their order. A header that libcurl adds on its own,
    // such as Accept, would fail the case.
    EXPECT_EQ(HeaderNames(r), c.headers);
    EXPECT_EQ(r.body, c.body);
    if (r.Header("Content-Length")) {
      // For an empty POST or PUT this is "0", which tells the server not to wait for a body.
      EXPECT_EQ(*r.Header("Content-Length"), std::to_string(std::string(c.body).size()));
    }
  }
}

// libcurl has defaults of its own for a POST, among them a content type and, for large bodies, an
// Expect header that waits for the server's consent. Neither may show up here, and what the caller
// has set must arrive unchanged.
TEST_F(HttpRequestTest, LargeBodyGoesWithoutExpectAndCallerHeadersAreSentAsSet) {
  Request request;
  ASSERT_EQ(request.Open("POST", server.url("/big")), S_OK);
  ASSERT_EQ(request.Header("Accept", "*/*"), S_OK);
  ASSERT_EQ(request.Header("content-type", "text/plain"), S_OK);
  // libcurl leaves out a custom header that has nothing after its colon unless it is given in a
  // special form, so an empty value needs care to reach the wire.
  ASSERT_EQ(request.Header("X-Empty", ""), S_OK);
  ASSERT_EQ(request.Header("Content-Length", "3"), S_OK);  // the real length wins
  const std::string body(200000, 'b');
  ASSERT_EQ(request.Send(U(body)), S_OK);
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.HeaderCount("Expect"), 0);
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  // The caller wrote the name in lower case. A count of one shows that it took the place of the
  // default and was not added beside it.
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(r.Header("X-Empty"), "");
  // Had the caller's 3 gone out, the server would have read three bytes as the body and the
  // remaining 199997 as the start of another request.
  EXPECT_EQ(r.Header("Content-Length"), "200000");
  EXPECT_EQ(r.body.size(), body.size());
}

// Names and values with CR, LF or a zero byte are refused, and so are names that are empty or
// contain a blank or a colon. A tab inside a value is allowed.
TEST_F(HttpRequestTest, SetRequestHeaderReplacesAndRefusesWhatCouldInjectALine) {
  struct Case {
    std::string name, value;
    bool accepted;
  };
  // The two strings with zero bytes are built with an explicit length. Without it they would end
  // at the zero byte and be tested as harmless text.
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
  // One request is used for the whole list and sent afterwards, so the check on the wire also
  // shows that a refused header leaves nothing behind and does not spoil the request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    EXPECT_EQ(Succeeded(request.Header(c.name, c.value)), c.accepted);
  }
  // The name matches X-Ok without regard to case. The new spelling goes out along with the new
  // value, and there is one header, not two.
  ASSERT_EQ(request.Header("x-ok", "replaced"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(HeaderNames(r), (std::vector<std::string>{"Host", "x-ok"}));
  EXPECT_EQ(r.Header("X-Ok"), "replaced");
  // The raw head is searched, so an injected line would be found whether or not it parsed as a
  // header.
  EXPECT_EQ(r.head.find("Injected"), std::string::npos);
}

// Cookie is an exception: an empty X-Empty header is sent, but an empty Cookie is left out. The
// three exchanges set it empty, set it to a value, and set a value and then empty it.
TEST_F(HttpRequestTest, CookieWithAnEmptyValueIsNotSent) {
  Request request;
  ASSERT_EQ(request.Open("GET", server.url("/c")), S_OK);
  ASSERT_EQ(request.Header("Cookie", ""), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  // Opening again drops the headers of the previous exchange, so each of the three starts without
  // a Cookie.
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

// Headers and the reply belong to one exchange and end with the next Open. Settings such as the
// handling of redirects belong to the object and stay.
TEST_F(HttpRequestTest, OpenClearsHeadersAndReplyButKeepsSettings) {
  Request request;
  // Set before the first Open, which shows that a setting does not need an open request, unlike a
  // header.
  ASSERT_EQ(request.Redirects(false), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/1")), S_OK);
  ASSERT_EQ(request.Header("X-First", "1"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/2")), S_OK);
  EXPECT_EQ(request.Status(), -1);  // no reply until the next Send
  // The second reply is a redirect because only then can it be seen whether the setting has
  // survived. If it were followed, the status would not be 302.
  server.SetHandler([](const RecordedRequest&) { return Reply::Redirect(302, "/elsewhere"); });
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Status(), 302);  // redirects still off
  EXPECT_EQ(server.requests().at(1).HeaderCount("X-First"), 0);
}

// The server echoes the body, so each case checks both directions: what arrived there and what
// came back.
TEST_F(HttpRequestTest, BodiesGoAsUtf8TextOrRawBytes) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok(r.body); });
  // The length of 9 keeps the leading, middle and trailing zero bytes. Text handling at any point
  // along the way would shorten the body.
  const std::string raw("\0\x01\xff\0zero\0", 9);
  struct Case {
    const char* name;
    Variant body;
    std::string expected;
  };
  // The variant below holds a pointer to this array and not a copy, so the array has to outlive
  // the cases.
  ByteArray referenced{std::vector<std::uint8_t>(raw.begin(), raw.end()), 1, false};
  // Text arrives as UTF-8, here two characters of three bytes each after "name=". Byte arrays go
  // out untouched whether their elements are signed or not, and a number goes as its decimal text.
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

// Part one makes calls before any Open, part two passes bad arguments. The failures are answered
// locally, and the last line confirms that the server saw nothing.
TEST_F(HttpRequestTest, CallsOutOfOrderOrWithBadArgumentsFail) {
  Request request;
  EXPECT_EQ(request.Send(), kHttpErrorCannotCallBeforeOpen);
  EXPECT_EQ(request.Header("X-A", "1"), kHttpErrorCannotCallBeforeOpen);
  EXPECT_EQ(request.Call(u"SetCredentials", {U("u"), U("p"), std::int32_t{0}}),
            kHttpErrorCannotCallBeforeOpen);
  EXPECT_EQ(request.Status(), -1);
  EXPECT_EQ(request.Body(), "<failed>");
  EXPECT_EQ(request.Headers(), "<failed>");

  // The third argument asks for an asynchronous request, which is reported as not implemented
  // instead of being run synchronously in silence.
  EXPECT_EQ(request.Call(u"Open", {U("GET"), U(server.url("/")), true}), E_NOTIMPL);
  // The url is missing. A wrong number of arguments has its own code.
  EXPECT_EQ(request.Call(u"Open", {U("GET")}), DISP_E_BADPARAMCOUNT);
  EXPECT_TRUE(Failed(request.Open("GE T", server.url("/"))));
  EXPECT_TRUE(Failed(request.Open("", server.url("/"))));
  // One bad value among four is enough to refuse the call, as is a missing fourth value on the
  // next line.
  EXPECT_TRUE(Failed(request.Call(u"SetTimeouts", {1, 1, 1, -2})));
  EXPECT_TRUE(Failed(request.Call(u"SetTimeouts", {1, 1, 1})));
  EXPECT_TRUE(Failed(request.Invoke(u"Option", DISPATCH_PROPERTYPUT, {std::int32_t{4}, 0x3300})));
  // A valid Open comes first because SetCredentials fails without one. The two failures that
  // follow are then due to their arguments.
  ASSERT_EQ(request.Open("GET", server.url("/")), S_OK);
  EXPECT_TRUE(Failed(request.Call(u"SetCredentials", {U("u"), U("p"), std::int32_t{2}})));
  // A line break in the user name is refused, as it is in a header value.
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
  // Each case fails for a different reason: the url, the asynchronous flag, the method and the
  // scheme. A failure must close the earlier request no matter which of these checks finds it.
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
    // The server's record is not cleared between the cases, so the count is compared with its
    // value before the failed Open and not with a fixed number.
    const std::size_t sent = server.requests().size();
    EXPECT_TRUE(Failed(request.Call(u"Open", c.open)));
    EXPECT_EQ(request.Send(), kHttpErrorCannotCallBeforeOpen);
    // The reply of the first exchange is gone as well, so its 200 cannot be taken for the result
    // of the failed one.
    EXPECT_EQ(request.Status(), -1);
    EXPECT_EQ(request.Body(), "<failed>");
    EXPECT_EQ(server.requests().size(), sent);
  }
}

// On 301, 302 and 303 the second request is a GET and the body is dropped. On 307 and 308 the
// method and the body are repeated as they were.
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
    // One request for the form and one for the target. The second is the one whose method and body
    // the table describes.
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
    // The number after the slash is raised by one, so "/0" leads to "/1" and so on without end.
    // Each address is new, so counting the hops is what has to stop the chain.
    int n = std::atoi(r.Path().c_str() + 1);
    return Reply::Redirect(302, "/" + std::to_string(n + 1));
  });
  Request request;
  // Ten redirects are followed: /0 -> ... -> /10 is the eleventh request, whose redirect fails.
  EXPECT_EQ(request.Get(server.url("/0")), kHttpErrorRedirectFailed);
  // The first request and ten followed redirects make eleven. A twelfth would mean that the limit
  // is off by one.
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_TRUE(Failed(request.Get(server.url("/ftp"))));
  // Following this one would let a server have a local file read and returned as its reply. Just
  // as for ftp, the exchange fails instead of handing out the redirect.
  EXPECT_TRUE(Failed(request.Get(server.url("/file"))));
}

// The credentials are given in advance but used only in answer to a 401, so the exchange takes two
// requests although the caller sends once.
TEST_F(HttpRequestTest, ServerCredentialsAnswerAChallenge) {
  server.SetHandler([](const RecordedRequest& r) {
    if (r.Header("Authorization") != "Basic dXNlcjpwYXNz") {
      return Reply::WithStatus(401).Header("WWW-Authenticate", "Basic realm=\"test\"");
    }
    return Reply::Ok("welcome");
  });
  Request request;
  ASSERT_EQ(request.Open("GET", server.url("/private")), S_OK);
  // This has to come after Open, since the call fails on an object that is not open. The last
  // argument chooses the receiver: 0 here for the server, 1 in the proxy test for the proxy.
  ASSERT_EQ(request.Call(u"SetCredentials", {U("user"), U("pass"), std::int32_t{0}}), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Status(), 200);
  EXPECT_EQ(request.Body(), "welcome");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].HeaderCount("Authorization"), 0);  // never offered unasked
}

// Two loopback servers take part: the inherited one is the origin and the second acts as the
// proxy, passing on what it gets. Comparing their records shows which way a request went and what
// each side was told.
class HttpProxyTest : public HttpRequestTest {
 protected:
  void SetUp() override {
    HttpRequestTest::SetUp();
    ASSERT_TRUE(proxy.Start());
    proxy.SetHandler([](const RecordedRequest& r) { return TestHttpServer::Forward(r); });
    // The origin answers with the target it received, so the body shows the form of the request
    // after the proxy.
    server.SetHandler([](const RecordedRequest& r) { return Reply::Ok("origin " + r.target); });
  }
  TestHttpServer proxy;
};

// The header for the proxy is set by the caller like any other. It must reach the proxy and must
// not reach the origin.
TEST_F(HttpProxyTest, RequestsGoThroughTheNamedProxy) {
  Request request;
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  ASSERT_EQ(request.Open("GET", server.url("/via?x=1")), S_OK);
  ASSERT_EQ(request.Header("Proxy-Authorization", "Basic dTpw"), S_OK);
  ASSERT_EQ(request.Send(), S_OK);
  EXPECT_EQ(request.Body(), "origin /via?x=1");
  const RecordedRequest seen = proxy.requests().at(0);
  // A proxy is given the whole url as the target, because it needs to know the host. The origin
  // gets just the path and query, as the body above shows.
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
  // The url is plain http in every case. A matching http entry is used wherever it stands in the
  // list, and an entry without a scheme serves as the fallback. With an https entry alone the
  // request goes directly. In the last case the scheme belongs to the proxy's own address and is
  // not an entry of a list.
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
    // The origin is reached once either way, because the proxy forwards. The route shows in the
    // counts of the other two.
    EXPECT_EQ(server.requestCount(), 1u);
    if (c.direct) {
      // A direct request has the short form of the target, not the whole url.
      EXPECT_EQ(server.requests()[0].target, "/p");
    }
  }
}

// The proxy refuses the tunnel, so no TLS begins and the plain server can serve as the target.
// What the proxy saw up to then is the subject of the test.
TEST_F(HttpProxyTest, HttpsGoesThroughATunnelWithTheCredentialsOnlyInTheConnect) {
  proxy.SetHandler([](const RecordedRequest&) { return Reply::WithStatus(403); });
  Request request;
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  // Built by hand because the server's own url has the http scheme.
  ASSERT_EQ(request.Open("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/s"), S_OK);
  ASSERT_EQ(request.Header("Proxy-Authorization", "Basic dTpw"), S_OK);
  ASSERT_EQ(request.Header("X-For-Server", "1"), S_OK);
  EXPECT_TRUE(Failed(request.Send()));  // the tunnel is refused
  const RecordedRequest seen = proxy.requests().at(0);
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, server.hostPort());
  // X-For-Server is missing here. Headers meant for the server belong inside the encrypted tunnel,
  // and the proxy would read them if they were put on the CONNECT.
  EXPECT_EQ(HeaderNames(seen), (std::vector<std::string>{"Host", "Proxy-Authorization"}));
}

TEST_F(HttpProxyTest, BypassDirectAndBadSettings) {
  Request request;
  // The third argument lists hosts to be reached without the proxy. The origin's address is on it,
  // so the proxy sees nothing although it is set.
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort()), U("127.0.0.1")}),
            S_OK);
  ASSERT_EQ(request.Get(server.url("/bypassed")), S_OK);
  EXPECT_EQ(proxy.requestCount(), 0u);
  // The proxy is named again, this time without exceptions, so that the direct setting on the next
  // line has something to override.
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{2}, U(proxy.hostPort())}), S_OK);
  ASSERT_EQ(request.Call(u"SetProxy", {std::int32_t{1}}), S_OK);
  ASSERT_EQ(request.Get(server.url("/direct")), S_OK);
  EXPECT_EQ(proxy.requestCount(), 0u);

  // These are an empty name, a port out of range, a port that is no number, a line break and a
  // proxy scheme that is not supported. The setting is checked when it is made and not at the next
  // Send.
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
  // The direct setting is still in force here, as the refused ones have not replaced it. The last
  // recorded request is examined because the server also holds the earlier ones.
  EXPECT_EQ(server.requests().back().HeaderCount("Proxy-Authorization"), 0);
}

// The counterpart of the server challenge: the proxy answers 407 until the expected header
// arrives, then forwards. The caller sees just the final 200 from the origin.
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

TEST_F(HttpRequestTest, MaxResponseBodySizeCapsTheReplyAndStaysAcrossOpen) {
  // The body is the path without its slash, so the length of the url decides the length of the
  // reply.
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok(r.target.substr(1)); });
  Request request;
  auto put = [&](Variant value) {
    return request.Invoke(u"MaxResponseBodySize", DISPATCH_PROPERTYPUT, {std::move(value)});
  };
  // A failed read gives -1, which the property refuses as a value and which therefore cannot be
  // mistaken for a cap.
  auto get = [&] {
    Variant v;
    return Succeeded(request.Invoke(u"MaxResponseBodySize", DISPATCH_PROPERTYGET, {}, &v))
               ? v.asInt32()
               : -1;
  };
  // A new object starts at the built-in cap. The property can lower it, but the value one above it
  // is refused further down.
  EXPECT_EQ(get(), static_cast<std::int32_t>(kMaxReplyBodyBytes));
  ASSERT_EQ(put(std::int32_t{8}), S_OK);
  ASSERT_EQ(request.Get(server.url("/12345678")), S_OK);
  EXPECT_EQ(request.Body(), "12345678");
  // Nine bytes against a cap of eight, after a reply of exactly eight was accepted.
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
  // The three refused values have left the earlier setting in place and have not reset it to the
  // default.
  EXPECT_EQ(get(), 8);
}

// Three ways for a secure connection to fail: an unknown issuer, a wrong name and a server without
// TLS. One success in between shows that the first failure was due to trust alone.
TEST_F(HttpsTest, ServerCertificatesAreVerified) {
  TestHttpServer server;
  ASSERT_TRUE(server.StartTls("127.0.0.1"));
  Request request;
  // Self-signed and not trusted: the handshake fails and nothing is sent.
  EXPECT_EQ(request.Get(server.url("/secret")), kHttpErrorSecureFailure);
  EXPECT_EQ(server.requestCount(), 0u);

  // Nothing but the trust changes between the two attempts: the object, the server and the url are
  // the same.
  SetHttpTrustedCertificatesForTesting(server.certificatePem());
  ASSERT_EQ(request.Get(server.url("/secret")), S_OK);
  EXPECT_EQ(request.Status(), 200);
  EXPECT_TRUE(server.requests().at(0).tls);

  // Trusted, but issued for another name.
  TestHttpServer wrongName;
  ASSERT_TRUE(wrongName.StartTls("example.invalid"));
  // This certificate is trusted, so the name is the one thing left to object to. Without this line
  // the failure could come from the missing trust and would prove nothing about the name.
  SetHttpTrustedCertificatesForTesting(wrongName.certificatePem());
  EXPECT_EQ(request.Get(wrongName.url("/")), kHttpErrorSecureFailure);
  // The request must not have been sent before the name was checked, as it may hold secrets.
  EXPECT_EQ(wrongName.requestCount(), 0u);

  // An HTTPS URL to a server that speaks plain HTTP (and waits for more of its request).
  TestHttpServer plain;
  ASSERT_TRUE(plain.Start());
  // Each side may end up waiting for the other here, so the short limits make sure that the call
  // returns.
  ASSERT_EQ(request.Timeouts(1000), S_OK);
  EXPECT_TRUE(Failed(request.Get("https://" + plain.hostPort() + "/")));
}

}  // namespace
}  // namespace kelvaro::platform
