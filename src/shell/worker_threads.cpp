#include "shell/worker_threads.h"

#include <linux/futex.h>
#include <locale.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "check/inventory_check.h"
#include "platform/automation/message_queue.h"

namespace kelvaro {

namespace {

// What a thread is handed to run: the routine, its parameter and the identity it runs under.
struct Job {
  ThreadRoutine routine = nullptr;
  std::uintptr_t parameter = 0;
  std::optional<platform::ThreadIdentity> identity;
};

// What a parked thread is told. Written only under the registry's lock, read by the parked thread
// without it: a thread handed a routine starts it without taking the lock at all.
enum Signal : std::uint32_t { kNothing = 0, kRunJob = 1, kEnd = 2 };

struct Worker {
  pthread_t thread{};
  Job job;  // set by the starter while the thread has nothing to run
  std::atomic<std::uint32_t> signal{kNothing};
  bool toldToEnd = false;  // exit wants the parked thread gone
  bool ended = false;      // past its last use of this record; only a join is left
};

// A parked thread sleeps on a futex word of its own rather than on a condition variable: a thread
// woken from a condition variable takes the mutex back marked as contended, so its next unlock
// enters the kernel to wake nobody, one more system call for every tick handed over.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `expected`, until `deadline` at the latest. It may return early for
// any reason; the caller looks at the word again.
void FutexWaitUntil(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                    std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
  const auto sinceEpoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

// Tells a parked thread what to do. The registry's lock is held, which keeps the record alive
// through the wake: the thread cannot mark itself ended, and so lose its record, without it.
void Tell(Worker& worker, Signal signal) {
  worker.signal.store(signal, std::memory_order_release);
  syscall(SYS_futex, FutexWord(worker.signal), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The threads run detached as far as polling goes; they stay joinable only so that exit can be
// sure they are gone (a thread that has ended still runs its thread-local clean-up, which must not
// overlap the process's own end).
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Worker> workers;    // every thread not yet joined
  std::vector<Worker*> parked;  // waiting for a routine; the last one parked is taken first
  std::deque<Job> waiting;      // routines started while every thread allowed was busy
  std::size_t running = 0;      // routines started and not yet returned, waiting ones included
  std::size_t busy = 0;         // threads running a routine or about to
  std::size_t threadLimit = kMaxBusyWorkerThreads;
  std::size_t waitingLimit = kMaxWaitingRoutines;
  bool refusing = false;
  std::size_t stackSize = 0;
  std::chrono::milliseconds idleTime = kDefaultWorkerIdleTime;
  std::size_t parkLimit = kDefaultParkedWorkerLimit;
};

// Never destroyed: workers run detached, and a process ended by exit() from under the window (the
// GUI library does so when the display goes away) would otherwise tear the list and its condition
// variables down under threads that are still parked on them or about to take their records off.
Registry& Workers() {
  static Registry& registry = *new Registry;
  return registry;
}

// What a thread of its own would start with, taken when the thread itself started: the
// floating-point environment and the signal mask it inherited from its creator.
struct ThreadStart {
  std::fenv_t floatingPoint;
  sigset_t signalMask;

  ThreadStart() {
    std::fegetenv(&floatingPoint);
    pthread_sigmask(SIG_SETMASK, nullptr, &signalMask);
  }
  // Puts back what a routine may have changed of the C library's per-thread state.
  void Restore() const {
    std::fesetenv(&floatingPoint);
    pthread_sigmask(SIG_SETMASK, &signalMask, nullptr);
    uselocale(LC_GLOBAL_LOCALE);
  }
};

void RunJob(Job job, const ThreadStart& start) {
  platform::BeginRoutine(std::move(*job.identity));
  job.routine(job.parameter);
  platform::EndRoutine();
  start.Restore();
}

// Parks the thread, called with the lock held, until the next routine. True when a routine was
// handed over: the lock is then let go, and the routine is in `worker.job`. False, with the lock
// held, when the thread is to end instead: it was idle for the idle time, exit told it to end, or
// there is no room to park it.
bool Park(Registry& registry, Worker& worker, std::unique_lock<std::mutex>& lock) {
  if (registry.refusing || registry.parked.size() >= registry.parkLimit) {
    return false;
  }
  worker.signal.store(kNothing, std::memory_order_relaxed);
  registry.parked.push_back(&worker);
  const auto deadline = std::chrono::steady_clock::now() + registry.idleTime;
  lock.unlock();
  // Whoever hands over a routine or tells the thread to end takes it off the parked list first.
  std::uint32_t signal = worker.signal.load(std::memory_order_acquire);
  while (signal == kNothing && std::chrono::steady_clock::now() < deadline) {
    FutexWaitUntil(worker.signal, kNothing, deadline);
    signal = worker.signal.load(std::memory_order_acquire);
  }
  if (signal == kRunJob) {
    return true;
  }
  lock.lock();
  // A routine may have come between the deadline and the lock.
  signal = worker.signal.load(std::memory_order_acquire);
  if (signal == kRunJob) {
    lock.unlock();
    return true;
  }
  if (signal == kNothing) {
    std::erase(registry.parked, &worker);
  }
  return false;
}

// Takes the workers that have ended off the list, for the caller to join; the lock is held.
std::vector<pthread_t> TakeEnded(Registry& registry) {
  std::vector<pthread_t> ended;
  for (auto it = registry.workers.begin(); it != registry.workers.end();) {
    if (it->ended) {
      ended.push_back(it->thread);
      it = registry.workers.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void JoinAll(const std::vector<pthread_t>& threads) {
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
}

void* WorkerEntry(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  const ThreadStart start;
  Registry& registry = Workers();
  // Not held at the top of the loop: the routine in `worker.job` is this thread's alone by then
  // (put there before the thread was created, before it was told to run it, or by itself).
  std::unique_lock lock(registry.mutex, std::defer_lock);
  for (;;) {
    RunJob(std::exchange(worker.job, Job{}), start);
    lock.lock();
    --registry.running;
    registry.changed.notify_all();
    if (!registry.waiting.empty()) {
      worker.job = std::move(registry.waiting.front());
      registry.waiting.pop_front();
      lock.unlock();
      continue;
    }
    --registry.busy;
    if (!Park(registry, worker, lock)) {
      break;
    }
  }
  // A thread ending on its own joins those that ended before it, so that at most one ended thread
  // waits for a join while nobody starts or waits for workers. Its own record goes to whoever
  // comes next; after `ended` it must not touch the record again.
  std::vector<pthread_t> earlier;
  if (!worker.toldToEnd) {
    earlier = TakeEnded(registry);
  }
  worker.ended = true;
  registry.changed.notify_all();
  lock.unlock();
  JoinAll(earlier);
  return nullptr;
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
  std::unique_lock lock(registry.mutex);
  const std::vector<pthread_t> ended = TakeEnded(registry);
  if (registry.refusing) {
    lock.unlock();
    JoinAll(ended);
    return;
  }
  Job job{routine, parameter, platform::ThreadIdentity()};
  const platform::ThreadId id = job.identity->id();
  // Past the bound on busy threads a routine waits for the next thread to finish (its check then
  // runs a little later, and still writes its line); past the bound on waiting routines it is
  // lost, as one whose thread cannot be created.
  auto wait = [&] {
    if (registry.busy == 0 || registry.waiting.size() >= registry.waitingLimit) {
      return false;
    }
    registry.waiting.push_back(std::move(job));
    return true;
  };
  if (registry.busy >= registry.threadLimit) {
    if (!wait()) {
      lock.unlock();
      JoinAll(ended);
      return;
    }
  } else if (!registry.parked.empty() && registry.stackSize == 0) {
    // A parked thread has the default stack: while a test asks for another size, every routine
    // gets a new thread.
    Worker& worker = *registry.parked.back();
    registry.parked.pop_back();
    worker.job = std::move(job);
    ++registry.busy;
    Tell(worker, kRunJob);
  } else {
    Worker& worker = registry.workers.emplace_back();
    worker.job = std::move(job);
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
      // The routine waits for a busy thread, if there is one; else the tick is lost (its identity
      // ends) and the next one tries.
      job = std::move(worker.job);
      registry.workers.pop_back();
      if (!wait()) {
        lock.unlock();
        JoinAll(ended);
        return;
      }
    } else {
      ++registry.busy;
    }
  }
  ++registry.running;
  if (threadId != nullptr) {
    *threadId = static_cast<std::uint32_t>(id);
  }
  lock.unlock();
  JoinAll(ended);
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
  // The parked threads end too, and every thread is joined.
  for (Worker* worker : registry.parked) {
    worker->toldToEnd = true;
    Tell(*worker, kEnd);
  }
  registry.parked.clear();
  registry.changed.wait(lock, [&] {
    return std::none_of(registry.workers.begin(), registry.workers.end(),
                        [](const Worker& worker) { return worker.toldToEnd && !worker.ended; });
  });
  const std::vector<pthread_t> ended = TakeEnded(registry);
  lock.unlock();
  JoinAll(ended);
}

void BoundMallocArenas() {
  mallopt(M_ARENA_MAX, kMallocArenas);
}

std::size_t ParkedWorkerCount() {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  return registry.parked.size();
}

void SetWorkerStackSizeForTesting(std::size_t bytes) {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  registry.stackSize = bytes;
}

void SetWorkerLimitsForTesting(std::size_t busyThreads, std::size_t waitingRoutines) {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  registry.threadLimit = busyThreads;
  registry.waitingLimit = waitingRoutines;
}

std::size_t WaitingRoutineCount() {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  return registry.waiting.size();
}

void SetWorkerParkingForTesting(std::chrono::milliseconds idleTime, std::size_t limit) {
  Registry& registry = Workers();
  std::lock_guard lock(registry.mutex);
  registry.idleTime = idleTime;
  registry.parkLimit = limit;
}

}  // namespace kelvaro
