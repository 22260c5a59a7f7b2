#include "platform/http/http_request.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/variant.h"
#include "platform/automation/variant_conversion.h"
#include "platform/base/ascii.h"
#include "platform/codepage/codepage.h"

namespace kelvaro::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// ---- Process-wide libcurl state ---------------------------------------------------------------
//
// DNS results and TLS sessions live in one share object with a lock per kind of data.
// Connections are not put into the share: libcurl documents its shared connection cache as
// unsafe between concurrent threads, and several checks run at once. Instead each exchange takes
// a channel (a multi handle with its easy handle, which together own their connections) from a
// pool and gives it back afterwards, so the next request to the same destination finds the
// kept-alive connection of an earlier one.

struct CurlShared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

// Never destroyed: exchanges may still run on detached threads while the process ends.
CurlShared& Shared() {
  static CurlShared* const shared = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new CurlShared;
    s->share = curl_share_init();
    curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
    curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShared);
    curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return *shared;
}

// Whether anything waits to be read on a socket: bytes, the end of the stream or an error.
bool SomethingWaits(curl_socket_t fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) != 0;
}

struct Channel {
  // A connection's socket, as libcurl opened it through OpenSocket, and the requests sent on it.
  struct Socket {
    curl_socket_t fd = CURL_SOCKET_BAD;
    int requests = 0;
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string destination;  // scheme, host, port and proxy of its last exchange
  std::vector<Socket> sockets;

  Socket* SocketWithLocalPort(int port) {
    for (Socket& s : sockets) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        continue;
      }
      int local = 0;
      if (address.ss_family == AF_INET) {
        local = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
      } else if (address.ss_family == AF_INET6) {
        local = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
      }
      if (local == port) {
        return &s;
      }
    }
    return nullptr;
  }

  Channel() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
    }
  }
  ~Channel() {
    if (easy) {
      curl_easy_cleanup(easy);
    }
    if (multi) {
      curl_multi_cleanup(multi);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  bool ok() const { return multi && easy; }
};

class ChannelPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  std::unique_ptr<Channel> Take(const std::string& destination) {
    {
      std::lock_guard lock(mutex_);
      // The most recently used channel to the same destination, else the most recent one.
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const auto& c) { return c->destination == destination; });
      if (it == idle_.rend() && !idle_.empty()) {
        it = idle_.rbegin();
      }
      if (it != idle_.rend()) {
        std::unique_ptr<Channel> channel = std::move(*it);
        idle_.erase(std::next(it).base());
        return channel;
      }
    }
    return std::make_unique<Channel>();
  }

  void Give(std::unique_ptr<Channel> channel) {
    std::unique_ptr<Channel> surplus;
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(channel));
      if (idle_.size() > kMaxIdle) {
        surplus = std::move(idle_.front());
        idle_.pop_front();
      }
    }
    // Closing its connections happens outside the lock.
  }

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<Channel>> idle_;  // most recently given back at the end
};

ChannelPool& Pool() {
  static ChannelPool* const pool = new ChannelPool;
  return *pool;
}

// The exchanges in flight, for CancelAllHttpRequests.
struct InFlight {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<CURLM*> multis;
};

InFlight& Flights() {
  static InFlight* const flights = new InFlight;
  return *flights;
}

std::atomic<long> g_connectionsOpened{0};

std::mutex g_trustMutex;
std::string g_trustedPem;  // guarded by g_trustMutex

// ---- Text helpers -------------------------------------------------------------------------------

bool IsTokenChar(char16_t c) {
  if (c >= u'0' && c <= u'9') {
    return true;
  }
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
    return true;
  }
  return std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

bool HoldsLineBreakOrZero(std::u16string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char16_t c) { return c == 0 || c == '\r' || c == '\n'; });
}

// ---- Argument conversions ---------------------------------------------------------------------

std::optional<std::int32_t> ArgInt(const Variant& v) {
  Variant out;
  if (Failed(ChangeType(v, VariantKind::Int32, out))) {
    return std::nullopt;
  }
  return out.asInt32();
}

