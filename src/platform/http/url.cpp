/*
 * Turns the text of URLs and proxy settings into checked pieces that can go to libcurl. A request
 * URL passes through the cache lookup, then on a miss through escaping and libcurl's own URL
 * parser, and only a successful result is stored for the next caller. Proxy entries are taken
 * apart by hand and rebuilt in one fixed form, while list splitting and bypass matching work on
 * plain text. Apart from the cache, which has its own lock, the functions share no state.
 */
#include "platform/http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/ascii.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform::http {

std::optional<std::string> EscapeUrl(std::string_view in) {
  std::size_t authority = in.find("://");
  // With no slash, query or fragment after the authority, npos is clamped to the text's size, so
  // nothing is escaped. A blank inside the host stays as it is, for the URL parser to judge.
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
    // A '%' is copied unchanged, so text that is already escaped is not escaped twice: "/a b%20c"
    // becomes "/a%20b%20c".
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
  // The order matters: host[0] is read only once the host has been fetched, and a failed step
  // leaves the later pointers null. The default-port flag yields 443 for an https URL that names
  // no port.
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
    // The strings are copied here, before libcurl's buffers are freed below; on failure the
    // caller's record is untouched.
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

// The lock is not held while parsing, so two threads missing on the same text may both parse and
// store it, which costs a slot but gives the same answer.
HResult ParseUrlKept(std::string_view text, ParsedUrl& parsed) {
  static ParsedUrlCache& cache = *new ParsedUrlCache;  // checks may run during exit
  if (cache.Find(text, parsed)) {
    return S_OK;
  }
  const HResult hr = ParseUrl(text, parsed);
  if (Succeeded(hr)) {
    cache.Keep(text, parsed);
  }
  return hr;
}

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
  // An IPv6 address has colons of its own, so the port is sought only after the bracket; the
  // brackets stay in the host.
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
  // An empty port, as in "host:", passes and becomes 80; "99999" passes here but fails the range
  // check.
  bool portOk = port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  long portNumber = port.empty() ? 80 : std::strtol(std::string(port).c_str(), nullptr, 10);
  if (!hostOk || !portOk || portNumber < 1 || portNumber > 65535) {
    return std::nullopt;
  }
  result.server = "http://" + std::string(host) + ":" + std::to_string(portNumber);
  return result;
}

// The items are views into the text, which must outlive them.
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

}  // namespace kelvaro::platform::http
