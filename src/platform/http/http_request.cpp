#include "platform/http/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/variant.h"
#include "platform/automation/variant_conversion.h"
#include "platform/base/ascii.h"
#include "platform/codepage/codepage.h"
#include "platform/http/arguments.h"
#include "platform/http/connection_pool.h"
#include "platform/http/exchange.h"
#include "platform/http/exchange_bounds.h"
#include "platform/http/trust_store.h"
#include "platform/http/url.h"

namespace kelvaro::platform::http {
namespace {

class HttpRequest final : public ClassDispatchObject<HttpRequest> {
 public:
  HttpRequest() { headers_.reserve(8); }

  // The members, one table for every request object of the process.
  static std::span<const Entry> Members() {
    static const Entry kMembers[] = {
        {.name = u"SetTimeouts", .method = &HttpRequest::SetTimeouts, .minArgs = 4, .maxArgs = 4},
        {.name = u"SetProxy", .method = &HttpRequest::SetProxy, .minArgs = 1, .maxArgs = 3},
        {.name = u"Open", .method = &HttpRequest::Open, .minArgs = 2, .maxArgs = 3},
        {.name = u"Option",
         .get = &HttpRequest::GetOption,
         .put = &HttpRequest::PutOption,
         .getIndices = 1,
         .putIndices = 1},
        {.name = u"MaxResponseBodySize",
         .get = &HttpRequest::GetMaxResponseBodySize,
         .put = &HttpRequest::PutMaxResponseBodySize},
        {.name = u"SetCredentials",
         .method = &HttpRequest::SetCredentials,
         .minArgs = 3,
         .maxArgs = 3},
        {.name = u"SetRequestHeader",
         .method = &HttpRequest::SetRequestHeader,
         .minArgs = 2,
         .maxArgs = 2},
        {.name = u"Send", .method = &HttpRequest::Send, .minArgs = 0, .maxArgs = 1},
        {.name = u"ResponseBody", .get = &HttpRequest::GetResponseBody},
        {.name = u"GetAllResponseHeaders",
         .method = &HttpRequest::GetAllResponseHeaders,
         .minArgs = 0,
         .maxArgs = 0},
        {.name = u"Status", .get = &HttpRequest::GetStatus},
    };
    return kMembers;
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

  HResult SetTimeouts(Args args, Variant&) {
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

  HResult SetProxy(Args args, Variant&) {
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

  HResult Open(Args args, Variant&) {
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

  HResult GetMaxResponseBodySize(Args, Variant& result) {
    result = Variant(static_cast<std::int32_t>(maxBody_));
    return S_OK;
  }

  HResult GetResponseBody(Args, Variant& result) {
    if (!reply_) {
      return kHttpErrorCannotCallBeforeSend;
    }
    result = Variant(
        ByteArray{std::vector<std::uint8_t>(reply_->body.begin(), reply_->body.end()), 0, false});
    return S_OK;
  }

  HResult GetAllResponseHeaders(Args, Variant& result) {
    if (!reply_) {
      return kHttpErrorCannotCallBeforeSend;
    }
    result = Variant(Utf8ToUtf16(reply_->headers));
    return S_OK;
  }

  HResult GetStatus(Args, Variant& result) {
    if (!reply_) {
      return kHttpErrorCannotCallBeforeSend;
    }
    result = Variant(static_cast<std::int32_t>(reply_->status));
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

  HResult PutOption(Args args, Variant&) {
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

  HResult PutMaxResponseBodySize(Args args, Variant&) {
    std::optional<std::int32_t> value = ArgInt(args[0]);
    if (!value || *value < 0 || static_cast<std::size_t>(*value) > kMaxReplyBodyBytes) {
      return E_INVALIDARG;
    }
    maxBody_ = static_cast<std::size_t>(*value);
    return S_OK;
  }

  HResult SetCredentials(Args args, Variant&) {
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

  HResult SetRequestHeader(Args args, Variant&) {
    if (!opened_) {
      return kHttpErrorCannotCallBeforeOpen;
    }
    std::u16string heldName, heldValue;
    std::optional<std::u16string_view> name = ArgStringView(args[0], heldName);
    std::optional<std::u16string_view> value = ArgStringView(args[1], heldValue);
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

  HResult Send(Args args, Variant&) {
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
    // Past the bound on exchanges in flight the exchange fails at once, as one that found no
    // connection; the process keeps the descriptors its other parts need.
    const ExchangeSlot slot = ExchangeSlot::Take();
    if (!slot) {
      return kHttpErrorOutOfHandles;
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

  // Sets options of one easy handle, one after another until one fails.
  struct EasyOptions {
    CURL* easy;
    bool ok = true;
    template <typename Value>
    void operator()(CURLoption option, Value value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    }
  };

  HResult Configure(Channel& channel, const std::string& body, const ProxyEntry* proxy, Exchange& x,
                    CurlList& serverHeaders, CurlList& proxyHeaders) {
    // No reset here: a channel is either new or was reset when its last exchange ended (Send
    // resets it before it goes back to the pool).
    EasyOptions set{channel.easy};
    SetConnection(set, channel, proxy, x);
    SetCredentials(set, proxy);
    const bool withBody = SetMethod(set, body);
    SetHeaders(set, proxy, withBody, serverHeaders, proxyHeaders);
    return set.ok ? S_OK : E_OUTOFMEMORY;
  }

  // The destination and its checks, the limits, and the callbacks of this exchange.
  void SetConnection(EasyOptions& set, Channel& channel, const ProxyEntry* proxy, Exchange& x) {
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
    // The server's certificate is verified against the process's certificates, read once, which
    // the context callback hands every new TLS connection: libcurl itself reads no bundle, and
    // keeps no store of its own per channel (it would put that in place of the callback's).
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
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
  }

  void SetCredentials(EasyOptions& set, const ProxyEntry* proxy) {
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
  }

  // The method, and whether the body goes with it. POST goes as libcurl's own POST so that a
  // 301, 302 or 303 turns it into GET.
  bool SetMethod(EasyOptions& set, const std::string& body) {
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
    return withBody;
  }

  // Server headers: the caller's, and empty entries that take out libcurl's own additions.
  void SetHeaders(EasyOptions& set, const ProxyEntry* proxy, bool withBody, CurlList& serverHeaders,
                  CurlList& proxyHeaders) {
    bool& ok = set.ok;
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
}  // namespace kelvaro::platform::http

namespace kelvaro::platform {

void RegisterHttpRequestClass() {
  http::Shared();  // libcurl's global initialisation, before any thread can use it
  // Registering again replaces the entry with an identical one.
  RegisterClass(kHttpRequestProgId, Clsid{kHttpRequestClsid}, [] { return CreateHttpRequest(); });
}

std::shared_ptr<Dispatch> CreateHttpRequest() {
  http::Shared();
  return std::make_shared<http::HttpRequest>();
}

void CancelAllHttpRequests() {
  http::InFlight& f = http::Flights();
  f.cancelled = true;
  std::lock_guard lock(f.mutex);
  for (CURLM* multi : f.multis) {
    curl_multi_wakeup(multi);
  }
}

void AllowHttpRequests() {
  http::Flights().cancelled = false;
}

HttpConnectionStats GetHttpConnectionStats() {
  return {http::ConnectionsOpened().load()};
}

}  // namespace kelvaro::platform
