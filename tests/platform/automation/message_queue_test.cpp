/*
 * Checks the per-thread message queues: posting by thread id, peeking, taking, dispatching, and
 * what becomes of messages when a thread or identity ends. A message travels from
 * PostThreadMessage into the queue of the thread with that id, out through GetMessage, and its
 * handler runs in DispatchMessage on the thread that calls it. Queues belong to threads, so most
 * tests run on a new thread to start from an empty one. Shared tokens captured in handlers reveal,
 * by their use count, whether a message is still held somewhere.
 */
#include "platform/automation/message_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/automation/apartment.h"
#include "test_objects.h"

namespace kelvaro::platform {
namespace {

using test::OnFreshThread;

// A thread that reports its id and then runs `body`.
class QueueThread {
 public:
  // Returns only once the new thread has reported its id, so id() can be posted to at once. The
  // promise is move-only and set_value changes it, hence the moved capture and the mutable lambda.
  template <class F>
  explicit QueueThread(F body) {
    std::promise<ThreadId> started;
    id_future_ = started.get_future();
    thread_ = std::thread([body, started = std::move(started)]() mutable {
      started.set_value(CurrentThreadId());
      body();
    });
    id_ = id_future_.get();
  }
  // Destroying a joinable std::thread terminates the program, so the destructor waits. The body
  // must therefore be able to end by then, and whatever it captures by reference must outlive this
  // object.
  ~QueueThread() { Join(); }
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;
  ThreadId id() const { return id_; }
  // May be called repeatedly: after the first join the thread is no longer joinable, and the
  // destructor's call does nothing.
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::future<ThreadId> id_future_;
  std::thread thread_;
  ThreadId id_ = 0;
};

TEST(MessageQueueTest, ThreadIdsAreDistinctAndStable) {
  const ThreadId mine = CurrentThreadId();
  EXPECT_EQ(CurrentThreadId(), mine);
  ThreadId other = 0;
  // OnFreshThread joins before it returns, so `other` can be read without a lock and its thread
  // has already ended.
  OnFreshThread([&] { other = CurrentThreadId(); });
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
  // The ended thread's queue is gone, and an id nobody was given never had one.
  EXPECT_FALSE(PostThreadMessage(other, Message{WM_USER, {}}));
  EXPECT_FALSE(PostThreadMessage(other + 1000000, Message{WM_USER, {}}));
  EXPECT_FALSE(PostThreadMessage(0, Message{WM_USER, {}}));
}

TEST(MessageQueueTest, PeekLooksWithoutTaking) {
  OnFreshThread([] {
    EXPECT_FALSE(PeekMessage());
    // The handlers add 1 and 10, so the sum shows which of them ran: 0 after peeking, 1 after the
    // first dispatch, 11 after the second.
    int ran = 0;
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), Message{WM_USER + 1, [&] { ++ran; }}));
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), Message{WM_USER + 2, [&] { ran += 10; }}));
    Message peeked;
    ASSERT_TRUE(PeekMessage(&peeked));
    EXPECT_EQ(peeked.id, WM_USER + 1);
    ASSERT_TRUE(PeekMessage(&peeked));
    EXPECT_EQ(peeked.id, WM_USER + 1) << "peeking removed the message";
    // A null pointer asks only whether a message is waiting.
    EXPECT_TRUE(PeekMessage(nullptr));
    EXPECT_EQ(ran, 0);

    Message taken;
    ASSERT_TRUE(GetMessage(taken));
    EXPECT_EQ(taken.id, WM_USER + 1);
    DispatchMessage(taken);
    EXPECT_EQ(ran, 1);
    ASSERT_TRUE(GetMessage(taken));
    EXPECT_EQ(taken.id, WM_USER + 2);
    DispatchMessage(taken);
    EXPECT_EQ(ran, 11);
    EXPECT_FALSE(PeekMessage(&peeked));
  });
}

