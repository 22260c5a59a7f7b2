#include "platform/automation/message_queue.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/automation/apartment.h"

namespace kelvaro::platform {

namespace {

struct MessageQueue {
  std::mutex mutex;
  std::condition_variable ready;
  // A list, not a deque: every routine a worker runs gets a queue of its own that almost never
  // holds a message, and an empty deque already takes two blocks from the heap (the one the
  // queue's end swaps with two more), the first two on the thread that starts the routine.
  std::list<Message> messages;
  bool closed = false;
};

struct QueueRegistry {
  std::mutex mutex;
  std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>> queues;
  std::atomic<ThreadId> nextId{1};
};

// Never destroyed, like the class registry: a thread may post while the process exits.
QueueRegistry& Queues() {
  static QueueRegistry& registry = *new QueueRegistry;
  return registry;
}

}  // namespace

// A thread id and its queue, registered while this object lives.
class ThreadQueue {
 public:
  ThreadQueue() : id_(Queues().nextId.fetch_add(1)), queue_(std::make_shared<MessageQueue>()) {
    QueueRegistry& registry = Queues();
    std::lock_guard lock(registry.mutex);
    registry.queues.emplace(id_, queue_);
  }
  ~ThreadQueue() {
    {
      QueueRegistry& registry = Queues();
      std::lock_guard lock(registry.mutex);
      registry.queues.erase(id_);
    }
    // A poster that found the queue just before it left the registry sees `closed` and fails;
    // messages still waiting are destroyed here, outside the lock.
    std::list<Message> left;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
      left.swap(queue_->messages);
    }
  }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  ThreadId id() const { return id_; }
  MessageQueue& queue() { return *queue_; }

 private:
  ThreadId id_;
  std::shared_ptr<MessageQueue> queue_;
};

namespace {

// The calling thread's id and queue: made on first use, ended with the thread or its routine.
thread_local std::unique_ptr<ThreadQueue> t_queue;

ThreadQueue& CurrentQueue() {
  if (t_queue == nullptr) {
    t_queue = std::make_unique<ThreadQueue>();
  }
  return *t_queue;
}

}  // namespace

ThreadIdentity::ThreadIdentity() : queue_(std::make_unique<ThreadQueue>()) {}
ThreadIdentity::~ThreadIdentity() = default;
ThreadIdentity::ThreadIdentity(ThreadIdentity&&) noexcept = default;
ThreadIdentity& ThreadIdentity::operator=(ThreadIdentity&&) noexcept = default;

ThreadId ThreadIdentity::id() const {
  return queue_ != nullptr ? queue_->id() : 0;
}

void BeginRoutine(ThreadIdentity identity) {
  t_queue = std::move(identity.queue_);
}

void EndRoutine() {
  t_queue.reset();
  ResetApartment();
}

ThreadId CurrentThreadId() {
  return CurrentQueue().id();
}

bool PostThreadMessage(ThreadId thread, Message message) {
  std::shared_ptr<MessageQueue> queue;
  {
    QueueRegistry& registry = Queues();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.queues.find(thread);
    if (it == registry.queues.end()) {
      return false;
    }
    queue = it->second;
  }
  {
    std::lock_guard lock(queue->mutex);
    if (queue->closed) {
      return false;  // `message` is destroyed here, on the poster's side
    }
    queue->messages.push_back(std::move(message));
  }
  queue->ready.notify_one();
  return true;
}

bool PeekMessage(Message* next) {
  MessageQueue& queue = CurrentQueue().queue();
  std::lock_guard lock(queue.mutex);
  if (queue.messages.empty()) {
    return false;
  }
  if (next != nullptr) {
    *next = queue.messages.front();
  }
  return true;
}

bool GetMessage(Message& out) {
  MessageQueue& queue = CurrentQueue().queue();
  Message taken;
  {
    std::unique_lock lock(queue.mutex);
    queue.ready.wait(lock, [&] { return !queue.messages.empty(); });
    taken = std::move(queue.messages.front());
    queue.messages.pop_front();
  }
  out = std::move(taken);
  return out.id != WM_QUIT;
}

void DispatchMessage(const Message& message) {
  if (!message.handler) {
    return;
  }
  try {
    message.handler();
  } catch (...) {
    // Failures are silent; a message is fire and forget.
  }
}

}  // namespace kelvaro::platform
