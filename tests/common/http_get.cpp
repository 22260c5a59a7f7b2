/*
 * Fetches one page over a fresh blocking socket, reading until the server closes, then checks the
 * status and strips the headers.
 */
#include "common/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kelvaro::test {

std::optional<std::string> HttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  // Bounds each recv, not the whole exchange, to five seconds, so a silent server cannot hang the
  // caller.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got = 0;
      // The request's "Connection: close" lets end of stream mark the reply's end.
      while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  close(fd);
  const std::size_t bodyAt = reply.find("\r\n\r\n");
  // A failed connect or send leaves the reply empty and ends here too.
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || bodyAt == std::string::npos) {
    return std::nullopt;
  }
  // With the separator at 40 the body starts at 44; an empty body gives an empty string, not
  // nullopt.
  return reply.substr(bodyAt + 4);
}

}  // namespace kelvaro::test
