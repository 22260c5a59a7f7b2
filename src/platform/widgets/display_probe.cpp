/*
 * Finds out whether a display is there by connecting to its socket and closing the connection
 * again, without speaking the display's protocol. The environment decides what is tried: a
 * platform other than xcb is accepted untested, and with no platform set the Wayland socket comes
 * first. When that does not answer, the X display still gets its turn, over a local socket or TCP.
 */
#include "platform/widgets/display_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kelvaro::platform {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // Linux gives sun_path 108 bytes, so a path may have at most 107 and the zeroed structure
  // supplies its terminating zero.
  if (path.size() + offset >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // A path name counts its terminating zero; an abstract name is exactly its bytes after the zero.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  path.size() + (abstract ? 0 : 1));
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

bool ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool connected = false;
  // A host may resolve to several addresses, IPv4 and IPv6 alike; the first that accepts ends the
  // loop.
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0) {
      connected = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
      close(fd);
    }
  }
  freeaddrinfo(found);
  return connected;
}

// An X display name is [host]:number[.screen]; an empty host or "unix" means the local socket.
bool XServerAnswers(const std::string& display) {
  // The last colon separates the number, so a host with colons of its own stays whole: "::1:0"
  // gives host "::1" and number 0.
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  const int number = std::atoi(rest.c_str());
  // Rejects the signs and leading spaces that atoi would accept.
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') {
    return false;
  }
  if (host.empty() || host == "unix" || host.rfind("unix/", 0) == 0) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return ConnectUnix(path, false) || ConnectUnix(path, true);
  }
  // X servers listen on TCP port 6000 plus the display number. With "host:10.0" atoi stops at the
  // dot, so port 6010 is tried.
  return ConnectTcp(host, 6000 + number);
}

}  // namespace

bool DisplayAvailable(std::string& why) {
  const std::string platform = Environment("QT_QPA_PLATFORM");
  // A platform chosen by hand (offscreen, vnc, wayland, ...) is the user's decision.
  if (!platform.empty() && platform != "xcb") {
    return true;
  }
  // A Wayland session whose compositor answers: the GUI library picks its way there.
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  // Skipped when the platform is xcb, since a Wayland compositor's answer says nothing about the X
  // display.
  if (platform.empty() && !wayland.empty()) {
    const std::string socket =
        wayland[0] == '/' ? wayland : Environment("XDG_RUNTIME_DIR") + "/" + wayland;
    if (ConnectUnix(socket, false)) {
      return true;
    }
  }
  const std::string display = Environment("DISPLAY");
  if (display.empty()) {
    why = wayland.empty() ? "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
                          : "the Wayland display " + wayland + " does not answer";
    return false;
  }
  if (!XServerAnswers(display)) {
    why = "the X display " + display + " does not answer";
    return false;
  }
  return true;
}

}  // namespace kelvaro::platform
