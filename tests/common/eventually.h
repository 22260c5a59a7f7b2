// Waiting for something another thread or process brings about, bounded in time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelvaro::test {

// Polls `done` every `every` until it holds or `limit` passes; false when the time ran out.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kelvaro::test
