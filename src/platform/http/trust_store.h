// The certificates every TLS connection of the process verifies its server against: one store,
// loaded once and shared by every connection. Left to libcurl, each new connection would read
// and parse the whole system bundle again (tens of milliseconds of CPU, under OpenSSL's store
// lock), so that a server closing connections often made every check slower than the last.
// Internal to the HTTP library.
#pragma once

#include <curl/curl.h>

namespace kelvaro::platform::http {

// libcurl's CURLOPT_SSL_CTX_FUNCTION: gives the connection's context the shared store (loading it
// first if nobody has yet) and counts its handshakes.
CURLcode OnSslContext(CURL* easy, void* sslContext, void* user);

}  // namespace kelvaro::platform::http
