// How many exchanges the process may have in flight, and how many sockets their connections may
// hold, so that the open-file limit always leaves room for the rest of the program (the GUI
// library and its event loop, the X connection, the session bus, the sound device). Internal to
// the HTTP library.
//
// What one exchange in flight can hold of the process's descriptors: its connection's socket, the
// socket pair libcurl gives every multi handle (for curl_multi_wakeup; libcurl offers no way to do
// without it) and, while a host name is being looked up, the resolver thread's socket pair. The
// bound is taken once, from the soft open-file limit when the first exchange asks, so the program
// raises that limit before its first check.
#pragma once

#include <cstddef>

namespace kelvaro::platform::http {

inline constexpr long kDescriptorsPerExchange = 5;
// Kept out of the budget: the rest of the program, and the idle channels of the pool with their
// kept-alive connections.
inline constexpr long kDescriptorsKeptBack = 256;
// However high the limit: each exchange in flight also holds a thread of its caller and the
// buffers of its transfer.
inline constexpr long kMaxExchangesInFlight = 1536;

// The bound on exchanges in flight (0 when the limit leaves no room for one).
long ExchangesInFlightLimit();

// One exchange's place among those in flight, held for the whole of Send.
class ExchangeSlot {
 public:
  // A place, or an empty slot when the bound is reached (the exchange then fails at once).
  [[nodiscard]] static ExchangeSlot Take();
  ExchangeSlot(ExchangeSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ExchangeSlot& operator=(ExchangeSlot&&) = delete;
  ExchangeSlot(const ExchangeSlot&) = delete;
  ~ExchangeSlot();
  explicit operator bool() const { return held_; }

 private:
  explicit ExchangeSlot(bool held) : held_(held) {}
  bool held_ = false;
};

// Sockets of connections: one more may be opened while fewer than the bound are open. The bound
// covers the exchanges in flight, their redirects to other hosts and the pool's idle connections.
[[nodiscard]] bool TakeSocket();
void GiveSocket();

}  // namespace kelvaro::platform::http
