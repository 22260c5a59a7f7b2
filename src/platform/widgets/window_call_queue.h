// Calls that other threads hand to the window's thread and wait for, as they would for a sent
// window message.
//
// A sender blocks until the window's thread has run its call, or until the queue is closed, in
// which case the call is dropped and never runs. The window's thread learns of new calls through
// WakeFd(), a descriptor that becomes readable (the GUI side watches it with its event loop).
// While it waits for other threads to finish, the window's thread keeps serving calls with
// ServeFor(), so a sender and the window's thread never wait on each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvaro::platform {

class WindowCallQueue {
 public:
  // Must be created on the window's thread: that thread is the one that runs the calls.
  WindowCallQueue();
  ~WindowCallQueue();
  WindowCallQueue(const WindowCallQueue&) = delete;
  WindowCallQueue& operator=(const WindowCallQueue&) = delete;

  // Runs `call` on the window's thread and returns once it has run (true) or was dropped because
  // the queue is closed (false). Called on the window's thread itself, it runs the call at once.
  [[nodiscard]] bool Send(std::function<void()> call);

  // Window's thread: runs every call waiting now, in the order they were sent.
  void RunPending();
  // Window's thread: runs calls as they arrive, for about `timeout`.
  void ServeFor(std::chrono::milliseconds timeout);
  // Drops every waiting call and every later one; their senders get false.
  void Close();
  bool IsClosed() const;

  // Readable while calls may be waiting; RunPending resets it.
  int WakeFd() const { return wakeFd_; }
  bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }
  std::size_t PendingCount() const;

 private:
  struct Request {
    std::function<void()> call;
    bool done = false;
    bool ran = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable doneCv_;
  std::condition_variable arrivedCv_;
  std::deque<Request*> pending_;
  bool closed_ = false;
  const std::thread::id owner_;
  int wakeFd_ = -1;
};

}  // namespace kelvaro::platform