TEST(MessageQueueTest, PumpStopsAtTheQuitMessage) {
  OnFreshThread([] {
    int ran = 0;
    const ThreadId self = CurrentThreadId();
    EXPECT_TRUE(PostThreadMessage(self, Message{WM_USER, [&] { ++ran; }}));
    EXPECT_TRUE(PostThreadMessage(self, Message{WM_USER, [&] { ++ran; }}));
    // The quit message carries a handler worth 100 and the message behind it one worth 1000; a
    // final count of 2 proves that neither ran.
    EXPECT_TRUE(PostThreadMessage(self, Message{WM_QUIT, [&] { ran += 100; }}));
    EXPECT_TRUE(PostThreadMessage(self, Message{WM_USER, [&] { ran += 1000; }}));
    // The pump a worker thread runs before it ends.
    Message next;
    // Peeking first keeps the loop from blocking in GetMessage on an empty queue, and stops it at
    // the quit message without taking that message.
    while (PeekMessage(&next) && next.id != WM_QUIT) {
      Message message;
      EXPECT_TRUE(GetMessage(message));
      DispatchMessage(message);
    }
    EXPECT_EQ(ran, 2);
    Message quit;
    // GetMessage returns false for WM_QUIT but still fills in the message, as the id check shows.
    EXPECT_FALSE(GetMessage(quit)) << "the quit message stays for whoever takes it";
    EXPECT_EQ(quit.id, WM_QUIT);
  });
}

TEST(MessageQueueTest, DispatchSurvivesHandlersThatThrowOrAreMissing) {
  int ran = 0;
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, [&] {
                                            ++ran;
                                            throw std::runtime_error("ignored");
                                          }}));
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, {}}));
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, [] { throw std::bad_alloc(); }}));
  // An int is not a std::exception, so this passes only if exceptions of any type are stopped.
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, [] { throw 7; }}));
  // The thread goes on dispatching after each of them.
  DispatchMessage(Message{WM_USER, [&] { ++ran; }});
  EXPECT_EQ(ran, 2);
}

TEST(MessageQueueTest, GetWaitsForMessagesFromOtherThreads) {
  constexpr int kPosters = 4, kEach = 500;
  // Declared before the receiver, so it outlives the thread whose handlers write to it. Those
  // handlers run on that one thread, so the vectors need no lock.
  std::vector<std::vector<int>> seen(kPosters);
  QueueThread receiver([&] {
    Message message;
    // Blocks while the queue is empty and ends when GetMessage returns false on the quit message.
    while (GetMessage(message)) {
      DispatchMessage(message);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The handlers run on the receiver only, one after another.
        EXPECT_TRUE(PostThreadMessage(
            receiver.id(),
            Message{WM_USER, [&seen, p, i] { seen[static_cast<std::size_t>(p)].push_back(i); }}));
      }
    });
  }
  for (std::thread& poster : posters) {
    poster.join();
  }
  // Posted after the posters are joined, so it queues behind all 2000 messages; sent earlier, it
  // could end the receiver with some undelivered.
  EXPECT_TRUE(PostThreadMessage(receiver.id(), Message{WM_QUIT, {}}));
  // Joining makes the receiver's writes to `seen` visible here before they are read.
  receiver.Join();
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE(p);
    const auto& got = seen[static_cast<std::size_t>(p)];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      // Order is promised per poster only; messages of different posters may interleave freely.
      ASSERT_EQ(got[static_cast<std::size_t>(i)], i) << "each poster's messages keep their order";
    }
  }
}

