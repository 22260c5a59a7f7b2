#include "platform/widgets/window_call_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kelvaro::platform {

WindowCallQueue::WindowCallQueue()
    : owner_(std::this_thread::get_id()), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WindowCallQueue::~WindowCallQueue() {
  Close();
  if (wakeFd_ >= 0) {
    close(wakeFd_);
  }
}

bool WindowCallQueue::Send(std::function<void()> call) {
  if (OnOwnerThread()) {
    if (IsClosed()) {
      return false;
    }
    call();
    return true;
  }
  Request request{std::move(call)};
  std::unique_lock lock(mutex_);
  if (closed_) {
    return false;
  }
  pending_.push_back(&request);
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the descriptor readable.
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
  }
  arrivedCv_.notify_all();
  doneCv_.wait(lock, [&] { return request.done; });
  return request.ran;
}

void WindowCallQueue::RunPending() {
  if (wakeFd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
  }
  std::unique_lock lock(mutex_);
  while (!pending_.empty()) {
    Request* request = pending_.front();
    pending_.pop_front();
    lock.unlock();
    request->call();
    lock.lock();
    request->ran = true;
    request->done = true;
    // Woken with the lock held, the sender would only block on it again. The request may be gone
    // once the lock is let go (its sender returns); the condition variable is the queue's.
    lock.unlock();
    doneCv_.notify_all();
    lock.lock();
  }
}

void WindowCallQueue::ServeFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RunPending();
    std::unique_lock lock(mutex_);
    if (!arrivedCv_.wait_until(lock, deadline, [&] { return !pending_.empty() || closed_; })) {
      return;
    }
    if (closed_) {
      return;
    }
  }
}

void WindowCallQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Request* request : pending_) {
    request->done = true;
  }
  pending_.clear();
  doneCv_.notify_all();
  arrivedCv_.notify_all();
}

bool WindowCallQueue::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t WindowCallQueue::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace kelvaro::platform
