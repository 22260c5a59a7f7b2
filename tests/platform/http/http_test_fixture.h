// What the HTTP library's tests share: a driver of one request object through its dispatch
// interface, as the automation layer drives it, and fixtures that register the class and start a
// loopback server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/test_http_server.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/locale_id.h"
#include "platform/automation/variant.h"
#include "platform/codepage/codepage.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform::http_test {

using kelvaro::test::ChunkedBody;
using kelvaro::test::Gzip;
using kelvaro::test::HttpHeader;
using kelvaro::test::RecordedRequest;
using kelvaro::test::Reply;
using kelvaro::test::TestHttpServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::u16string U(std::string_view utf8) {
  return Utf8ToUtf16(utf8);
}

inline Variant Bytes(std::string_view bytes, bool isSigned = false) {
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

inline std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const HttpHeader& h : r.headers) {
    names.push_back(h.name);
  }
  return names;
}

// A registered class, requests allowed, and a loopback server started for each test.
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

// A registered class and requests allowed; each test starts its own TLS servers.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHttpRequestClass();
    AllowHttpRequests();
  }
  void TearDown() override { SetHttpTrustedCertificatesForTesting(""); }
};

}  // namespace kelvaro::platform::http_test
