// An Xvfb display of the test's own that an X client has been seen to reach.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/child_process.h"

namespace kelvaro::platform {

// Starts Xvfb and connects to it once as an X client; nullptr when no display could be reached.
// The GUI library ends the program on a display that does not answer, so a display no client
// has reached is given up for another one.
inline std::unique_ptr<test::XvfbDisplay> StartReachableXvfb() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto display = std::make_unique<test::XvfbDisplay>();
    if (!display->Start()) {
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xcb_connection_t* client = xcb_connect(display->name().c_str(), nullptr);
    const bool reached = xcb_connection_has_error(client) == 0;
    xcb_disconnect(client);
    if (reached) {
      return display;
    }
  }
  return nullptr;
}

}  // namespace kelvaro::platform
