// A plain HTTP GET on loopback, for asking a demo exchange of the test's own (its /demo/...
// pages) what it saw. The benchmarks use it too, so it is a library of its own that builds
// without the rest of the test helpers (tests/common/http_get.cmake).
#pragma once

#include <optional>
#include <string>

namespace kelvaro::test {

// A plain HTTP GET on loopback; the body, or nothing.
std::optional<std::string> HttpGet(int port, const std::string& path);

}  // namespace kelvaro::test
