#include "web/web_request.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/com.h"
#include "platform/http_request.h"
#include "web/cookie_merge.h"
#include "web/header_helpers.h"

namespace kelvaro {
namespace {

// The name of each method, indexed by its number.
constexpr std::array<const char*, kMethodConnect + 1> kMethods = {
    "GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};

// Appends CR LF and `line` unless `probe` occurs anywhere in `headers` (any case).
void AddDefaultHeader(Text& headers, const Text& probe, const Text& line) {
  if (FindText(headers, probe, std::nullopt, true) == -1) {
    headers = ConcatText({headers, "\r\n", line});
  }
}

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

}  // namespace

Bytes WebRequest(const Text& url, const WebRequestParameters& p) {
  // 1.
  const bool mergeReplyCookies = p.mergeReplyCookies.value_or(true);
  const bool addDefaultHeaders = p.addDefaultHeaders.value_or(true);
  const bool normalizeHeaders = p.normalizeHeaders.value_or(true);

  // 2. Declared before the holder, so the object is released before the apartment goes.
  platform::ApartmentScope apartment;

  // 3.
  const std::int32_t method =
      p.method < kMethodGet || p.method > kMethodConnect ? kMethodGet : p.method;
  const Text methodName(kMethods[static_cast<std::size_t>(method)]);

  // 4. Nothing the caller gave is touched when there is no object to talk to.
  AutomationObject http;
  if (p.requestObject) {
    http = *p.requestObject;
  } else if (!http.Create(platform::kHttpRequestProgId)) {
    return Bytes();
  }

  // 5. Seconds are widened before the multiplication: a large count must not overflow.
  if (p.timeoutSeconds != -1) {
    const std::int64_t ms = p.timeoutSeconds >= 1
                                ? std::min<std::int64_t>(std::int64_t{p.timeoutSeconds} * 1000,
                                                         std::numeric_limits<std::int32_t>::max())
                                : 15000;
    const auto each = static_cast<std::int32_t>(ms);
    http.Call("SetTimeouts", {each, each, each, each});
  }

  if (p.maxReplyBytes > 0) {
    http.Write("MaxResponseBodySize", {p.maxReplyBytes});
  }

  // 6.
  if (!p.proxy.empty()) {
    http.Call("SetProxy", {std::int32_t{2}, p.proxy});
  }

  // 7. Server certificates keep being checked: no certificate error is ever ignored.
  http.Call("Open", {methodName, url, false});
  if (p.noRedirect) {
    http.Write("Option", {std::int32_t{6}, std::int32_t{0}});
  }

  // 8.
  Text headers = p.headers ? *p.headers : Text();
  if (addDefaultHeaders) {
    AddDefaultHeader(headers, "Accept:", "Accept: */*");
    AddDefaultHeader(headers, "Referer:", ConcatText({"Referer: ", url}));
    AddDefaultHeader(headers, "Accept-Language:", "Accept-Language: zh-cn");
    AddDefaultHeader(
        headers, "User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
    if (method == kMethodPost) {
      AddDefaultHeader(headers, "Content-Type:", "Content-Type: application/x-www-form-urlencoded");
    }
  }

  // 9.
  if (normalizeHeaders) {
    headers = NormalizeHeaderNames(headers);
  }

  // 10.
  if (!p.proxy.empty() && !p.proxyUser.empty()) {
    http.Call("SetCredentials", {p.proxyUser, p.proxyPassword, p.credentialFlags});
    if (p.credentialFlags == 1) {
      const Text credentials =
          Base64Encode(TextToBytes(ConcatText({p.proxyUser, ":", p.proxyPassword})));
      http.Call("SetRequestHeader", {"Proxy-Authorization", ConcatText({"Basic ", credentials})});
    }
  }

  // 11.
  Text cookies = p.cookies ? *p.cookies : Text();
  if (p.cookies) {
    if (!cookies.empty() && FindText(cookies, "Cookie:", std::nullopt, true) != -1) {
      cookies = ReplaceText(cookies, "Cookie:", Text(), std::nullopt, std::nullopt, false);
    }
    http.Call("SetRequestHeader", {"Cookie", cookies});
  }

  // 12. A line without a colon reaches the object with an empty name, which sets nothing.
  if (FindText(headers, "\r\n") == -1) {
    http.Call("SetRequestHeader", {HeaderName(headers), HeaderValue(headers)});
  } else {
    const TextArray lines = SplitText(headers, "\r\n");
    for (const Text& line : lines.items()) {
      if (line.empty()) {
        continue;
      }
      const Text name = HeaderName(line);
      const Text value = HeaderValue(line);
      if (name == Text("Connection") && value == Text("keep-alive")) {
        continue;
      }
      http.Call("SetRequestHeader", {name, value});
    }
  }

  // 13.
  if (!p.bytesBody.empty()) {
    Variant body = BytesToVariant(p.bytesBody);
    http.Call("Send", {body});
    VariantClear(body);
  } else {
    http.Call("Send", {p.textBody});
  }

  // 14. The body is read last, so that this holder lets go of the object (and with it the
  // object's copy of the body) before the bytes are taken out of the VARIANT: the reply is held
  // twice at most, for that one step. A shared object keeps its reply for its owner.
  // The headers and the status are read only when a result here depends on them: reading them
  // changes nothing on the object, and the inventory check asks for neither.
  const bool headersUsed = p.replyHeaders || p.updatedCookies || (mergeReplyCookies && p.cookies);
  const Text replyHeaders = headersUsed ? http.CallText("GetAllResponseHeaders") : Text();
  const std::int32_t status = p.status ? ToInteger(http.ReadNumber("Status")) : 0;
  Variant replyBody = http.ReadVariant("ResponseBody");
  http.Clear();
  Bytes result = VariantToBytes(replyBody);
  VariantClear(replyBody);

  // 15.
  Text updatedCookies = headersUsed ? ReplyCookies(replyHeaders) : Text();

  // 16. MergeCookies leaves the merged text in `cookies` as well.
  if (mergeReplyCookies && p.cookies) {
    updatedCookies = MergeCookies(cookies, updatedCookies);
  }

  // 17.
  http.Clear();
  if (p.headers) {
    *p.headers = headers;
  }
  if (p.cookies) {
    *p.cookies = cookies;
  }
  if (p.updatedCookies) {
    *p.updatedCookies = updatedCookies;
  }
  if (p.replyHeaders) {
    *p.replyHeaders = replyHeaders;
  }
  if (p.status) {
    *p.status = status;
  }
  return result;
}

}  // namespace kelvaro