std::optional<bool> ArgBool(const Variant& v) {
  Variant out;
  if (Failed(ChangeType(v, VariantKind::Bool, out))) {
    return std::nullopt;
  }
  return out.asBool();
}

std::optional<std::u16string> ArgString(const Variant& v) {
  Variant out;
  if (Failed(ChangeType(v, VariantKind::String, out))) {
    return std::nullopt;
  }
  return out.asString();
}

// ---- URLs and proxies ---------------------------------------------------------------------------

struct ParsedUrl {
  std::string url;     // as handed to libcurl
  std::string scheme;  // "http" or "https"
  std::string host;
  long port = 0;
};

// Percent-encodes spaces and non-ASCII bytes after the authority; control bytes are refused so
// that nothing can be smuggled into the request line.
std::optional<std::string> EscapeUrl(std::string_view in) {
  std::size_t authority = in.find("://");
  std::size_t pathStart = authority == std::string_view::npos
                              ? 0
                              : std::min(in.find_first_of("/?#", authority + 3), in.size());
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7F) {
      return std::nullopt;
    }
    if (i >= pathStart && (c == ' ' || c >= 0x80)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

HResult ParseUrl(std::string_view text, ParsedUrl& parsed) {
  std::optional<std::string> escaped = EscapeUrl(text);
  if (!escaped) {
    return kHttpErrorInvalidUrl;
  }
  CURLU* handle = curl_url();
  if (!handle) {
    return E_OUTOFMEMORY;
  }
  HResult hr = S_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* full = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, escaped->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_URL, &full, 0) != CURLUE_OK || host[0] == '\0') {
    hr = kHttpErrorInvalidUrl;
  } else if (!EqualsIgnoringAsciiCase(scheme, "http") &&
             !EqualsIgnoringAsciiCase(scheme, "https")) {
    hr = kHttpErrorUnrecognizedScheme;
  } else {
    parsed.url = full;
    parsed.scheme = scheme;
    std::transform(parsed.scheme.begin(), parsed.scheme.end(), parsed.scheme.begin(),
                   AsciiLower<char>);
    parsed.host = host;
    parsed.port = std::strtol(port, nullptr, 10);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(full);
  curl_url_cleanup(handle);
  return hr;
}

// Open parses the same URL for every check, and libcurl's URL parser with the four parts read
// back costs more than all the rest of Open. The result depends on the text alone, so the last
// few successful parses of short URLs are kept.
class ParsedUrlCache {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxUrlBytes = 2048;

  bool Find(std::string_view text, ParsedUrl& parsed) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.used && e.text == text) {
        parsed = e.parsed;
        return true;
      }
    }
    return false;
  }

  void Keep(std::string_view text, const ParsedUrl& parsed) {
    if (text.size() > kMaxUrlBytes) {
      return;
    }
    std::lock_guard lock(mutex_);
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.text.assign(text);
    e.parsed = parsed;
    e.used = true;
  }

 private:
  struct Entry {
    bool used = false;
    std::string text;
    ParsedUrl parsed;
  };
  std::mutex mutex_;
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

HResult ParseUrlKept(std::string_view text, ParsedUrl& parsed) {
  static ParsedUrlCache* const cache = new ParsedUrlCache;  // checks may run during exit
  if (cache->Find(text, parsed)) {
    return S_OK;
  }
  const HResult hr = ParseUrl(text, parsed);
  if (Succeeded(hr)) {
    cache->Keep(text, parsed);
  }
  return hr;
}

struct ProxyEntry {
  std::string scheme;  // "http", "https", or empty for every scheme
  std::string server;  // "http://host:port" as handed to libcurl
};

