#include "web/web_request.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/automation/apartment.h"
#include "platform/http/http_request.h"
#include "web/cookie_merge.h"
#include "web/header_helpers.h"
#include "web/prepared_headers.h"

namespace kelvaro {
namespace {

// The name of each method, indexed by its number.
constexpr std::array<const char*, kMethodConnect + 1> kMethods = {
    "GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};

// The cookies of the reply's "Set-Cookie" lines, joined by "; ", without their attributes.
Text ReplyCookies(const Text& replyHeaders) {
  Text collected;
  const TextArray lines = SplitText(replyHeaders, "\r\n");
  for (const Text& line : lines.items()) {
    if (TextBefore(line, ": ") != Text("Set-Cookie")) {
      continue;
    }
    const Text entry = FindText(line, ";") != -1
                           ? TrimSpaces(TextBetween(line, "Set-Cookie:", ";"))
                           : TrimSpaces(ReplaceText(line, "Set-Cookie:", Text(), std::nullopt,
                                                    std::nullopt, false));
    collected = ConcatText({collected, entry, "; "});
  }
  if (TextRight(collected, 2) == Text("; ")) {
    collected = TextLeft(collected, TextLength(collected) - 2);
  }
  return collected;
}

// Used when the caller's time-out is neither -1 nor a count of seconds.
constexpr std::int64_t kDefaultTimeoutMilliseconds = 15000;

// The method of the caller's number; a number out of range counts as GET.
std::int32_t MethodOf(const WebRequestParameters& p) {
  return p.method < kMethodGet || p.method > kMethodConnect ? kMethodGet : p.method;
}

// The caller's request object (used as it is, even empty), or a new one; false when none can be
// made.
bool TakeRequestObject(const WebRequestParameters& p, AutomationObject& http) {
  if (p.requestObject) {
    http = *p.requestObject;
    return true;
  }
  return http.Create(platform::kHttpRequestProgId);
}

// Every time-out the same, and the reply cap. Seconds are widened before the multiplication: a
// large count must not overflow.
void ApplyTimeouts(AutomationObject& http, const WebRequestParameters& p) {
  if (p.timeoutSeconds != -1) {
    const std::int64_t ms = p.timeoutSeconds >= 1
                                ? std::min<std::int64_t>(std::int64_t{p.timeoutSeconds} * 1000,
                                                         std::numeric_limits<std::int32_t>::max())
                                : kDefaultTimeoutMilliseconds;
    const auto each = static_cast<std::int32_t>(ms);
    http.Call("SetTimeouts", {each, each, each, each});
  }
  if (p.maxReplyBytes > 0) {
    static const Text& kMaxResponseBodySize =
        *new Text("MaxResponseBodySize");  // never destroyed: checks may run while exit() does
    http.Write(kMaxResponseBodySize, {p.maxReplyBytes});
  }
}

// The proxy is set before the request is opened. Server certificates keep being checked: no
// certificate error is ever ignored.
void OpenRequest(AutomationObject& http, const Text& methodName, const Text& url,
                 const WebRequestParameters& p) {
  if (!p.proxy.empty()) {
    http.Call("SetProxy", {platform::kProxySettingProxy, p.proxy});
  }
  http.Call("Open", {methodName, url, false});
  if (p.noRedirect) {
    http.Write("Option", {platform::kOptionEnableRedirects, std::int32_t{0}});
  }
}

void ApplyProxyCredentials(AutomationObject& http, const WebRequestParameters& p) {
  if (p.proxy.empty() || p.proxyUser.empty()) {
    return;
  }
  http.Call("SetCredentials", {p.proxyUser, p.proxyPassword, p.credentialFlags});
  if (p.credentialFlags == platform::kCredentialsForProxy) {
    const Text credentials =
        Base64Encode(TextToBytes(ConcatText({p.proxyUser, ":", p.proxyPassword})));
    http.Call("SetRequestHeader", {"Proxy-Authorization", ConcatText({"Basic ", credentials})});
  }
}

// Sets the "Cookie" header when the caller gave cookies, and returns them as sent.
Text SendCookies(AutomationObject& http, const WebRequestParameters& p) {
  Text cookies = p.cookies ? *p.cookies : Text();
  if (p.cookies) {
    if (!cookies.empty() && FindText(cookies, "Cookie:", std::nullopt, true) != -1) {
      cookies = ReplaceText(cookies, "Cookie:", Text(), std::nullopt, std::nullopt, false);
    }
    http.Call("SetRequestHeader", {"Cookie", cookies});
  }
  return cookies;
}

// A line without a colon reaches the object with an empty name, which sets nothing.
void SetHeaderLines(AutomationObject& http, const PreparedHeaders& headers) {
  static const Text& kSetRequestHeader =
      *new Text("SetRequestHeader");  // never destroyed: checks may run while exit() does
  for (const PreparedHeaders::Line& line : headers.lines) {
    http.Call(kSetRequestHeader,
              {AutomationArg(headers.Name(line)), AutomationArg(headers.Value(line))});
  }
}

void SendBody(AutomationObject& http, const WebRequestParameters& p) {
  if (!p.bytesBody.empty()) {
    Variant body = BytesToVariant(p.bytesBody);
    http.Call("Send", {body});
    VariantClear(body);
  } else {
    http.Call("Send", {p.textBody});
  }
}

struct Reply {
  Text headers;
  std::int32_t status = 0;
  Bytes body;
};

// The headers and the status are read only when a result depends on them: reading them changes
// nothing on the object, and the inventory check asks for neither. The body is read last, so that
// this holder lets go of the object (and with it the object's copy of the body) before the bytes
// are taken out of the VARIANT: the reply is held twice at most, for that one step. A shared
// object keeps its reply for its owner.
Reply CollectReply(AutomationObject& http, bool headersUsed, bool statusUsed) {
  Reply reply;
  reply.headers = headersUsed ? http.CallText("GetAllResponseHeaders") : Text();
  reply.status = statusUsed ? ToInteger(http.ReadNumber("Status")) : 0;
  Variant replyBody = http.ReadVariant("ResponseBody");
  http.Clear();
  reply.body = VariantToBytes(replyBody);
  VariantClear(replyBody);
  return reply;
}

}  // namespace

Bytes WebRequest(const Text& url, const WebRequestParameters& p) {
  const bool mergeReplyCookies = p.mergeReplyCookies.value_or(true);
  const bool addDefaultHeaders = p.addDefaultHeaders.value_or(true);
  const bool normalizeHeaders = p.normalizeHeaders.value_or(true);

  // Declared before the holder, so the object is released before the apartment goes.
  platform::ApartmentScope apartment;

  const std::int32_t method = MethodOf(p);
  const Text methodName(kMethods[static_cast<std::size_t>(method)]);

  // Nothing the caller gave is touched when there is no object to talk to.
  AutomationObject http;
  if (!TakeRequestObject(p, http)) {
    return Bytes();
  }

  ApplyTimeouts(http, p);
  OpenRequest(http, methodName, url, p);
  // The caller's header lines, completed with the defaults the caller has not set and normalised.
  const std::shared_ptr<const PreparedHeaders> headers =
      PrepareHeadersKept({.callers = p.headers ? p.headers->view() : std::string_view(),
                          .url = url.view(),
                          .post = method == kMethodPost,
                          .addDefaults = addDefaultHeaders,
                          .normalize = normalizeHeaders});
  ApplyProxyCredentials(http, p);
  const Text cookies = SendCookies(http, p);
  SetHeaderLines(http, *headers);
  SendBody(http, p);

  const bool headersUsed = p.replyHeaders || p.updatedCookies || (mergeReplyCookies && p.cookies);
  Reply reply = CollectReply(http, headersUsed, p.status != nullptr);

  Text updatedCookies = headersUsed ? ReplyCookies(reply.headers) : Text();
  Text mergedCookies = cookies;
  if (mergeReplyCookies && p.cookies) {
    // MergeCookies leaves the merged text in its first argument as well.
    updatedCookies = MergeCookies(mergedCookies, updatedCookies);
  }

  if (p.headers) {
    *p.headers = headers->text;
  }
  if (p.cookies) {
    *p.cookies = mergedCookies;
  }
  if (p.updatedCookies) {
    *p.updatedCookies = updatedCookies;
  }
  if (p.replyHeaders) {
    *p.replyHeaders = reply.headers;
  }
  if (p.status) {
    *p.status = reply.status;
  }
  return std::move(reply.body);
}

}  // namespace kelvaro
