#include "platform/http/exchange.h"

#include <cstdint>
#include <cstdlib>

#include "platform/base/ascii.h"

namespace kelvaro::platform::http {
namespace {

// A Content-Length of more digits is refused: it is over every cap on a body, and 18 digits
// always fit the 64-bit value they are read into.
constexpr std::size_t kMaxContentLengthDigits = 18;

// The longest wait of one poll of a transfer, in milliseconds: the idle watchdog and the
// process-wide cancel are looked at between polls.
constexpr int kPollSliceMs = 50;

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The elements of a comma-separated header value, one after another, blanks around them and
// empty ones dropped. Read in place: a framing header costs no allocation.
class ListElements {
 public:
  explicit ListElements(std::string_view value) : rest_(value) {}

  // The next element; false when none is left.
  bool Next(std::string_view& element) {
    while (!finished_) {
      const std::size_t comma = rest_.find(',');
      element = TrimBlanks(rest_.substr(0, comma));
      if (comma == std::string_view::npos) {
        finished_ = true;
      } else {
        rest_.remove_prefix(comma + 1);
      }
      if (!element.empty()) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view rest_;
  bool finished_ = false;
};

// A transfer stopped by a callback has no case of its own and falls to the default, so RunTransfer
// looks at the Exchange's flags before it asks here.
HResult MapCurlResult(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpErrorTimeout;
    case CURLE_URL_MALFORMAT:
      return kHttpErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kHttpErrorUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kHttpErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kHttpErrorCannotConnect;
    case CURLE_TOO_MANY_REDIRECTS:
      return kHttpErrorRedirectFailed;
    case CURLE_FILESIZE_EXCEEDED:
      return kHttpErrorBodyTooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return kHttpErrorInvalidServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return kHttpErrorSecureFailure;
    case CURLE_OUT_OF_MEMORY:
      return E_OUTOFMEMORY;
    default:
      return kHttpErrorConnection;
  }
}

// Meant for failures only: CURLM_OK would come out as a connection error.
HResult MapMultiResult(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? E_OUTOFMEMORY : kHttpErrorConnection;
}

}  // namespace

bool FramingHolds(Exchange& x, std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    return !x.framingHeaderLast;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    x.framingHeaderLast = false;
    return true;
  }
  const std::string_view rawName = line.substr(0, colon);
  const std::string_view name = TrimBlanks(rawName);
  const bool coding = EqualsIgnoringAsciiCase(name, "Transfer-Encoding");
  const bool length = EqualsIgnoringAsciiCase(name, "Content-Length");
  x.framingHeaderLast = coding || length;
  if (!coding && !length) {
    return true;
  }
  if (name.size() != rawName.size()) {
    return false;
  }
  ListElements elements(line.substr(colon + 1));
  std::string_view element;
  if (coding) {
    // An HTTP/1.0 reply cannot carry a transfer coding; one that names it is framed wrongly.
    std::string_view more;
    if (x.http10 || x.sawTransferEncoding || !elements.Next(element) || elements.Next(more) ||
        !EqualsIgnoringAsciiCase(element, "chunked")) {
      return false;
    }
    x.sawTransferEncoding = true;
  } else {
    bool any = false;
    while (elements.Next(element)) {
      any = true;
      if (element.size() > kMaxContentLengthDigits) {
        return false;
      }
      std::uint64_t value = 0;
      for (const char c : element) {
        if (c < '0' || c > '9') {
          return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (x.contentLength && *x.contentLength != value) {
        return false;
      }
      x.contentLength = value;
    }
    if (!any) {
      return false;
    }
  }
  return !(x.sawTransferEncoding && x.contentLength);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x.lastActivity = Clock::now();
  // This count is not reset when a new reply begins, so the cap covers the interim replies,
  // redirects and trailers of the exchange together.
  x.headerBytes += n;
  if (x.headerBytes > kMaxReplyHeaderBytes) {
    x.overflow = Exchange::Overflow::Headers;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new reply begins (after an interim reply or a followed redirect): only the last counts.
    x.headers.clear();
    x.body.clear();
    x.inHeaders = true;
    x.http10 = line.substr(0, 8) == "HTTP/1.0";
    x.framingHeaderLast = false;
    x.sawTransferEncoding = false;
    x.contentLength.reset();
    std::size_t space = line.find(' ');
    // For "HTTP/1.1 302 Found" the space is at 8 and the three characters after it give 302. Text
    // that is not a number gives 0.
    x.replyStatus = space == std::string_view::npos
                        ? 0
                        : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (!x.inHeaders) {
    return n;  // trailers after a chunked body
  }
  if (line.empty()) {
    x.inHeaders = false;
    // While the redirect's body drains, the connecting limits apply. receivingSince keeps its
    // value, so ReplyOverdue still counts from the end of the redirect's own request.
    if (x.followRedirects && IsFollowedRedirect(x.replyStatus)) {
      x.phase = Exchange::Phase::Connecting;
      x.draining = true;
    }
    return n;
  }
  if (!FramingHolds(x, line)) {
    x.badFraming = true;
    return 0;
  }
  // A zero byte would cut the header text short further up; it is dropped.
  for (;;) {
    const std::size_t zero = line.find('\0');
    x.headers.append(line.substr(0, zero));
    if (zero == std::string_view::npos) {
      break;
    }
    line.remove_prefix(zero + 1);
  }
  // The line end was stripped above; adding it back gives lines that came with a bare LF the same
  // ending.
  x.headers += "\r\n";
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x.lastActivity = Clock::now();
  // A body of exactly maxBody bytes is allowed. With a cap of 10 and 8 bytes held, a piece of 2 is
  // kept, and a piece of 3 stops the transfer with none of it added.
  if (x.body.size() + n > x.maxBody) {
    x.overflow = Exchange::Overflow::Body;
    return 0;
  }
  x.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(user);
  // Any change counts as activity, not just growth, so a counter that starts again from zero is
  // movement too.
  if (ulnow != x.uploaded || dlnow != x.downloaded) {
    x.uploaded = ulnow;
    x.downloaded = dlnow;
    x.lastActivity = Clock::now();
  }
  // A request without a body has 0 of 0 bytes to send, so it moves on at the first call in this
  // phase.
  if (x.phase == Exchange::Phase::Sending && ulnow >= ultotal) {
    x.phase = Exchange::Phase::Receiving;
    x.lastActivity = Clock::now();
    // ReplyOverdue measures the whole reply from this moment, however often lastActivity is
    // renewed later.
    x.receivingSince = x.lastActivity;
  }
  return 0;
}

int OnConnected(void* user, char*, char*, int, int localPort) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.channel) {
    if (Channel::Socket* socket = x.channel->SocketWithLocalPort(localPort)) {
      // Only a socket that has already carried a request is tested. On a new one, early bytes can
      // belong to the connection itself, such as TLS session tickets.
      if (socket->requests > 0 && SomethingWaits(socket->fd)) {
        x.staleConnection = true;
        return CURL_PREREQFUNC_ABORT;
      }
      ++socket->requests;
    }
  }
  // An aborted attempt returns before this, so it is not counted as a request sent.
  ++x.requestsSent;
  x.phase = Exchange::Phase::Sending;
  x.draining = false;
  // No real count is -1, so the next OnProgress call sees a change and renews lastActivity.
  x.uploaded = -1;
  x.lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

HResult RunTransfer(Channel& channel, Exchange& x) {
  InFlight& flights = Flights();
  // Refused (no memory, or the easy handle still in a multi handle), nothing would ever run: the
  // loop below would wait out the time limits, or forever without them.
  if (const CURLMcode added = curl_multi_add_handle(channel.multi, channel.easy);
      added != CURLM_OK) {
    return MapMultiResult(added);
  }
  // Registered only once the handle was added, so the early return above has nothing to undo.
  Register(channel.multi);
  x.lastActivity = Clock::now();
  HResult hr = S_OK;
  for (;;) {
    // A cancel that came before Register could not wake this handle, but its flag is still seen
    // here before any work is done.
    if (flights.cancelled.load()) {
      hr = kHttpErrorCancelled;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(channel.multi, &running);
    if (mc != CURLM_OK) {
      hr = MapMultiResult(mc);
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(channel.multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == channel.easy) {
        done = true;
        // The recorded reasons come first, since libcurl reports a refused header or body piece as
        // a plain write error. A stale connection has no branch here: it comes out as a connection
        // error, and staleConnection tells it apart.
        if (x.badFraming) {
          hr = kHttpErrorInvalidServerResponse;
        } else if (x.overflow == Exchange::Overflow::Body) {
          hr = kHttpErrorBodyTooLarge;
        } else if (x.overflow == Exchange::Overflow::Headers) {
          hr = kHttpErrorHeaderTooLarge;
        } else {
          hr = MapCurlResult(message->data.result);
        }
      }
    }
    if (done) {
      break;
    }
    const Clock::time_point now = Clock::now();
    // Reached only while the transfer is unfinished, so a reply completed in this pass is not
    // turned into a time-out. With the default limits, the connecting phase may idle for 0 + 60000
    // + 30000 = 90000 ms.
    if (std::optional<Milliseconds> limit = x.IdleLimit();
        (limit && now - x.lastActivity > *limit) || x.ReplyOverdue(now)) {
      hr = kHttpErrorTimeout;
      break;
    }
    curl_multi_poll(channel.multi, nullptr, 0, kPollSliceMs, nullptr);
  }
  long connects = 0;
  // A transfer that reused a kept-alive connection adds 0, and one that followed redirects may add
  // several.
  if (curl_easy_getinfo(channel.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    ConnectionsOpened() += connects;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays in the channel.
  curl_multi_remove_handle(channel.multi, channel.easy);
  // This has to come before the return: the caller may then destroy the channel, and a cancel must
  // not find its multi handle in the registry.
  Unregister(channel.multi);
  return hr;
}

}  // namespace kelvaro::platform::http