// One entry of a proxy list: "[scheme=][http://]host[:port]"; the port defaults to 80.
std::optional<ProxyEntry> ParseProxyEntry(std::string_view entry) {
  ProxyEntry result;
  if (std::size_t eq = entry.find('='); eq != std::string_view::npos) {
    result.scheme = std::string(entry.substr(0, eq));
    std::transform(result.scheme.begin(), result.scheme.end(), result.scheme.begin(),
                   AsciiLower<char>);
    entry.remove_prefix(eq + 1);
  }
  if (entry.size() >= 7 && EqualsIgnoringAsciiCase(entry.substr(0, 7), "http://")) {
    entry.remove_prefix(7);
  }
  while (!entry.empty() && entry.back() == '/') {
    entry.remove_suffix(1);
  }
  std::string_view host = entry;
  std::string_view port;
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = entry.substr(0, close + 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::nullopt;
      }
      port = rest.substr(1);
    }
  } else if (std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '/' && c != '@' && c != '?' && c != '#';
  });
  bool portOk = port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  long portNumber = port.empty() ? 80 : std::strtol(std::string(port).c_str(), nullptr, 10);
  if (!hostOk || !portOk || portNumber < 1 || portNumber > 65535) {
    return std::nullopt;
  }
  result.server = "http://" + std::string(host) + ":" + std::to_string(portNumber);
  return result;
}

std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("; \t,");
    std::string_view item = text.substr(0, end);
    if (!item.empty()) {
      items.push_back(item);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return items;
}

bool Bypassed(const std::vector<std::string>& bypass, const std::string& host) {
  for (const std::string& entry : bypass) {
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) {
        return true;
      }
    } else if (entry.size() > 1 && entry[0] == '*') {
      std::string_view suffix = std::string_view(entry).substr(1);
      if (host.size() >= suffix.size() &&
          EqualsIgnoringAsciiCase(std::string_view(host).substr(host.size() - suffix.size()),
                                  suffix)) {
        return true;
      }
    } else if (EqualsIgnoringAsciiCase(entry, host)) {
      return true;
    }
  }
  return false;
}

// ---- One exchange -------------------------------------------------------------------------------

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

// The elements of a comma-separated header value, blanks around them and empty ones dropped.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view element = TrimBlanks(value.substr(0, comma));
    if (!element.empty()) {
      elements.push_back(element);
    }
    if (comma == std::string_view::npos) {
      return elements;
    }
    value.remove_prefix(comma + 1);
  }
}

// Whether a header line leaves the reply's framing unambiguous. The request offers no transfer
// coding, so the only one a reply may use is chunked, alone: libcurl would otherwise decode
// gzip or deflate, turning a small reply into any size. Two different lengths, or a length
// beside a transfer coding, leave open where the body ends (and where the next reply on the
// connection begins), so the reply is refused rather than one of them picked. Line folding and
// blanks before the colon would let libcurl and this check read the line differently.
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
  const std::vector<std::string_view> elements = ListElements(line.substr(colon + 1));
  if (coding) {
    // An HTTP/1.0 reply cannot carry a transfer coding; one that names it is framed wrongly.
    if (x.http10 || x.sawTransferEncoding || elements.size() != 1 ||
        !EqualsIgnoringAsciiCase(elements.front(), "chunked")) {
      return false;
    }
    x.sawTransferEncoding = true;
  } else {
    if (elements.empty()) {
      return false;
    }
    for (std::string_view element : elements) {
      if (element.size() > 18 || !std::all_of(element.begin(), element.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      const std::uint64_t value = std::stoull(std::string(element));
      if (x.contentLength && *x.contentLength != value) {
        return false;
      }
      x.contentLength = value;
    }
  }
  return !(x.sawTransferEncoding && x.contentLength);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x.lastActivity = Clock::now();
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
  for (char c : line) {
    if (c != '\0') {
      x.headers += c;
    }
  }
  x.headers += "\r\n";
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x.lastActivity = Clock::now();
  if (x.body.size() + n > x.maxBody) {
    x.overflow = Exchange::Overflow::Body;
    return 0;
  }
  x.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(user);
  if (ulnow != x.uploaded || dlnow != x.downloaded) {
    x.uploaded = ulnow;
    x.downloaded = dlnow;
    x.lastActivity = Clock::now();
  }
  if (x.phase == Exchange::Phase::Sending && ulnow >= ultotal) {
    x.phase = Exchange::Phase::Receiving;
    x.lastActivity = Clock::now();
    x.receivingSince = x.lastActivity;
  }
  return 0;
}

// Called once the connection for a request is there, new or kept alive, just before the request
// goes out. On a kept-alive connection nothing may have arrived since its last reply: what has
// (a stray reply, a 408 before the server closes, a lone CR LF) answers no request of ours, and
// libcurl, which only looks for the end of the stream, would read it as the reply to this one.
// The exchange is stopped before anything is sent, and Send goes again on a new connection.
int OnConnected(void* user, char*, char*, int, int localPort) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.channel) {
    if (Channel::Socket* socket = x.channel->SocketWithLocalPort(localPort)) {
      if (socket->requests > 0 && SomethingWaits(socket->fd)) {
        x.staleConnection = true;
        return CURL_PREREQFUNC_ABORT;
      }
      ++socket->requests;
    }
  }
  ++x.requestsSent;
  x.phase = Exchange::Phase::Sending;
  x.draining = false;
  x.uploaded = -1;
  x.lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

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

