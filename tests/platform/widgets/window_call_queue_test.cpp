// The queue that carries other threads' calls to the window's thread.
#include "platform/widgets/window_call_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvaro::platform {
namespace {

using namespace std::chrono_literals;

// A time-out of zero makes poll look once and return, so asking never blocks the test.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The test's own thread creates the queue and so plays the window's thread. The sender must stay
// blocked until RunPending has run its call here.
TEST(WindowCallQueue, RunsSentCallsOnItsOwnThreadWhileTheSenderWaits) {
  WindowCallQueue queue;
  const auto windowThread = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  std::thread sender([&] {
    EXPECT_TRUE(queue.Send([&] { ranOn = std::this_thread::get_id(); }));
    returned = true;
  });
  // Waits until the call is really queued; otherwise the checks below could run before the sender
  // has started.
  while (queue.PendingCount() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(Readable(queue.WakeFd()));
  EXPECT_FALSE(returned);  // still waiting for the window's thread
  queue.RunPending();
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ranOn, windowThread);
  // Running the calls must also clear the wake-up, or an event loop watching the descriptor would
  // keep waking for nothing.
  EXPECT_FALSE(Readable(queue.WakeFd()));
}

// Nobody else would serve the queue here, so a Send that waited would never return.
TEST(WindowCallQueue, ACallFromTheWindowsThreadRunsAtOnce) {
  WindowCallQueue queue;
  bool ran = false;
  EXPECT_TRUE(queue.Send([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(WindowCallQueue, CloseDropsWaitingAndLaterCalls) {
  WindowCallQueue queue;
  std::atomic<int> ran{0};
  std::vector<std::thread> senders;
  std::atomic<int> dropped{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      if (!queue.Send([&] { ++ran; })) {
        ++dropped;
      }
    });
  }
  // All four senders have to be waiting before Close, or it would not be tested on queued calls.
  while (queue.PendingCount() < 4) {
    std::this_thread::sleep_for(1ms);
  }
  queue.Close();
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 4);
  // Once closed, even the queue's own thread is refused, though its calls otherwise run at once.
  EXPECT_FALSE(queue.Send([&] { ++ran; }));
  std::thread late([&] { EXPECT_FALSE(queue.Send([&] { ++ran; })); });
  late.join();
  EXPECT_EQ(ran, 0);
}

// The exit's pattern: the window's thread waits for workers and serves their calls meanwhile.
TEST(WindowCallQueue, ServingWhileWaitingForSendersNeverDeadlocks) {
  WindowCallQueue queue;
  std::atomic<int> running{16};
  std::atomic<int> ran{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        EXPECT_TRUE(queue.Send([&] { ++ran; }));
      }
      // Counted down after the worker's last Send has returned, so at zero no sender still needs
      // serving and the joins cannot block.
      --running;
    });
  }
  while (running > 0) {
    queue.ServeFor(5ms);
  }
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(ran, 16 * 50);
}

TEST(WindowCallQueue, ServeForReturnsAfterItsTimeWithNothingSent) {
  WindowCallQueue queue;
  const auto before = std::chrono::steady_clock::now();
  queue.ServeFor(20ms);
  // Only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

}  // namespace
}  // namespace kelvaro::platform
