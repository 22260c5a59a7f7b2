// One exchange on a channel: the limits it runs under, what libcurl's callbacks collect of the
// reply (its header lines, its body, how it says its body is framed), the checks on that framing,
// and the loop that runs the transfer until it is done, failed, timed out or cancelled. Internal to
// the HTTP library.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/hresult.h"
#include "platform/http/connection_pool.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform::http {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct Limits {
  std::int64_t resolve = 0, connect = 60000, send = 30000, receive = 30000;  // ms, 0: none
};

struct Exchange {
  enum class Phase { Connecting, Sending, Receiving };
  enum class Overflow { None, Headers, Body };

  Limits limits;
  bool followRedirects = true;
  std::size_t maxBody = kMaxReplyBodyBytes;
  Channel* channel = nullptr;

  Phase phase = Phase::Connecting;
  Clock::time_point lastActivity = Clock::now();
  Clock::time_point receivingSince = Clock::now();  // when the current reply's wait began
  bool draining = false;  // a followed redirect's head is in; its body and the next connect follow
  curl_off_t uploaded = -1, downloaded = -1;

  bool inHeaders = false;
  int replyStatus = 0;
  std::string headers;  // the current reply's header lines, each ended by CR LF
  std::string body;     // the current reply's body
  std::size_t headerBytes = 0;
  Overflow overflow = Overflow::None;

  // How the current reply says its body is framed.
  bool http10 = false;
  bool framingHeaderLast = false;  // the last header line was Content-Length or Transfer-Encoding
  bool sawTransferEncoding = false;
  std::optional<std::uint64_t> contentLength;
  bool badFraming = false;  // the reply's framing contradicts itself or uses a coding not offered

  int requestsSent = 0;
  bool staleConnection = false;  // a kept-alive connection had bytes waiting before our request

  // How long the exchange may go without a byte moving in its current phase; none when unlimited.
  std::optional<Milliseconds> IdleLimit() const {
    switch (phase) {
      case Phase::Connecting:
        // libcurl bounds each connect itself; this catches a stall between a redirect's reply and
        // the next request (the redirect's body still being drained).
        if (limits.connect + limits.resolve > 0 && limits.receive > 0) {
          return Milliseconds(limits.resolve + limits.connect + limits.receive);
        }
        return std::nullopt;
      case Phase::Sending:
        return limits.send > 0 ? std::optional(Milliseconds(limits.send)) : std::nullopt;
      case Phase::Receiving:
        return limits.receive > 0 ? std::optional(Milliseconds(limits.receive)) : std::nullopt;
    }
    return std::nullopt;
  }

  // The receive time-out also bounds each reply as a whole, from the end of its request to its
  // last byte: a server that sends a byte now and then, never pausing as long as the time-out,
  // must not hold the exchange (and its thread) for hours.
  // After a followed redirect's head the exchange drains that reply's body and connects for the
  // next request: the redirect's reply stays bounded as a whole, the connect limits on top, or a
  // server could trickle the body of a 3xx for as long as it liked.
  bool ReplyOverdue(Clock::time_point now) const {
    if (limits.receive <= 0) {
      return false;
    }
    const auto waited = now - receivingSince;
    if (phase == Phase::Receiving) {
      return waited > Milliseconds(limits.receive);
    }
    if (phase == Phase::Connecting && draining && limits.resolve + limits.connect > 0) {
      return waited > Milliseconds(limits.receive + limits.resolve + limits.connect);
    }
    return false;
  }
};

// Whether a header line leaves the reply's framing unambiguous. The request offers no transfer
// coding, so the only one a reply may use is chunked, alone: libcurl would otherwise decode
// gzip or deflate, turning a small reply into any size. Two different lengths, or a length
// beside a transfer coding, leave open where the body ends (and where the next reply on the
// connection begins), so the reply is refused rather than one of them picked. Line folding and
// blanks before the colon would let libcurl and this check read the line differently.
bool FramingHolds(Exchange& x, std::string_view line);

// libcurl's callbacks for one exchange; user is the Exchange. A header line or body piece that
// breaks a cap or the framing returns 0, which stops the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

// Called once the connection for a request is there, new or kept alive, just before the request
// goes out. On a kept-alive connection nothing may have arrived since its last reply: what has
// (a stray reply, a 408 before the server closes, a lone CR LF) answers no request of ours, and
// libcurl, which only looks for the end of the stream, would read it as the reply to this one.
// The exchange is stopped before anything is sent, and Send goes again on a new connection.
int OnConnected(void* user, char*, char*, int, int localPort);

// Runs the configured transfer on the calling thread. Polling in short slices keeps the idle
// watchdog and the process-wide cancel responsive; CancelAllHttpRequests also wakes the poll.
[[nodiscard]] HResult RunTransfer(Channel& channel, Exchange& x);

// A header list in the form libcurl takes, freed with its owner.
struct CurlList {
  curl_slist* list = nullptr;
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { curl_slist_free_all(list); }
  [[nodiscard]] bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      return false;
    }
    list = next;
    return true;
  }
};

}  // namespace kelvaro::platform::http
