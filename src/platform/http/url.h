// URLs and proxy settings as the request object takes them: a URL checked, escaped and taken apart
// (with the last few parses kept, as every check opens the same URL), the entries of a proxy
// list, and the host names a bypass list sends directly. Internal to the HTTP library.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/hresult.h"

namespace kelvaro::platform::http {

struct ParsedUrl {
  std::string url;     // as handed to libcurl
  std::string scheme;  // "http" or "https"
  std::string host;
  long port = 0;
};

// Percent-encodes spaces and non-ASCII bytes after the authority; control bytes are refused so
// that nothing can be smuggled into the request line.
[[nodiscard]] std::optional<std::string> EscapeUrl(std::string_view in);

// Parses an absolute http or https URL: kHttpErrorInvalidUrl when it is not one,
// kHttpErrorUnrecognizedScheme for any other scheme.
[[nodiscard]] HResult ParseUrl(std::string_view text, ParsedUrl& parsed);

// Open parses the same URL for every check, and libcurl's URL parser with the four parts read
// back costs more than all the rest of Open. The result depends on the text alone, so the last
// few successful parses of short URLs are kept.
class ParsedUrlCache {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxUrlBytes = 2048;

  [[nodiscard]] bool Find(std::string_view text, ParsedUrl& parsed) {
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

// ParseUrl, answered from the process-wide ParsedUrlCache where it can be.
[[nodiscard]] HResult ParseUrlKept(std::string_view text, ParsedUrl& parsed);

struct ProxyEntry {
  std::string scheme;  // "http", "https", or empty for every scheme
  std::string server;  // "http://host:port" as handed to libcurl
};

// One entry of a proxy list: "[scheme=][http://]host[:port]"; the port defaults to 80.
[[nodiscard]] std::optional<ProxyEntry> ParseProxyEntry(std::string_view entry);

// The items of a list separated by ';', ',', blanks or tabs; empty items dropped.
std::vector<std::string_view> SplitList(std::string_view text);

// Whether host is reached directly under the bypass list: "<local>" for a name without dots or
// colons, "*" followed by a suffix, or the name itself (case-insensitively).
bool Bypassed(const std::vector<std::string>& bypass, const std::string& host);

}  // namespace kelvaro::platform::http