// libcurl opens and closes every socket of a channel's connections through these two, so that
// the channel knows them all.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& channel = *static_cast<Channel*>(user);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    return fd;
  }
  try {
    channel.sockets.push_back({fd, 0});
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Channel*>(user)->sockets;
  sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                               [&](const Channel::Socket& s) { return s.fd == fd; }),
                sockets.end());
  return ::close(fd);
}

void Register(CURLM* multi) {
  InFlight& f = Flights();
  std::lock_guard lock(f.mutex);
  f.multis.push_back(multi);
}

void Unregister(CURLM* multi) {
  InFlight& f = Flights();
  std::lock_guard lock(f.mutex);
  f.multis.erase(std::remove(f.multis.begin(), f.multis.end(), multi), f.multis.end());
}

// Runs the configured transfer on the calling thread. Polling in short slices keeps the idle
// watchdog and the process-wide cancel responsive; CancelAllHttpRequests also wakes the poll.
HResult RunTransfer(Channel& channel, Exchange& x) {
  InFlight& flights = Flights();
  Register(channel.multi);
  curl_multi_add_handle(channel.multi, channel.easy);
  x.lastActivity = Clock::now();
  HResult hr = S_OK;
  for (;;) {
    if (flights.cancelled.load()) {
      hr = kHttpErrorCancelled;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(channel.multi, &running);
    if (mc != CURLM_OK) {
      hr = mc == CURLM_OUT_OF_MEMORY ? E_OUTOFMEMORY : kHttpErrorConnection;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(channel.multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == channel.easy) {
        done = true;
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
    if (std::optional<Milliseconds> limit = x.IdleLimit();
        (limit && now - x.lastActivity > *limit) || x.ReplyOverdue(now)) {
      hr = kHttpErrorTimeout;
      break;
    }
    curl_multi_poll(channel.multi, nullptr, 0, 50, nullptr);
  }
  long connects = 0;
  if (curl_easy_getinfo(channel.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    g_connectionsOpened += connects;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays in the channel.
  curl_multi_remove_handle(channel.multi, channel.easy);
  Unregister(channel.multi);
  return hr;
}

struct CurlList {
  curl_slist* list = nullptr;
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      return false;
    }
    list = next;
    return true;
  }
};

// ---- The request object ---------------------------------------------------------------------

class HttpRequest final : public DispatchObject {
 public:
  HttpRequest() {
    AddMethod(u"SetTimeouts", 4, 4, [this](auto args, Variant&) { return SetTimeouts(args); });
    AddMethod(u"SetProxy", 1, 3, [this](auto args, Variant&) { return SetProxy(args); });
    AddMethod(u"Open", 2, 3, [this](auto args, Variant&) { return Open(args); });
    AddPropertyGet(
        u"Option", [this](auto args, Variant& result) { return GetOption(args, result); }, 1);
    AddPropertyPut(
        u"Option", [this](auto args, Variant&) { return PutOption(args); }, 1);
    AddPropertyGet(u"MaxResponseBodySize", [this](auto, Variant& result) {
      result = Variant(static_cast<std::int32_t>(maxBody_));
      return S_OK;
    });
    AddPropertyPut(u"MaxResponseBodySize",
                   [this](auto args, Variant&) { return PutMaxResponseBodySize(args); });
    AddMethod(u"SetCredentials", 3, 3,
              [this](auto args, Variant&) { return SetCredentials(args); });
    AddMethod(u"SetRequestHeader", 2, 2,
              [this](auto args, Variant&) { return SetRequestHeader(args); });
    AddMethod(u"Send", 0, 1, [this](auto args, Variant&) { return Send(args); });
    AddPropertyGet(u"ResponseBody", [this](auto, Variant& result) {
      if (!reply_) {
        return kHttpErrorCannotCallBeforeSend;
      }
      result = Variant(
          ByteArray{std::vector<std::uint8_t>(reply_->body.begin(), reply_->body.end()), 0, false});
      return S_OK;
    });
    AddMethod(u"GetAllResponseHeaders", 0, 0, [this](auto, Variant& result) {
      if (!reply_) {
        return kHttpErrorCannotCallBeforeSend;
      }
      result = Variant(Utf8ToUtf16(reply_->headers));
      return S_OK;
    });
    AddPropertyGet(u"Status", [this](auto, Variant& result) {
      if (!reply_) {
        return kHttpErrorCannotCallBeforeSend;
      }
      result = Variant(static_cast<std::int32_t>(reply_->status));
      return S_OK;
    });
  }

 private:
  using Args = std::span<const Variant>;

  struct Header {
    std::string name, value;  // UTF-8
  };
  struct Credentials {
    std::string user, password;
  };
  struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
  };

  HResult SetTimeouts(Args args) {
    std::array<std::int64_t, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<std::int32_t> v = ArgInt(args[i]);
      if (!v || *v < -1) {
        return E_INVALIDARG;
      }
      values[i] = *v == -1 ? 0 : *v;
    }
    limits_ = Limits{values[0], values[1], values[2], values[3]};
    return S_OK;
  }

  HResult SetProxy(Args args) {
    std::optional<std::int32_t> setting = ArgInt(args[0]);
    if (!setting) {
      return E_INVALIDARG;
    }
    if (*setting == kProxySettingDefault || *setting == kProxySettingDirect) {
      proxies_.clear();
      bypass_.clear();
      return S_OK;
    }
    if (*setting != kProxySettingProxy || args.size() < 2) {
      return E_INVALIDARG;
    }
    std::optional<std::u16string> server = ArgString(args[1]);
    if (!server || HoldsLineBreakOrZero(*server)) {
      return E_INVALIDARG;
    }
    std::vector<ProxyEntry> proxies;
    std::string serverText = Utf16ToUtf8(*server);
    for (std::string_view item : SplitList(serverText)) {
      std::optional<ProxyEntry> entry = ParseProxyEntry(item);
      if (!entry) {
        return E_INVALIDARG;
      }
      proxies.push_back(std::move(*entry));
    }
    if (proxies.empty()) {
      return E_INVALIDARG;
    }
    std::vector<std::string> bypass;
    if (args.size() >= 3 && !args[2].empty()) {
      std::optional<std::u16string> list = ArgString(args[2]);
      if (!list) {
        return E_INVALIDARG;
      }
      std::string listText = Utf16ToUtf8(*list);
      for (std::string_view item : SplitList(listText)) {
        bypass.emplace_back(item);
      }
    }
    proxies_ = std::move(proxies);
    bypass_ = std::move(bypass);
    return S_OK;
  }

  HResult Open(Args args) {
    // Whatever the outcome, the request set up before is gone: a Send after a failed Open must
    // fail, not repeat the earlier request.
    opened_ = false;
    headers_.clear();
    serverCredentials_.reset();
    proxyCredentials_.reset();
    reply_.reset();
    std::optional<std::u16string> method = ArgString(args[0]);
    std::optional<std::u16string> url = ArgString(args[1]);
    if (!method || !url || method->empty() ||
        !std::all_of(method->begin(), method->end(), IsTokenChar)) {
      return E_INVALIDARG;
    }
    if (args.size() >= 3) {
      std::optional<bool> async = ArgBool(args[2]);
      if (!async) {
        return E_INVALIDARG;
      }
      if (*async) {
        return E_NOTIMPL;  // only synchronous exchanges exist here
      }
    }
    ParsedUrl parsed;
    if (HResult hr = ParseUrlKept(Utf16ToUtf8(*url), parsed); Failed(hr)) {
      return hr;
    }
    method_ = Utf16ToUtf8(*method);
    url_ = std::move(parsed);
    opened_ = true;
    return S_OK;
  }

  HResult GetOption(Args args, Variant& result) {
    std::optional<std::int32_t> index = ArgInt(args[0]);
    if (!index || *index != kOptionEnableRedirects) {
      return E_INVALIDARG;
    }
    result = Variant(followRedirects_);
    return S_OK;
  }

  HResult PutOption(Args args) {
    std::optional<std::int32_t> index = ArgInt(args[0]);
    if (!index || *index != kOptionEnableRedirects) {
      return E_INVALIDARG;
    }
    std::optional<bool> value = ArgBool(args[1]);
    if (!value) {
      return E_INVALIDARG;
    }
    followRedirects_ = *value;
    return S_OK;
  }

  HResult PutMaxResponseBodySize(Args args) {
    std::optional<std::int32_t> value = ArgInt(args[0]);
    if (!value || *value < 0 || static_cast<std::size_t>(*value) > kMaxReplyBodyBytes) {
      return E_INVALIDARG;
    }
    maxBody_ = static_cast<std::size_t>(*value);
    return S_OK;
  }

  HResult SetCredentials(Args args) {
    if (!opened_) {
      return kHttpErrorCannotCallBeforeOpen;
    }
    std::optional<std::u16string> user = ArgString(args[0]);
    std::optional<std::u16string> password = ArgString(args[1]);
    std::optional<std::int32_t> flags = ArgInt(args[2]);
    if (!user || !password || !flags ||
        (*flags != kCredentialsForServer && *flags != kCredentialsForProxy) ||
        HoldsLineBreakOrZero(*user) || HoldsLineBreakOrZero(*password)) {
      return E_INVALIDARG;
    }
    Credentials credentials{Utf16ToUtf8(*user), Utf16ToUtf8(*password)};
    (*flags == kCredentialsForServer ? serverCredentials_ : proxyCredentials_) =
        std::move(credentials);
    return S_OK;
  }

  HResult SetRequestHeader(Args args) {
    if (!opened_) {
      return kHttpErrorCannotCallBeforeOpen;
    }
    std::optional<std::u16string> name = ArgString(args[0]);
    std::optional<std::u16string> value = ArgString(args[1]);
    // A refused header sets nothing: a line break or zero byte would let a caller's text become
    // a header (or a request) of its own.
    if (!name || !value || name->empty() || !std::all_of(name->begin(), name->end(), IsTokenChar) ||
        HoldsLineBreakOrZero(*value)) {
      return E_INVALIDARG;
    }
    Header header{Utf16ToUtf8(*name), Utf16ToUtf8(*value)};
    auto same = std::find_if(headers_.begin(), headers_.end(), [&](const Header& h) {
      return EqualsIgnoringAsciiCase(h.name, header.name);
    });
    if (same != headers_.end()) {
      *same = std::move(header);
    } else {
      headers_.push_back(std::move(header));
    }
    return S_OK;
  }

  bool HasHeader(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [&](const Header& h) { return EqualsIgnoringAsciiCase(h.name, name); });
  }

  HResult Send(Args args) {
    if (!opened_) {
      return kHttpErrorCannotCallBeforeOpen;
    }
    reply_.reset();
    std::string body;
    if (!args.empty() && !args[0].empty()) {
      const Variant& b = args[0];
      if (const ByteArray* bytes = b.asByteArray()) {
        body.assign(bytes->data.begin(), bytes->data.end());
      } else if (b.kind() == VariantKind::ByteArray || b.kind() == VariantKind::SByteArray) {
        return E_INVALIDARG;  // a reference to nothing
      } else if (std::optional<std::u16string> text = ArgString(b)) {
        body = Utf16ToUtf8(*text);
      } else {
        return E_INVALIDARG;
      }
    }
    if (Flights().cancelled.load()) {
      return kHttpErrorCancelled;
    }

    const ProxyEntry* proxy = nullptr;
    if (!Bypassed(bypass_, url_.host)) {
      for (const ProxyEntry& entry : proxies_) {
        if (entry.scheme == url_.scheme) {
          proxy = &entry;
          break;
        }
      }
      if (!proxy) {
        for (const ProxyEntry& entry : proxies_) {
          if (entry.scheme.empty()) {
            proxy = &entry;
            break;
          }
        }
      }
    }

    std::string destination = url_.scheme + "://" + url_.host + ":" + std::to_string(url_.port) +
                              " " + (proxy ? proxy->server : std::string());
    std::unique_ptr<Channel> channel = Pool().Take(destination);
    HResult hr = S_OK;
    for (int attempt = 1;; ++attempt) {
      if (!channel->ok()) {
        return E_OUTOFMEMORY;
      }
      channel->destination = destination;
      Exchange x;
      x.limits = limits_;
      x.followRedirects = followRedirects_;
      x.maxBody = maxBody_;
      x.channel = channel.get();
      CurlList serverHeaders;
      CurlList proxyHeaders;
      hr = Configure(*channel, body, proxy, x, serverHeaders, proxyHeaders);
      if (Succeeded(hr)) {
        hr = RunTransfer(*channel, x);
      }
      if (Succeeded(hr)) {
        long status = 0;
        curl_easy_getinfo(channel->easy, CURLINFO_RESPONSE_CODE, &status);
        reply_ = Reply{static_cast<int>(status), std::move(x.headers), std::move(x.body)};
      }
      // Drop the option pointers into this call's buffers before the channel is reused.
      curl_easy_reset(channel->easy);
      if (!x.staleConnection) {
        break;
      }
      // Bytes were waiting on the kept-alive connection: the channel and its connections go.
      // Nothing of this exchange went out yet, so it goes once more on a new connection; after a
      // redirect's request it stays failed, as repeating the earlier hops would repeat a POST.
      channel = std::make_unique<Channel>();
      if (x.requestsSent > 0 || attempt > 1) {
        break;
      }
    }
    Pool().Give(std::move(channel));
    return hr;
  }

  HResult Configure(Channel& channel, const std::string& body, const ProxyEntry* proxy, Exchange& x,
                    CurlList& serverHeaders, CurlList& proxyHeaders) {
    CURL* easy = channel.easy;
    curl_easy_reset(easy);
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_SHARE, Shared().share);
    set(CURLOPT_NOSIGNAL, 1L);
    // Cancelling must not wait for a name lookup still running in libcurl's resolver thread.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_URL, url_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_POSTREDIR, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    {
      std::lock_guard lock(g_trustMutex);
      if (!g_trustedPem.empty()) {
        curl_blob blob{g_trustedPem.data(), g_trustedPem.size(), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
      }
    }
    // An empty proxy text also keeps libcurl from taking one from the environment.
    set(CURLOPT_PROXY, proxy ? proxy->server.c_str() : "");
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const std::int64_t connectBudget = x.limits.resolve + x.limits.connect;
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectBudget));
    set(CURLOPT_HEADERFUNCTION, OnHeader);
    set(CURLOPT_HEADERDATA, &x);
    set(CURLOPT_WRITEFUNCTION, OnBody);
    set(CURLOPT_WRITEDATA, &x);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, OnProgress);
    set(CURLOPT_XFERINFODATA, &x);
    set(CURLOPT_PREREQFUNCTION, OnConnected);
    set(CURLOPT_PREREQDATA, &x);
    set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    set(CURLOPT_OPENSOCKETDATA, &channel);
    set(CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, &channel);
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(x.maxBody));

    if (serverCredentials_) {
      set(CURLOPT_USERNAME, serverCredentials_->user.c_str());
      set(CURLOPT_PASSWORD, serverCredentials_->password.c_str());
      set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (proxyCredentials_ && proxy) {
      set(CURLOPT_PROXYUSERNAME, proxyCredentials_->user.c_str());
      set(CURLOPT_PROXYPASSWORD, proxyCredentials_->password.c_str());
      set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }

    // The method. POST goes as libcurl's own POST so that a 301, 302 or 303 turns it into GET.
    bool withBody = false;
    if (method_ == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method_ == "POST") {
      set(CURLOPT_POST, 1L);
      withBody = true;
    } else if (method_ == "GET" && body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, method_.c_str());
      withBody = !body.empty() || method_ == "PUT";
    }
    if (withBody) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.c_str());
    }

    // Server headers: the caller's, and empty entries that take out libcurl's own additions.
    for (const Header& h : headers_) {
      if (EqualsIgnoringAsciiCase(h.name, "Content-Length") ||
          EqualsIgnoringAsciiCase(h.name, "Transfer-Encoding")) {
        continue;  // the length of the body actually sent is what goes on the wire
      }
      if (EqualsIgnoringAsciiCase(h.name, "Proxy-Authorization")) {
        if (proxy) {
          ok = ok && proxyHeaders.Add(h.name + ": " + h.value);
        }
        continue;
      }
      if (h.value.empty()) {
        if (EqualsIgnoringAsciiCase(h.name, "Cookie")) {
          continue;
        }
        ok = ok && serverHeaders.Add(h.name + ";");  // libcurl's form for an empty value
      } else {
        ok = ok && serverHeaders.Add(h.name + ": " + h.value);
      }
    }
    if (!HasHeader("Accept")) {
      ok = ok && serverHeaders.Add("Accept:");
    }
    if (!HasHeader("Expect")) {
      ok = ok && serverHeaders.Add("Expect:");
    }
    if (withBody && !HasHeader("Content-Type")) {
      ok = ok && serverHeaders.Add("Content-Type:");
    }
    ok = ok && proxyHeaders.Add("Proxy-Connection:");
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    set(CURLOPT_HTTPHEADER, serverHeaders.list);
    set(CURLOPT_PROXYHEADER, proxyHeaders.list);
    return ok ? S_OK : E_OUTOFMEMORY;
  }

  // Kept across Open.
  Limits limits_;
  std::vector<ProxyEntry> proxies_;
  std::vector<std::string> bypass_;
  bool followRedirects_ = true;
  std::size_t maxBody_ = kMaxReplyBodyBytes;

  // Set by Open.
  bool opened_ = false;
  std::string method_;
  ParsedUrl url_;
  std::vector<Header> headers_;
  std::optional<Credentials> serverCredentials_;
  std::optional<Credentials> proxyCredentials_;
  std::optional<Reply> reply_;
};

}  // namespace

void RegisterHttpRequestClass() {
  Shared();  // libcurl's global initialisation, before any thread can use it
  // Registering again replaces the entry with an identical one.
  RegisterClass(kHttpRequestProgId, Clsid{kHttpRequestClsid}, [] { return CreateHttpRequest(); });
}

std::shared_ptr<Dispatch> CreateHttpRequest() {
  Shared();
  return std::make_shared<HttpRequest>();
}

void CancelAllHttpRequests() {
  InFlight& f = Flights();
  f.cancelled = true;
  std::lock_guard lock(f.mutex);
  for (CURLM* multi : f.multis) {
    curl_multi_wakeup(multi);
  }
}

void AllowHttpRequests() {
  Flights().cancelled = false;
}

void SetHttpTrustedCertificatesForTesting(std::string pem) {
  std::lock_guard lock(g_trustMutex);
  g_trustedPem = std::move(pem);
}

HttpConnectionStats GetHttpConnectionStats() {
  return {g_connectionsOpened.load()};
}

}  // namespace kelvaro::platform
