#include "shell/worker_threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "check/inventory_check.h"

namespace kelvaro {

namespace {

struct Worker {
  pthread_t thread{};
  ThreadRoutine routine = nullptr;
  std::uintptr_t parameter = 0;
  bool returned = false;
};

// The threads run detached as far as polling goes; they stay joinable only so that exit can be
// sure they are gone (a thread that has returned from its routine still runs its thread-local
// clean-up, which must not overlap the process's own end).
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Worker> workers;
  std::size_t running = 0;
  bool refusing = false;
  std::uint32_t lastId = 0;
  std::size_t stackSize = 0;
};

Registry& Workers() {
  static Registry registry;
  return registry;
}

void* WorkerEntry(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  worker.routine(worker.parameter);
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  worker.returned = true;
  --registry.running;
  registry.changed.notify_all();
  return nullptr;
}

// Joins the threads whose routine has returned; the caller holds the lock.
void JoinReturned(Registry& registry) {
  for (auto it = registry.workers.begin(); it != registry.workers.end();) {
    if (it->returned) {
      pthread_join(it->thread, nullptr);
      it = registry.workers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void StartWorkerThread(ThreadRoutine routine, std::uint32_t parameter, std::uint32_t* threadId) {
  if (threadId != nullptr) {
    *threadId = 0;
  }
  if (routine == nullptr) {
    return;
  }
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  JoinReturned(registry);
  if (registry.refusing) {
    return;
  }
  Worker& worker = registry.workers.emplace_back();
  worker.routine = routine;
  worker.parameter = parameter;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  bool usable = true;
  if (registry.stackSize != 0) {
    usable = pthread_attr_setstacksize(&attributes, registry.stackSize) == 0;
  }
  // The new thread cannot get past its routine's end before this lock is released, so counting
  // it after creation is safe.
  const bool started =
      usable && pthread_create(&worker.thread, &attributes, WorkerEntry, &worker) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    registry.workers.pop_back();  // the tick is lost; the next one tries again
    return;
  }
  ++registry.running;
  if (++registry.lastId == 0) {
    registry.lastId = 1;
  }
  if (threadId != nullptr) {
    *threadId = registry.lastId;
  }
}

std::uint32_t InventoryWorker(std::uintptr_t) {
  RunInventoryCheck();
  return 0;
}

void RefuseNewWorkers(bool refuse) {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  registry.refusing = refuse;
}

std::size_t RunningWorkerCount() {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  return registry.running;
}

void WaitForWorkers(const std::function<void()>& serve, std::chrono::milliseconds slice) {
  Registry& registry = Workers();
  std::unique_lock lock(registry.mutex);
  while (registry.running > 0) {
    if (serve) {
      lock.unlock();
      serve();
      lock.lock();
    } else {
      registry.changed.wait_for(lock, slice);
    }
  }
  JoinReturned(registry);
}

void SetWorkerStackSizeForTesting(std::size_t bytes) {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  registry.stackSize = bytes;
}

}  // namespace kelvaro
