// The per-thread message queue that worker threads pump (post, peek, take, dispatch), and the
// thread identities that let a warm worker thread start each routine with a queue of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvaro::platform {

using ThreadId = std::uint64_t;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400;

struct Message {
  std::uint32_t id = 0;
  std::function<void()> handler;  // run by DispatchMessage
};

ThreadId CurrentThreadId();
// Queues a message for a thread; the queue exists from the first post or look at it and ends with
// the thread (or with the routine, see below). False when the thread id was never seen or that
// thread has ended.
[[nodiscard]] bool PostThreadMessage(ThreadId thread, Message message);
// The calling thread's next message without removing it (PM_NOREMOVE); false when none waits.
bool PeekMessage(Message* next = nullptr);
// Takes the next message, waiting for one; false when it is WM_QUIT.
[[nodiscard]] bool GetMessage(Message& out);
// Runs the message's handler, if it has one; an exception from it goes no further.
void DispatchMessage(const Message& message);

// ---- Routines on a thread that outlives them ----
// A thread that runs one routine after another (a warm worker thread) must start each routine as
// a new thread would start it. What this layer keeps per thread is the apartment count and the
// thread id with its message queue; a routine gets a fresh id and queue of its own, and when it
// returns both end as they would with its thread.
class ThreadQueue;

// A thread id with an empty queue, made before the routine that will own it runs, so that its
// starter learns the id at once. Messages posted to it wait for the routine; destroying the
// identity without handing it to a thread ends it as a thread's end would.
class ThreadIdentity {
 public:
  ThreadIdentity();
  ~ThreadIdentity();
  ThreadIdentity(ThreadIdentity&&) noexcept;
  ThreadIdentity& operator=(ThreadIdentity&&) noexcept;

  ThreadId id() const;

 private:
  friend void BeginRoutine(ThreadIdentity identity);
  std::unique_ptr<ThreadQueue> queue_;
};

// The calling thread takes `identity` as its own: CurrentThreadId() gives its id and the queue
// functions use its queue. An id and queue the thread had before end first.
void BeginRoutine(ThreadIdentity identity);
// Ends what the calling thread's routine leaves behind: its id and queue end as at the thread's
// end (posts to the id fail from now on, messages still waiting are destroyed here, the id is
// never given again) and its apartment count goes back to 0. A later use of the queue functions
// on this thread makes a new id.
void EndRoutine();

}  // namespace kelvaro::platform
