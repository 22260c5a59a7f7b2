// URLs and proxy settings: what Open takes as a URL and hands to libcurl, the parses it keeps,
// the entries of a SetProxy list and the host names a bypass list reaches directly.
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_test_fixture.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform {
namespace {

using namespace http_test;
using http::ParsedUrl;

// EscapeUrl changes text without judging whether it is a URL: "a b" has no scheme, is taken as
// path throughout and becomes "a%20b". Escaping starts at the first "/", "?" or "#" after the
// authority, while the check for control bytes covers the authority too.
TEST(EscapeUrlTest, EscapesSpacesAndNonAsciiAfterTheAuthorityAndRefusesControlBytes) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because one case holds a zero byte that would end a C
    // string early.
    std::string in;
    std::optional<std::string> out;  // none: refused
  };
  const Case cases[] = {
      {.name = "nothing to escape", .in = "http://h/a?b=c#d", .out = "http://h/a?b=c#d"},
      {.name = "space in the path", .in = "http://h/a b", .out = "http://h/a%20b"},
      {.name = "space in the query", .in = "http://h?q=x y", .out = "http://h?q=x%20y"},
      {.name = "space in the fragment", .in = "http://h#x y", .out = "http://h#x%20y"},
      {.name = "non-ASCII in the path", .in = "http://h/\xe4\xb8\xad", .out = "http://h/%E4%B8%AD"},
      {.name = "the authority stays as it is",
       .in = "http://a b\xe4:1/c d",
       .out = "http://a b\xe4:1/c%20d"},
      {.name = "percent escapes stay", .in = "http://h/%41%2f", .out = "http://h/%41%2f"},
      {.name = "without a scheme everything is path", .in = "a b", .out = "a%20b"},
      {.name = "empty", .in = "", .out = ""},
      {.name = "CR LF", .in = "http://h/a\r\nX: 1", .out = std::nullopt},
      {.name = "tab", .in = "http://h/a\tb", .out = std::nullopt},
      {.name = "zero byte", .in = std::string("http://h/a\0b", 12), .out = std::nullopt},
      {.name = "DEL", .in = "http://h/a\x7f", .out = std::nullopt},
      {.name = "control byte in the authority", .in = "http://h\x01/", .out = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so an accepted empty string and a refusal stay distinct: "" must give
    // "", not nullopt.
    EXPECT_EQ(http::EscapeUrl(c.in), c.out);
  }
}

// A successful ParseUrl returns the URL in normalized form along with the parts needed to connect.
// The text goes through the same escaping as EscapeUrl, which is why blanks and non-ASCII bytes in
// path and query are accepted here.
TEST(ParseUrlTest, TakesHttpAndHttpsUrlsApart) {
  struct Case {
    const char* name;
    std::string text;
    ParsedUrl parsed;
  };
  const Case cases[] = {
      {.name = "plain",
       .text = "http://127.0.0.1/x",
       .parsed = {.url = "http://127.0.0.1/x", .scheme = "http", .host = "127.0.0.1", .port = 80}},
      {.name = "https on its default port",
       .text = "https://example.com/",
       .parsed =
           {.url = "https://example.com/", .scheme = "https", .host = "example.com", .port = 443}},
      {.name = "a port of its own",
       .text = "http://h:8080/p?q=1",
       .parsed = {.url = "http://h:8080/p?q=1", .scheme = "http", .host = "h", .port = 8080}},
      {.name = "no path",
       .text = "http://h",
       .parsed = {.url = "http://h/", .scheme = "http", .host = "h", .port = 80}},
      {.name = "scheme in capitals",
       .text = "HTTP://h/x",
       .parsed = {.url = "http://h/x", .scheme = "http", .host = "h", .port = 80}},
      {.name = "spaces and non-ASCII escaped",
       .text = "http://h/a b/\xe4\xb8\xad?q=x y",
       .parsed =
           {.url = "http://h/a%20b/%E4%B8%AD?q=x%20y", .scheme = "http", .host = "h", .port = 80}},
      {.name = "IPv6 host",
       .text = "http://[::1]:8080/x",
       .parsed = {.url = "http://[::1]:8080/x", .scheme = "http", .host = "[::1]", .port = 8080}},
      {.name = "user and password",
       .text = "http://u:p@h/",
       .parsed = {.url = "http://u:p@h/", .scheme = "http", .host = "h", .port = 80}},
      {.name = "fragment",
       .text = "http://h/a#frag",
       .parsed = {.url = "http://h/a#frag", .scheme = "http", .host = "h", .port = 80}},
      {.name = "long",
       .text = "http://h/" + std::string(100000, 'p'),
       .parsed = {.url = "http://h/" + std::string(100000, 'p'),
                  .scheme = "http",
                  .host = "h",
                  .port = 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedUrl parsed;
    // ASSERT ends the whole test at the first URL that fails to parse, since the fields below
    // would mean nothing; the cases after it then do not run.
    ASSERT_EQ(http::ParseUrl(c.text, parsed), S_OK);
    EXPECT_EQ(parsed.url, c.parsed.url);
    EXPECT_EQ(parsed.scheme, c.parsed.scheme);
    EXPECT_EQ(parsed.host, c.parsed.host);
    EXPECT_EQ(parsed.port, c.parsed.port);
  }
}

TEST(ParseUrlTest, RefusesWhatIsNotAnHttpOrHttpsUrl) {
  struct Case {
    const char* name;
    std::string text;
    HResult expected;
  };
  const Case cases[] = {
      {.name = "not a url", .text = "not a url", .expected = kHttpErrorInvalidUrl},
      {.name = "empty", .text = "", .expected = kHttpErrorInvalidUrl},
      {.name = "scheme alone", .text = "http://", .expected = kHttpErrorInvalidUrl},
      {.name = "relative", .text = "/relative/path", .expected = kHttpErrorInvalidUrl},
      {.name = "ftp", .text = "ftp://127.0.0.1/file", .expected = kHttpErrorUnrecognizedScheme},
      {.name = "gopher", .text = "gopher://127.0.0.1/x", .expected = kHttpErrorUnrecognizedScheme},
      {.name = "file, without a host",
       .text = "file:///etc/passwd",
       .expected = kHttpErrorInvalidUrl},
      {.name = "CR LF", .text = "http://h/a\r\nX-Injected: 1", .expected = kHttpErrorInvalidUrl},
      {.name = "tab", .text = "http://h/a\tb", .expected = kHttpErrorInvalidUrl},
      {.name = "zero byte",
       .text = std::string("http://h\0.evil/", 15),
       .expected = kHttpErrorInvalidUrl},
      {.name = "port over 65535", .text = "http://h:65536/", .expected = kHttpErrorInvalidUrl},
      {.name = "port not a number", .text = "http://h:port/", .expected = kHttpErrorInvalidUrl},
      {.name = "IPv6 unclosed", .text = "http://[::1/", .expected = kHttpErrorInvalidUrl},
      {.name = "space in the host", .text = "http://a b/", .expected = kHttpErrorInvalidUrl},
      {.name = "too long for libcurl",
       .text = "http://h/" + std::string(9u << 20, 'p'),
       .expected = kHttpErrorInvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedUrl parsed;
    EXPECT_EQ(http::ParseUrl(c.text, parsed), c.expected);
    // The result object is new for each case, so an empty url shows that a failed parse hands
    // nothing back that a caller could mistake for a URL.
    EXPECT_EQ(parsed.url, "");
  }
}

TEST(ParsedUrlCacheTest, KeepsTheLastFewShortUrls) {
  http::ParsedUrlCache cache;
  const auto kept = [&](const std::string& text) {
    ParsedUrl parsed;
    return cache.Find(text, parsed) ? parsed.url : std::string("<none>");
  };
  // The stored url differs from its key on purpose: a hit then proves that Find returned the kept
  // parse and did not just echo the text it was asked for.
  const auto keep = [&](const std::string& text) {
    cache.Keep(text, ParsedUrl{.url = "parsed " + text, .scheme = "http", .host = "h", .port = 80});
  };
  EXPECT_EQ(kept("http://h/1"), "<none>");
  keep("http://h/1");
  EXPECT_EQ(kept("http://h/1"), "parsed http://h/1");
  EXPECT_EQ(kept("http://h/1 "), "<none>");  // the text itself is the key

  // One more than it holds: the oldest goes.
  for (std::size_t i = 2; i <= http::ParsedUrlCache::kEntries + 1; ++i) {
    keep("http://h/" + std::to_string(i));
  }
  EXPECT_EQ(kept("http://h/1"), "<none>");
  for (std::size_t i = 2; i <= http::ParsedUrlCache::kEntries + 1; ++i) {
    EXPECT_EQ(kept("http://h/" + std::to_string(i)), "parsed http://h/" + std::to_string(i));
  }

  const std::string longest =
      "http://h/" + std::string(http::ParsedUrlCache::kMaxUrlBytes - 9, 'p');
  keep(longest);
  EXPECT_EQ(kept(longest), "parsed " + longest);
  // One byte over the limit: Keep drops the entry silently, and the later lookup is a plain miss.
  keep(longest + "p");
  EXPECT_EQ(kept(longest + "p"), "<none>");
}

// Keeping parses must not show in the results. The http and ftp texts come twice in a row, so the
// second round checks the answer once the same text has been seen before, for a success as well as
// for an error code.
TEST(ParsedUrlCacheTest, ParseUrlKeptAnswersAsParseUrlDoes) {
  for (const std::string text : {"http://127.0.0.1:1/kept", "http://127.0.0.1:1/kept", "ftp://h/",
                                 "ftp://h/", "not a url"}) {
    SCOPED_TRACE(text);
    // Separate result objects, both new in each round, so that neither call can pass on values
    // left by the other or by an earlier text.
    ParsedUrl direct, kept;
    EXPECT_EQ(http::ParseUrlKept(text, kept), http::ParseUrl(text, direct));
    EXPECT_EQ(kept.url, direct.url);
    EXPECT_EQ(kept.scheme, direct.scheme);
    EXPECT_EQ(kept.host, direct.host);
    EXPECT_EQ(kept.port, direct.port);
  }
}

TEST(ProxyEntryTest, ParsesSchemeHostAndPort) {
  struct Case {
    const char* name;
    std::string entry;
    std::optional<http::ProxyEntry> parsed;  // none: refused
  };
  using http::ProxyEntry;
  // The server is rebuilt from its parts, so it carries a port even where the entry has none, and
  // "00080" comes out as 80. Ports are limited in digits as well as in value: "00080" has five and
  // passes, "000080" has six and is refused although it is the same number. Slashes are dropped
  // only at the end; one followed by more text is a path and refuses the entry.
  const Case cases[] = {
      {.name = "host and port",
       .entry = "proxy:3128",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:3128"}},
      {.name = "port 80 by default",
       .entry = "proxy",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:80"}},
      {.name = "an empty port is 80 too",
       .entry = "proxy:",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:80"}},
      {.name = "http:// prefix and trailing slashes",
       .entry = "http://proxy:3128//",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:3128"}},
      {.name = "prefix in capitals",
       .entry = "HTTP://proxy:1",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:1"}},
      {.name = "scheme, lowered",
       .entry = "HTTPS=proxy:1",
       .parsed = ProxyEntry{.scheme = "https", .server = "http://proxy:1"}},
      {.name = "scheme and prefix",
       .entry = "http=http://proxy:1",
       .parsed = ProxyEntry{.scheme = "http", .server = "http://proxy:1"}},
      {.name = "an empty scheme serves every scheme",
       .entry = "=proxy:1",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:1"}},
      {.name = "leading zeros",
       .entry = "proxy:00080",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:80"}},
      {.name = "highest port",
       .entry = "proxy:65535",
       .parsed = ProxyEntry{.scheme = "", .server = "http://proxy:65535"}},
      {.name = "IPv6 with a port",
       .entry = "[::1]:3128",
       .parsed = ProxyEntry{.scheme = "", .server = "http://[::1]:3128"}},
      {.name = "IPv6 without a port",
       .entry = "[::1]",
       .parsed = ProxyEntry{.scheme = "", .server = "http://[::1]:80"}},
      {.name = "empty", .entry = "", .parsed = std::nullopt},
      {.name = "scheme without a host", .entry = "http=", .parsed = std::nullopt},
      {.name = "port alone", .entry = ":3128", .parsed = std::nullopt},
      {.name = "port 0", .entry = "proxy:0", .parsed = std::nullopt},
      {.name = "port over 65535", .entry = "proxy:65536", .parsed = std::nullopt},
      {.name = "port of six digits", .entry = "proxy:000080", .parsed = std::nullopt},
      {.name = "port not a number", .entry = "proxy:port", .parsed = std::nullopt},
      {.name = "negative port", .entry = "proxy:-1", .parsed = std::nullopt},
      {.name = "another scheme's prefix", .entry = "socks5://proxy:1", .parsed = std::nullopt},
      {.name = "https:// prefix", .entry = "https://proxy:1", .parsed = std::nullopt},
      {.name = "a path", .entry = "proxy/x:1", .parsed = std::nullopt},
      {.name = "user info", .entry = "u@proxy:1", .parsed = std::nullopt},
      {.name = "a query", .entry = "proxy?x:1", .parsed = std::nullopt},
      {.name = "control byte", .entry = "pro\x01xy:1", .parsed = std::nullopt},
      {.name = "non-ASCII", .entry = "pr\xe4xy:1", .parsed = std::nullopt},
      {.name = "IPv6 unclosed", .entry = "[::1:3128", .parsed = std::nullopt},
      {.name = "IPv6 followed by junk", .entry = "[::1]3128", .parsed = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ProxyEntry> parsed = http::ParseProxyEntry(c.entry);
    // Must stop the test on a mismatch: the block below dereferences both optionals after checking
    // just one of them.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->scheme, c.parsed->scheme);
      EXPECT_EQ(parsed->server, c.parsed->server);
    }
  }
}

// SplitList only cuts the text and does not check the items; "http=a:1" stays whole, in the form
// that ParseProxyEntry takes apart.
TEST(ProxyListTest, SplitsOnSemicolonsCommasAndBlanks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> items;
  };
  // Neighbouring separators yield no empty items: " ;a ,, b;\t" has separators in front, between
  // and behind, and still gives just "a" and "b".
  const Case cases[] = {
      {.name = "empty", .text = "", .items = {}},
      {.name = "one", .text = "a", .items = {"a"}},
      {.name = "semicolons", .text = "a;b", .items = {"a", "b"}},
      {.name = "every separator", .text = "a;b,c d\te", .items = {"a", "b", "c", "d", "e"}},
      {.name = "empty items dropped", .text = " ;a ,, b;\t", .items = {"a", "b"}},
      {.name = "separators alone", .text = ";; ,", .items = {}},
      {.name = "equals is no separator",
       .text = "http=a:1 https=b:2",
       .items = {"http=a:1", "https=b:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The items are views, so the text they were cut from has to outlive them; here it belongs to
    // the case table.
    const std::vector<std::string_view> items = http::SplitList(c.text);
    // Copies the views into strings, since the expected items are a vector of std::string.
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.end()), c.items);
  }
}

// An entry takes one of three forms: "<local>" for plain names, "*" followed by a suffix, or a
// whole host name. Suffixes and whole names ignore case, while "<local>" itself has to be written
// in lower case.
TEST(ProxyBypassTest, LocalNamesSuffixesAndWholeNames) {
  struct Case {
    const char* name;
    std::vector<std::string> bypass;
    std::string host;
    bool bypassed;
  };
  // The suffix is everything after the star, dot included: "*.example.com" needs a host ending in
  // ".example.com", which "example.com" does not, while "*example.com" also takes
  // "badexample.com". "<local>" does not cover "[::1]" even though it has no dot. Hosts are
  // compared in the bracketed form that ParseUrl returns, so the entry "::1" misses "[::1]".
  const Case cases[] = {
      {.name = "empty list", .bypass = {}, .host = "h", .bypassed = false},
      {.name = "<local>: a plain name",
       .bypass = {"<local>"},
       .host = "intranet",
       .bypassed = true},
      {.name = "<local>: a dotted name",
       .bypass = {"<local>"},
       .host = "a.example",
       .bypassed = false},
      {.name = "<local>: an IPv4 address",
       .bypass = {"<local>"},
       .host = "127.0.0.1",
       .bypassed = false},
      {.name = "<local>: an IPv6 address",
       .bypass = {"<local>"},
       .host = "[::1]",
       .bypassed = false},
      {.name = "<local> compares exactly",
       .bypass = {"<LOCAL>"},
       .host = "intranet",
       .bypassed = false},
      {.name = "suffix", .bypass = {"*.example.com"}, .host = "www.example.com", .bypassed = true},
      {.name = "suffix in other case",
       .bypass = {"*.example.com"},
       .host = "WWW.Example.COM",
       .bypassed = true},
      {.name = "suffix: the bare domain",
       .bypass = {"*.example.com"},
       .host = "example.com",
       .bypassed = false},
      {.name = "suffix without a dot",
       .bypass = {"*example.com"},
       .host = "badexample.com",
       .bypassed = true},
      {.name = "a lone star is a name", .bypass = {"*"}, .host = "anything", .bypassed = false},
      {.name = "whole name", .bypass = {"127.0.0.1"}, .host = "127.0.0.1", .bypassed = true},
      {.name = "whole name, longer host",
       .bypass = {"127.0.0.1"},
       .host = "127.0.0.10",
       .bypassed = false},
      {.name = "whole name in other case",
       .bypass = {"Example.COM"},
       .host = "example.com",
       .bypassed = true},
      {.name = "IPv6 with brackets", .bypass = {"[::1]"}, .host = "[::1]", .bypassed = true},
      {.name = "IPv6 without brackets", .bypass = {"::1"}, .host = "[::1]", .bypassed = false},
      {.name = "any entry of several",
       .bypass = {"a", "*.b", "c"},
       .host = "x.b",
       .bypassed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::Bypassed(c.bypass, c.host), c.bypassed);
  }
}

// Through the request object: what Open refuses, and what goes on the request line.
using UrlThroughRequestTest = HttpRequestTest;

// Repeats some of the cases above through the dispatch interface, to show that Open passes the
// parser's error codes on unchanged. The fixture has started the server before the body runs, so
// the table can build URLs with server.url.
TEST_F(UrlThroughRequestTest, OpenRefusesMalformedUrlsAndEscapesSpacesAndNonAscii) {
  struct Case {
    std::string url;
    HResult expected;
  };
  // In the CR LF case the bytes after the line break would become a header line of their own if
  // they reached the request line as they are.
  const Case cases[] = {
      {.url = "not a url", .expected = kHttpErrorInvalidUrl},
      {.url = "http://", .expected = kHttpErrorInvalidUrl},
      {.url = "/relative/path", .expected = kHttpErrorInvalidUrl},
      {.url = "ftp://127.0.0.1/file", .expected = kHttpErrorUnrecognizedScheme},
      {.url = "gopher://127.0.0.1/x", .expected = kHttpErrorUnrecognizedScheme},
      {.url = "file:///etc/passwd", .expected = kHttpErrorInvalidUrl},
      {.url = server.url("/a\r\nX-Injected: 1"), .expected = kHttpErrorInvalidUrl},
      {.url = server.url("/a\tb"), .expected = kHttpErrorInvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new object for each case, so that no earlier Open can influence what Send answers.
    Request request;
    EXPECT_EQ(request.Open("GET", c.url), c.expected);
    // A refused Open leaves the object unopened, so Send fails at once with an error about call
    // order and not with the URL error again.
    EXPECT_EQ(request.Send(), kHttpErrorCannotCallBeforeOpen);
  }
  Request request;
  ASSERT_EQ(request.Get(server.url("/a b/\xe4\xb8\xad?q=x y")), S_OK);
  // The target holds path and query only. Being the first recorded request, it also shows that
  // none of the refused URLs above reached the server.
  EXPECT_EQ(server.requests().at(0).target, "/a%20b/%E4%B8%AD?q=x%20y");
}

}  // namespace
}  // namespace kelvaro::platform