TEST(MessageQueueTest, MessagesLeftAtThreadEndAreReleased) {
  auto token = std::make_shared<int>(0);
  std::promise<void> posted;
  auto postedFuture = posted.get_future();
  // Held back until both posts are made, so they reach a live queue.
  QueueThread worker([&] { postedFuture.wait(); });  // ends without pumping
  ASSERT_TRUE(PostThreadMessage(worker.id(), Message{WM_USER, [token] {}}));
  ASSERT_TRUE(PostThreadMessage(worker.id(), Message{WM_USER, [token] {}}));
  // One count for the local pointer and one for each of the two waiting handlers.
  EXPECT_EQ(token.use_count(), 3);
  posted.set_value();
  worker.Join();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(PostThreadMessage(worker.id(), Message{WM_USER, [token] {}}));
  EXPECT_EQ(token.use_count(), 1) << "a refused message is not kept";
}

TEST(MessageQueueTest, PostingWhileTheThreadEnds) {
  // Posters race the end of short-lived threads: every post is either refused or taken down with
  // the queue, and nothing stays behind.
  auto token = std::make_shared<int>(0);
  for (int round = 0; round < 50; ++round) {
    std::optional<QueueThread> worker;
    worker.emplace([] {});
    // Copied out first, so the poster never touches the QueueThread object while it is being
    // joined.
    const ThreadId id = worker->id();
    std::thread poster([&, id] {
      for (int i = 0; i < 200; ++i) {
        // Refused or taken: either may happen, what counts is that nothing stays.
        static_cast<void>(PostThreadMessage(id, Message{WM_USER, [token] {}}));
      }
    });
    worker->Join();
    poster.join();
  }
  // Both threads of each round are joined by now, so a count above 1 would mean that one of the
  // 10,000 posts was kept.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(MessageQueueTest, RoutineTakesItsIdentityAndEndsIt) {
  // An identity has an id and a queue before any thread runs under it.
  ThreadIdentity identity;
  const ThreadId id = identity.id();
  ASSERT_NE(id, 0u);
  // Messages posted before the routine runs wait for it.
  int ran = 0;
  ASSERT_TRUE(PostThreadMessage(id, Message{WM_USER, [&] { ++ran; }}));
  OnFreshThread([&] {
    const ThreadId before = CurrentThreadId();
    // The running thread drops its own id and continues under the identity's, taking over the
    // messages already waiting there.
    BeginRoutine(std::move(identity));
    EXPECT_EQ(CurrentThreadId(), id);
    EXPECT_FALSE(PostThreadMessage(before, Message{WM_USER, {}})) << "the thread's old id ended";
    Message message;
    // Fails the test if the message was lost, where GetMessage alone would wait forever.
    ASSERT_TRUE(PeekMessage(&message));
    ASSERT_TRUE(GetMessage(message));
    DispatchMessage(message);
    // Initialized twice and never uninitialized here, so the count of 0 below shows that
    // EndRoutine undoes nested initializations too.
    CoInitialize(nullptr);
    CoInitialize(nullptr);

    EndRoutine();
    EXPECT_EQ(ApartmentInitCount(), 0) << "the routine's apartment ended with it";
    EXPECT_FALSE(PostThreadMessage(id, Message{WM_USER, {}})) << "the routine's id ended";
    // The thread outlives the routine and gets a third id; neither earlier one is used again.
    const ThreadId next = CurrentThreadId();
    EXPECT_NE(next, id);
    EXPECT_NE(next, before);
  });
  EXPECT_EQ(ran, 1);
}

TEST(MessageQueueTest, IdentityNeverHandedOverEndsWithIt) {
  auto token = std::make_shared<int>(0);
  ThreadId id = 0;
  {
    ThreadIdentity identity;
    id = identity.id();
    ASSERT_TRUE(PostThreadMessage(id, Message{WM_USER, [token] {}}));
    EXPECT_EQ(token.use_count(), 2);
    // The move carries the id and its waiting message along. Both end when `moved` leaves the
    // scope.
    ThreadIdentity moved(std::move(identity));
    EXPECT_EQ(moved.id(), id);
  }
  EXPECT_EQ(token.use_count(), 1) << "the waiting message was released";
  EXPECT_FALSE(PostThreadMessage(id, Message{WM_USER, [token] {}}));
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace kelvaro::platform
