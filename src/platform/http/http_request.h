// The HTTP request automation object, program identifier "WinHttp.WinHttpRequest.5.1", on
// libcurl. Every exchange is synchronous: Send returns when the final reply has arrived or the
// exchange has failed.
//
// Members (names compare case-insensitively):
//   SetTimeouts(resolve, connect, send, receive)  milliseconds; 0 or -1: no limit. Resolving and
//       connecting together are bounded by resolve + connect; sending and receiving by the idle
//       time allowed between bytes (send while the request goes out, receive afterwards). The
//       receive limit also bounds each reply as a whole: status line, headers and body must
//       arrive within it after the request has gone out, however steadily the bytes come.
//       Until called: no resolve limit, connect 60000, send 30000, receive 30000.
//   SetProxy(setting[, server[, bypass]])  0 or 1: no proxy; 2: server is "host:port", or a list
//       "http=host:port;https=host:port" from which the entry for the URL's scheme is taken (an
//       entry without "scheme=" serves every scheme); bypass lists host names (";"-separated,
//       "*." prefixes and "<local>" allowed) that are reached directly.
//   Open(method, url[, async])  async must be false. Clears the request headers, credentials and
//       the previous reply; timeouts, proxy and options stay.
//   Option(index)  indexed property; index 6: follow redirects (true by default: up to 10,
//       http and https only, POST turning into GET on 301, 302 and 303).
//   MaxResponseBodySize  property, bytes, 0 to kMaxReplyBodyBytes (the default); kept across
//       Open. A reply body over it ends the exchange with kHttpErrorBodyTooLarge.
//   SetCredentials(user, password, flags)  flags 0: the server, 1: the proxy; offered when the
//       server or proxy asks for them (Basic or Digest).
//   SetRequestHeader(name, value)  sets a header, replacing one of the same name. Refused when
//       the name is empty or not a header token, or name or value holds CR, LF or a zero byte.
//   Send([body])  a string goes on the wire as UTF-8, a byte array as its raw bytes.
//   ResponseBody  the final reply's body as an array of unsigned bytes.
//   GetAllResponseHeaders()  the final reply's header lines, each ended by CR LF, without the
//       status line.
//   Status  the final reply's status code.
// Reading the reply before a successful Send fails.
//
// On the wire the request carries the caller's headers, and of its own only Host and
// Content-Length (a CONNECT to a proxy also Host). A "Cookie" header with an empty value is not
// sent; a "Proxy-Authorization" header goes to the proxy only, never to a server; the body's
// length is always computed, never taken from a caller's "Content-Length".
//
// Server certificates are always verified, against the process's one set of trusted
// certificates (PrepareHttpTrustStore). A reply body over MaxResponseBodySize (or headers over
// kMaxReplyHeaderBytes) ends the exchange as failed. So does a reply whose framing is not plain:
// a transfer coding other than chunked alone (none is offered, so none is decoded; a
// Content-Encoding is not decoded either), Content-Length beside Transfer-Encoding, two
// different lengths, or a framing header folded or with blanks before its colon
// (kHttpErrorInvalidServerResponse).
//
// Idle connections are kept for later requests of any object, but only while nothing waits on
// them: a connection on which bytes or the end of the stream arrived after its reply is closed,
// and the request goes out on a new one. DNS results and TLS sessions are shared process-wide.
// The exchanges in flight at once are bounded (HttpExchangeBoundsStats); past the bound Send fails
// at once with kHttpErrorOutOfHandles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/automation/dispatch.h"
#include "platform/automation/hresult.h"

