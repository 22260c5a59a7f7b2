/*
 * Sets up the process-wide objects on first use and keeps each channel's socket list in step with
 * libcurl. OpenSocket takes a slot with TakeSocket and lists the new descriptor, CloseSocket
 * unlists it and returns the slot, and SocketWithLocalPort searches the list in between. The
 * shared objects live on the heap behind static references, so static destruction at exit leaves
 * them alone.
 */
#include "platform/http/connection_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/exchange_bounds.h"

namespace kelvaro::platform::http {
namespace {

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

CurlShared& Shared() {
  // Threads that arrive together wait for a single run of this lambda, so the locks are in place
  // before a caller sees the share.
  static CurlShared& shared = *[] {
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
  return shared;
}

bool SomethingWaits(curl_socket_t fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // The zero time-out makes this a look, not a wait. A failed poll returns -1 and so counts as
  // something waiting.
  return ::poll(&p, 1, 0) != 0;
}

Channel::Socket* Channel::SocketWithLocalPort(int port) {
  for (Socket& s : sockets) {
    if (s.localPort == 0) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The port stays 0, so the next search asks for it again.
        continue;
      }
      if (address.ss_family == AF_INET) {
        // The port arrives in network byte order: the bytes 0x1F 0x90 become 8080.
        s.localPort = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
      } else if (address.ss_family == AF_INET6) {
        s.localPort = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
      }
    }
    if (s.localPort == port) {
      return &s;
    }
  }
  return nullptr;
}

ChannelPool& Pool() {
  static ChannelPool& pool = *new ChannelPool;
  return pool;
}

InFlight& Flights() {
  static InFlight& flights = *new InFlight;
  return flights;
}

std::atomic<long>& ConnectionsOpened() {
  static std::atomic<long>& opened = *new std::atomic<long>(0);
  return opened;
}

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& channel = *static_cast<Channel*>(user);
  if (!TakeSocket()) {
    return CURL_SOCKET_BAD;  // the connect fails as a refused one does
  }
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    GiveSocket();
    return fd;
  }
  try {
    // An exception must not pass through libcurl's C frames, so a failed insertion undoes both the
    // socket and its slot.
    channel.sockets.push_back({.fd = fd});
  } catch (...) {
    ::close(fd);
    GiveSocket();
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Channel*>(user)->sockets;
  // The entry goes before the close, as the system may give the same number to a later socket.
  sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                               [&](const Channel::Socket& s) { return s.fd == fd; }),
                sockets.end());
  GiveSocket();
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

}  // namespace kelvaro::platform::http
