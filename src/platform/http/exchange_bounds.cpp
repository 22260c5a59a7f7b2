/*
 * Turns the soft open-file limit into process-wide ceilings on exchanges and sockets, counted in
 * one shared object. ExchangeSlot::Take claims a place that the slot's destructor returns; each
 * successful TakeSocket needs one GiveSocket. Both compare against a limit computed on first use
 * and cached under a mutex, while the counters are atomics.
 */
#include "platform/http/exchange_bounds.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/http/connection_pool.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform::http {
namespace {

long LimitFromOpenFiles() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return kMaxExchangesInFlight;
  }
  const long open = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30));
  // A limit of 1024 gives (1024 - 256) / 5 = 153; below 261 the result is 0, which refuses every
  // exchange.
  return std::clamp((open - kDescriptorsKeptBack) / kDescriptorsPerExchange, 0L,
                    kMaxExchangesInFlight);
}

struct Bounds {
  std::mutex mutex;
  bool known = false;
  long limit = 0;  // guarded by mutex, with known
  std::atomic<long> inFlight{0};
  std::atomic<long> sockets{0};
  std::atomic<long> refused{0};
  std::atomic<long> peak{0};
  std::atomic<long> socketsRefused{0};

  long Limit() {
    std::lock_guard lock(mutex);
    if (!known) {
      limit = LimitFromOpenFiles();
      known = true;
    }
    return limit;
  }
};

Bounds& TheBounds() {
  static Bounds& bounds = *new Bounds;  // exchanges may run while the process ends
  return bounds;
}

}  // namespace

long ExchangesInFlightLimit() {
  return TheBounds().Limit();
}

ExchangeSlot ExchangeSlot::Take() {
  Bounds& b = TheBounds();
  const long limit = b.Limit();
  long now = b.inFlight.load();
  // A failed compare_exchange reloads now, so the bound is checked again before each retry and
  // racing callers cannot overshoot it.
  do {
    if (now >= limit) {
      ++b.refused;
      return ExchangeSlot(false);
    }
  } while (!b.inFlight.compare_exchange_weak(now, now + 1));
  long peak = b.peak.load();
  // now still holds the count before this call's increment; the loop ends once peak is at least
  // now + 1, whichever thread stored it.
  while (now + 1 > peak && !b.peak.compare_exchange_weak(peak, now + 1)) {
  }
  return ExchangeSlot(true);
}

ExchangeSlot::~ExchangeSlot() {
  if (held_) {
    --TheBounds().inFlight;
  }
}

bool TakeSocket() {
  Bounds& b = TheBounds();
  const long limit =
      b.Limit() + static_cast<long>(ChannelPool::kMaxIdle) * Channel::kMaxConnections;
  long now = b.sockets.load();
  do {
    if (now >= limit) {
      ++b.socketsRefused;
      return false;
    }
  } while (!b.sockets.compare_exchange_weak(now, now + 1));
  return true;
}

void GiveSocket() {
  --TheBounds().sockets;
}

}  // namespace kelvaro::platform::http

namespace kelvaro::platform {

// Inverse of LimitFromOpenFiles up to kMaxExchangesInFlight: 153 exchanges need 256 + 765 = 1021.
long OpenFilesForHttpExchanges(long exchanges) {
  return http::kDescriptorsKeptBack + exchanges * http::kDescriptorsPerExchange;
}

HttpExchangeBoundsStats GetHttpExchangeBoundsStats() {
  http::Bounds& b = http::TheBounds();
  return {b.Limit(), b.refused.load(), b.peak.load(), b.socketsRefused.load()};
}

void SetHttpExchangesInFlightLimitForTesting(long limit) {
  http::Bounds& b = http::TheBounds();
  std::lock_guard lock(b.mutex);
  // A negative limit clears known, so the next Limit() recomputes instead of returning it.
  b.known = limit >= 0;
  b.limit = limit;
}

}  // namespace kelvaro::platform
