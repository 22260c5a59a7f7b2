// Certificates are checked: a check against an exchange whose certificate nobody vouches for fails
// like any exchange without a reply. Proxy credentials go to the proxy, in its header, and
// nowhere else: not to a server, not into any text handed back, not onto the process's output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/check_harness.h"
#include "common/test_http_server.h"
#include "web/header_helpers.h"
#include "web/web_request.h"

namespace kelvaro {
namespace {

using test::CheckHarness;
using test::kInventoryPath;
using test::RecordedRequest;
using test::RegisteredClasses;
using test::Reply;
using test::StockOf;
using test::TestHttpServer;
using namespace std::chrono_literals;

Reply InStock() {
  return Reply::Ok(R"({"invent":5})", "application/json");
}

class TlsCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetHttpTrustedCertificatesForTesting(""); }

  // One check against `centre`; its stock text.
  std::string CheckAgainst(const std::string& centre) {
    checks_.PointAt(centre);
    checks_.ClearLines();
    checks_.RunCheck();
    const auto lines = checks_.Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "<no line>" : StockOf(lines[0]);
  }

  static std::string HttpsCentre(const TestHttpServer& server, const std::string& host) {
    return "https://" + host + ":" + std::to_string(server.port());
  }

  CheckHarness checks_;
};

TEST_F(TlsCheckTest, ASelfSignedCertificateFailsTheExchange) {
  TestHttpServer server;
  ASSERT_TRUE(server.StartTls("127.0.0.1"));
  server.SetHandler([](const RecordedRequest&) { return InStock(); });

  EXPECT_EQ(CheckAgainst(HttpsCentre(server, "127.0.0.1")), "");
  EXPECT_EQ(checks_.alarms(), 0);
  EXPECT_EQ(server.requestCount(), 0u);  // the form never went out

  // The same server with its certificate trusted: the failure above was the certificate's.
  platform::SetHttpTrustedCertificatesForTesting(server.certificatePem());
  EXPECT_EQ(CheckAgainst(HttpsCentre(server, "127.0.0.1")), "5");
  EXPECT_EQ(checks_.alarms(), 1);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TlsCheckTest, ATrustedCertificateForAnotherNameFailsTheExchange) {
  TestHttpServer server;
  ASSERT_TRUE(server.StartTls("exchange.example"));
  server.SetHandler([](const RecordedRequest&) { return InStock(); });
  platform::SetHttpTrustedCertificatesForTesting(server.certificatePem());

  EXPECT_EQ(CheckAgainst(HttpsCentre(server, "127.0.0.1")), "");
  EXPECT_EQ(CheckAgainst(HttpsCentre(server, "localhost")), "");
  EXPECT_EQ(checks_.alarms(), 0);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TlsCheckTest, ARedirectToAnUntrustedServerFailsTheExchange) {
  TestHttpServer secure;
  ASSERT_TRUE(secure.StartTls("127.0.0.1"));
  secure.SetHandler([](const RecordedRequest&) { return InStock(); });
  TestHttpServer plain;
  ASSERT_TRUE(plain.Start());
  plain.SetHandler([&](const RecordedRequest& request) {
    return Reply::Redirect(307, HttpsCentre(secure, "127.0.0.1") + request.target);
  });

  EXPECT_EQ(CheckAgainst(plain.url("")), "");
  EXPECT_EQ(checks_.alarms(), 0);
  EXPECT_EQ(plain.requestCount(), 1u);
  EXPECT_EQ(secure.requestCount(), 0u);
}

// Everything the process writes to its standard output and error while it lives.
class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    path_ = ::testing::TempDir() + "kelvaro-output-" + std::to_string(getpid()) + ".txt";
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(file, 1);
    dup2(file, 2);
    close(file);
  }
  ~OutputCapture() { Stop(); }

  std::string Stop() {
    if (savedOut_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      dup2(savedOut_, 1);
      dup2(savedErr_, 2);
      close(savedOut_);
      close(savedErr_);
      savedOut_ = savedErr_ = -1;
      std::ifstream in(path_, std::ios::binary);
      written_.assign(std::istreambuf_iterator<char>(in), {});
      std::remove(path_.c_str());
    }
    return written_;
  }

 private:
  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::string written_;
};

class ProxyCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origin_.Start());
    ASSERT_TRUE(proxy_.Start());
    origin_.SetHandler(
        [](const RecordedRequest&) { return InStock().Header("Set-Cookie", "sid=1; path=/"); });
    // The proxy answers for the origin itself, so that it sees exactly what our side sent.
    proxy_.SetHandler(
        [](const RecordedRequest&) { return InStock().Header("Set-Cookie", "sid=2; path=/"); });
  }

  // The secret in every form it could leak in.
  std::vector<std::string> Secrets() const {
    const Text pair = ConcatText({user_, Text(":"), password_});
    return {password_.bytes(), pair.bytes(), Base64Encode(TextToBytes(pair)).bytes(),
            Base64Encode(TextToBytes(password_)).bytes()};
  }

  // Fails when any form of the secret stands anywhere in `text`.
  void ExpectNoSecretIn(const std::string& text, const std::string& where) const {
    for (const std::string& secret : Secrets()) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret;
    }
  }

  // One exchange through WebRequest with the proxy settings; every text it hands back is checked.
  Bytes Exchange(const std::string& url, const Text& proxy, std::int32_t flags = 1) {
    Text headers("X-Note: plain");
    Text cookies("a=1");
    Text updatedCookies;
    Text replyHeaders;
    std::int32_t status = 0;
    const Bytes body = WebRequest(Text(url.c_str()), {.method = kMethodPost,
                                                      .textBody = Text("productId=1"),
                                                      .cookies = &cookies,
                                                      .updatedCookies = &updatedCookies,
                                                      .headers = &headers,
                                                      .replyHeaders = &replyHeaders,
                                                      .status = &status,
                                                      .proxy = proxy,
                                                      .proxyUser = user_,
                                                      .proxyPassword = password_,
                                                      .credentialFlags = flags});
    ExpectNoSecretIn(headers.bytes(), "the request header text");
    ExpectNoSecretIn(cookies.bytes(), "the cookie text");
    ExpectNoSecretIn(updatedCookies.bytes(), "the updated cookies");
    ExpectNoSecretIn(replyHeaders.bytes(), "the reply headers");
    ExpectNoSecretIn(ToText(body).bytes(), "the reply body");
    return body;
  }

  // Everything of a request but the one header that is meant to carry the credentials.
  static std::string AllButProxyAuthorization(const RecordedRequest& request) {
    std::string out = request.method + " " + request.target + "\n" + request.body + "\n";
    for (const test::HttpHeader& h : request.headers) {
      if (h.name != "Proxy-Authorization") {
        out += h.name + ": " + h.value + "\n";
      }
    }
    return out;
  }

  RegisteredClasses classes_;
  TestHttpServer origin_;
  TestHttpServer proxy_;
  Text user_{"watcher"};
  Text password_{"s3cr3t-\xC3\xDC\xC2\xEB-pw"};  // with two GBK characters
};

TEST_F(ProxyCredentialsTest, GoOnlyToTheProxyInItsOwnHeader) {
  OutputCapture output;
  const Text proxy(proxy_.hostPort().c_str());
  EXPECT_EQ(ToText(Exchange(origin_.url(kInventoryPath), proxy)).bytes(), R"({"invent":5})");
  // A proxy for https only: the http exchange goes straight to the server, without them.
  const Text httpsOnly(("https=" + proxy_.hostPort()).c_str());
  EXPECT_EQ(ToText(Exchange(origin_.url(kInventoryPath), httpsOnly)).bytes(), R"({"invent":5})");
  // Credentials without a proxy are not used at all.
  EXPECT_EQ(ToText(Exchange(origin_.url(kInventoryPath), Text())).bytes(), R"({"invent":5})");
  // Server credentials (flags 0) are offered only when a server asks; this one does not.
  EXPECT_EQ(ToText(Exchange(origin_.url(kInventoryPath), httpsOnly, 0)).bytes(), R"({"invent":5})");
  // A proxy that is not there, and one that refuses.
  TestHttpServer gone;
  ASSERT_TRUE(gone.Start());
  const Text goneProxy(gone.hostPort().c_str());
  gone.Stop();
  EXPECT_TRUE(Exchange(origin_.url(kInventoryPath), goneProxy).empty());
  TestHttpServer refusing;
  ASSERT_TRUE(refusing.Start());
  refusing.SetHandler([](const RecordedRequest&) {
    return Reply::WithStatus(407, "denied").Header("Proxy-Authenticate", "Basic realm=\"p\"");
  });
  Exchange(origin_.url(kInventoryPath), Text(refusing.hostPort().c_str()));
  const std::string written = output.Stop();

  ExpectNoSecretIn(written, "the process's output");
  // The proxy got the credentials once per request, in the Basic header, and nowhere else.
  ASSERT_EQ(proxy_.requestCount(), 1u);
  const RecordedRequest atProxy = proxy_.requests().at(0);
  EXPECT_EQ(
      atProxy.Header("Proxy-Authorization").value_or(""),
      "Basic " + Base64Encode(TextToBytes(ConcatText({user_, Text(":"), password_}))).bytes());
  ExpectNoSecretIn(AllButProxyAuthorization(atProxy), "the request at the proxy");
  for (const RecordedRequest& request : refusing.requests()) {
    ExpectNoSecretIn(AllButProxyAuthorization(request), "a request at the refusing proxy");
  }
  // The server, reached directly three times, saw none of it.
  ASSERT_EQ(origin_.requestCount(), 3u);
  for (const RecordedRequest& request : origin_.requests()) {
    EXPECT_EQ(request.HeaderCount("Proxy-Authorization"), 0);
    EXPECT_EQ(request.HeaderCount("Authorization"), 0);
    ExpectNoSecretIn(request.head + request.body, "a request at the server");
  }
}

// A redirect to another host through the proxy: each hop goes to the proxy with its header; the
// hops' targets carry no user information.
TEST_F(ProxyCredentialsTest, StayWithTheProxyAcrossRedirects) {
  proxy_.SetHandler([&](const RecordedRequest& request) {
    if (request.Path() == kInventoryPath) {
      return Reply::Redirect(302, origin_.url("/moved"));
    }
    return InStock();
  });
  OutputCapture output;
  EXPECT_EQ(ToText(Exchange("http://exchange.invalid" + std::string(kInventoryPath),
                            Text(proxy_.hostPort().c_str())))
                .bytes(),
            R"({"invent":5})");
  ExpectNoSecretIn(output.Stop(), "the process's output");
  ASSERT_EQ(proxy_.requestCount(), 2u);
  for (const RecordedRequest& request : proxy_.requests()) {
    EXPECT_EQ(request.HeaderCount("Proxy-Authorization"), 1);
    ExpectNoSecretIn(AllButProxyAuthorization(request), "a request at the proxy");
  }
  EXPECT_EQ(origin_.requestCount(), 0u);
}

}  // namespace
}  // namespace kelvaro
