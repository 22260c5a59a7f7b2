// The connections of every exchange in the process: libcurl's process-wide state (its global
// initialisation and the share of DNS results and TLS sessions), the pool of channels that keeps
// connections alive between requests, and the registry of exchanges in flight that
// CancelAllHttpRequests wakes. Internal to the HTTP library.
//
// DNS results and TLS sessions live in one share object with a lock per kind of data.
// Connections are not put into the share: libcurl documents its shared connection cache as
// unsafe between concurrent threads, and several checks run at once. Instead each exchange takes
// a channel (a multi handle with its easy handle, which together own their connections) from a
// pool and gives it back afterwards, so the next request to the same destination finds the
// kept-alive connection of an earlier one.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro::platform::http {

struct CurlShared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Never destroyed: exchanges may still run on detached threads while the process ends.
CurlShared& Shared();

// Whether anything waits to be read on a socket: bytes, the end of the stream or an error.
bool SomethingWaits(curl_socket_t fd);

struct Channel {
  // Connections the channel keeps alive after its exchanges (libcurl's CURLMOPT_MAXCONNECTS). The
  // bound on sockets counts them for every idle channel of the pool.
  static constexpr long kMaxConnections = 4;

  // A connection's socket, as libcurl opened it through OpenSocket, and the requests sent on it.
  struct Socket {
    curl_socket_t fd = CURL_SOCKET_BAD;
    int requests = 0;
    // Its local port once it is known (0 before): a connected socket's local end stays where it
    // is, and a closed one leaves the list, so it is asked for once.
    int localPort = 0;
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string destination;  // scheme, host, port and proxy of its last exchange
  std::vector<Socket> sockets;

  // The socket whose local end has this port, or none.
  Socket* SocketWithLocalPort(int port);

  Channel() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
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

ChannelPool& Pool();

// The exchanges in flight, for CancelAllHttpRequests.
struct InFlight {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<CURLM*> multis;
};

InFlight& Flights();

// Adds an exchange's multi handle to the registry while it runs, so that a cancel wakes its poll.
void Register(CURLM* multi);
void Unregister(CURLM* multi);

// Connections that exchanges of this process have opened so far.
std::atomic<long>& ConnectionsOpened();

// libcurl opens and closes every socket of a channel's connections through these two (user is the
// Channel), so that the channel knows its connections' sockets (OnConnected finds the one a
// request goes out on by its local port, to see whether anything waits on it) and every socket
// counts against the bound of TakeSocket: an open that the bound refuses fails as a refused
// connect does.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address);
int CloseSocket(void* user, curl_socket_t fd);

}  // namespace kelvaro::platform::http
