// WebRequest: one HTTP exchange through the HTTP request automation object
// ("WinHttp.WinHttpRequest.5.1"), with default headers, time-outs, a proxy with credentials and
// cookie bookkeeping. Returns the reply body; empty when there is none or the exchange failed.
//
//   Bytes body = WebRequest(url, {.method = kMethodPost, .textBody = form});
//   Text cookies = "sid=1";
//   WebRequest(url, {.cookies = &cookies, .status = &status});  // cookies merged on return
//
// Nothing is kept between calls, nothing throws and nothing is logged: a failed exchange shows as
// empty bytes and status 0. The routine initialises the automation layer on the calling thread
// and takes that back before it returns, so any thread may call it, several at once.
#pragma once

#include <cstdint>
#include <optional>

#include "support/automation_object.h"
#include "support/text.h"

namespace kelvaro {

// The numbers WebRequestParameters::method takes, one for each request method.
inline constexpr std::int32_t kMethodGet = 0;
inline constexpr std::int32_t kMethodPost = 1;
inline constexpr std::int32_t kMethodHead = 2;
inline constexpr std::int32_t kMethodPut = 3;
inline constexpr std::int32_t kMethodOptions = 4;
inline constexpr std::int32_t kMethodDelete = 5;
inline constexpr std::int32_t kMethodTrace = 6;
inline constexpr std::int32_t kMethodConnect = 7;

// The parameters after the URL, gathered in one struct so that designated initialisers can name
// any subset. Pointers are the in/out and out parameters (null: omitted); std::optional
// marks the parameters whose absence itself changes what the routine does.
struct WebRequestParameters {
  // One of the kMethod numbers; any other number counts as kMethodGet.
  std::int32_t method = kMethodGet;
  // Sent when bytesBody is empty.
  Text textBody{};
  // In/out. Only when given is a "Cookie" header set (a "Cookie:" inside is removed first and
  // the result written back) and, with mergeReplyCookies, the reply's cookies merged into it.
  Text* cookies = nullptr;
  // Out: the reply's cookies, or the merged cookie text.
  Text* updatedCookies = nullptr;
  // In/out: request header lines separated by CR LF; on return completed with the default
  // headers and normalised.
  Text* headers = nullptr;
  // Out: the reply's header lines, each ended by CR LF.
  Text* replyHeaders = nullptr;
  // Out: the reply's status code (0 when the exchange failed).
  std::int32_t* status = nullptr;
  bool noRedirect = false;
  // Sent as raw bytes when not empty.
  Bytes bytesBody{};
  // Proxy server ("host:port", or "http=host:port;https=host:port"); empty: no proxy.
  Text proxy{};
  // -1: no time-outs set; 1 or more: seconds; anything else: 15 seconds.
  std::int32_t timeoutSeconds = 0;
  Text proxyUser{};
  Text proxyPassword{};
  // Handed to SetCredentials (0 server, 1 proxy); 1 also sends a Basic "Proxy-Authorization".
  std::int32_t credentialFlags = 1;
  // A request object to use instead of creating one; its settings stay on it afterwards.
  std::optional<AutomationObject> requestObject{};
  std::optional<bool> mergeReplyCookies{};  // not given: true
  std::optional<bool> addDefaultHeaders{};  // not given: true
  std::optional<bool> normalizeHeaders{};   // not given: true
  // A cap on the reply body in bytes below the request object's own (64 MiB); 0 or less: that
  // one. A longer body fails the exchange, which then gives empty bytes.
  std::int32_t maxReplyBytes = 0;
};

Bytes WebRequest(const Text& url, const WebRequestParameters& parameters = {});

}  // namespace kelvaro