namespace kelvaro::platform {

inline constexpr char16_t kHttpRequestProgId[] = u"WinHttp.WinHttpRequest.5.1";
inline constexpr char16_t kHttpRequestClsid[] = u"{0241F822-9818-43FD-80B5-EA2F76757CF6}";

// The numbers the members take: SetProxy's settings, Option's index, SetCredentials' flags.
inline constexpr std::int32_t kProxySettingDefault = 0;  // no proxy
inline constexpr std::int32_t kProxySettingDirect = 1;   // no proxy
inline constexpr std::int32_t kProxySettingProxy = 2;    // the named server
inline constexpr std::int32_t kOptionEnableRedirects = 6;
inline constexpr std::int32_t kCredentialsForServer = 0;
inline constexpr std::int32_t kCredentialsForProxy = 1;

inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxReplyHeaderBytes = std::size_t{1} << 20;

// Failures of the request object. The values are fixed, like the automation layer's status codes.
inline constexpr HResult kHttpErrorOutOfHandles = static_cast<HResult>(0x80072EE1);
inline constexpr HResult kHttpErrorTimeout = static_cast<HResult>(0x80072EE2);
inline constexpr HResult kHttpErrorInvalidUrl = static_cast<HResult>(0x80072EE5);
inline constexpr HResult kHttpErrorUnrecognizedScheme = static_cast<HResult>(0x80072EE6);
inline constexpr HResult kHttpErrorNameNotResolved = static_cast<HResult>(0x80072EE7);
inline constexpr HResult kHttpErrorCancelled = static_cast<HResult>(0x80072EF1);
inline constexpr HResult kHttpErrorCannotConnect = static_cast<HResult>(0x80072EFD);
inline constexpr HResult kHttpErrorConnection = static_cast<HResult>(0x80072EFE);
inline constexpr HResult kHttpErrorCannotCallBeforeOpen = static_cast<HResult>(0x80072F44);
inline constexpr HResult kHttpErrorCannotCallBeforeSend = static_cast<HResult>(0x80072F46);
inline constexpr HResult kHttpErrorInvalidServerResponse = static_cast<HResult>(0x80072F78);
inline constexpr HResult kHttpErrorRedirectFailed = static_cast<HResult>(0x80072F7C);
inline constexpr HResult kHttpErrorSecureFailure = static_cast<HResult>(0x80072F8F);
inline constexpr HResult kHttpErrorHeaderTooLarge = static_cast<HResult>(0x80072F97);
inline constexpr HResult kHttpErrorBodyTooLarge = static_cast<HResult>(0x80072F98);

// Registers the request object under kHttpRequestProgId; any number of calls, from any thread.
void RegisterHttpRequestClass();

// A new request object, as the registry's factory makes it.
std::shared_ptr<Dispatch> CreateHttpRequest();

// For program exit: every exchange in flight fails with kHttpErrorCancelled within 100 ms, and so
// does every later Send, until AllowHttpRequests.
void CancelAllHttpRequests();
void AllowHttpRequests();

// The trust store: one for the process, loaded once (the system's certificates, libcurl's
// bundle and directory) and shared by every TLS connection. The first connection that needs it
// loads it, unless this was called before: a program calls it at start-up, off the window's
// thread. Any thread; waits while another thread loads it.
void PrepareHttpTrustStore();

// For tests that run their own TLS server: trust exactly these PEM certificates in place of the
// system's store (empty text: the system's store again), loaded for the next connection.
// Verification itself stays on.
void SetHttpTrustedCertificatesForTesting(std::string pem);

// Counters for tests and benchmarks: the trust store's loads, and TLS handshakes completed, of
// which `resumed` took up a session of an earlier connection.
struct HttpTlsStats {
  long trustStoreLoads = 0;
  long handshakes = 0;
  long resumed = 0;
};
HttpTlsStats GetHttpTlsStats();

// Counters for tests and benchmarks: connections that exchanges of this process have opened so
// far (a request on a kept-alive connection opens none).
struct HttpConnectionStats {
  long connectionsOpened = 0;
};
HttpConnectionStats GetHttpConnectionStats();

// The bound on exchanges in flight at once, taken from the soft open-file limit when the first
// exchange asks (so a program raises that limit before then): each exchange in flight may hold
// five descriptors, and 256 stay for the rest of the program. Past the bound, Send fails at once
// with kHttpErrorOutOfHandles; connections' sockets are bounded as well.
struct HttpExchangeBoundsStats {
  long limit = 0;  // exchanges in flight at once
  long exchangesRefused = 0;
  long peakExchangesInFlight = 0;
  long socketsRefused = 0;
};
HttpExchangeBoundsStats GetHttpExchangeBoundsStats();
// The open-file limit at which the bound allows `exchanges` in flight.
long OpenFilesForHttpExchanges(long exchanges);
// For tests: the bound from now on (below 0: the one the open-file limit gives again).
void SetHttpExchangesInFlightLimitForTesting(long limit);

}  // namespace kelvaro::platform
