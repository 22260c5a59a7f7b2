// Worker threads: every routine starts at once, as on a thread of its own, however many run;
// threads whose routine returned park, serve later routines, end when idle and are joined at exit.
#include "shell/worker_threads.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/eventually.h"
#include "common/process_figures.h"
#include "platform/automation/apartment.h"
#include "platform/automation/message_queue.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using platform::ThreadId;

// Worker threads start and finish within a millisecond or so: look that often.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return test::Eventually(done, limit, 1ms);
}

// Threads of this process that the kernel still runs.
std::size_t ProcessThreads() {
  return static_cast<std::size_t>(test::ThreadCount());
}

// What the routines of a test saw; routines are plain functions, so this is program-wide.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int returned = 0;
  bool released = false;
  pid_t kernelThread = 0;
  ThreadId id = 0;
  std::function<void()> body;  // what the next routine does
};
Seen seen;

std::uint32_t Routine(std::uintptr_t) {
  std::function<void()> body;
  {
    std::lock_guard lock(seen.mutex);
    seen.kernelThread = gettid();
    seen.id = platform::CurrentThreadId();
    body = seen.body;
  }
  if (body) {
    body();
  }
  std::lock_guard lock(seen.mutex);
  ++seen.returned;
  seen.changed.notify_all();
  return 0;
}

// Enters, then waits until the test releases every routine.
std::uint32_t HeldRoutine(std::uintptr_t) {
  std::unique_lock lock(seen.mutex);
  ++seen.entered;
  seen.changed.notify_all();
  seen.changed.wait_for(lock, 30s, [] { return seen.released; });
  ++seen.returned;
  seen.changed.notify_all();
  return 0;
}

// The same, having first taken memory from the allocator (which gives the thread its arena).
std::uint32_t AllocatingHeldRoutine(std::uintptr_t parameter) {
  void* const taken = std::malloc(4096);
  const std::uint32_t result = HeldRoutine(parameter);
  std::free(taken);
  return result;
}

// The allocator's arenas, as it reports them (one <heap> each; none under a sanitizer's
// allocator, which takes the place of it).
std::size_t MallocArenas() {
  char* report = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&report, &size);
  if (out == nullptr) {
    return 0;
  }
  malloc_info(0, out);
  std::fclose(out);
  std::size_t arenas = 0;
  for (std::string_view text(report, size); text.find("<heap nr=") != std::string_view::npos;
       ++arenas) {
    text.remove_prefix(text.find("<heap nr=") + 1);
  }
  std::free(report);
  return arenas;
}

class WorkerThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer's own helper thread starts with the program's first thread: have it counted
    // before any test takes the number of threads.
    std::thread([] {}).join();
    std::lock_guard lock(seen.mutex);
    seen.entered = seen.returned = 0;
    seen.released = false;
    seen.body = nullptr;
  }
  void TearDown() override {
    Release();
    WaitForWorkers(nullptr);
    SetWorkerParkingForTesting(kDefaultWorkerIdleTime, kDefaultParkedWorkerLimit);
    SetWorkerLimitsForTesting(kMaxBusyWorkerThreads, kMaxWaitingRoutines);
    RefuseNewWorkers(false);
  }

  // Runs one Routine doing `body` and waits until its thread has parked again.
  std::uint32_t RunOne(std::function<void()> body) {
    int before = 0;
    {
      std::lock_guard lock(seen.mutex);
      seen.body = std::move(body);
      before = seen.returned;
    }
    std::uint32_t id = 0;
    StartWorkerThread(Routine, 0, &id);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(seen.mutex);
      return seen.returned > before && RunningWorkerCount() == 0;
    }));
    return id;
  }
  void Release() {
    std::lock_guard lock(seen.mutex);
    seen.released = true;
    seen.changed.notify_all();
  }
  static pid_t LastKernelThread() {
    std::lock_guard lock(seen.mutex);
    return seen.kernelThread;
  }
  static ThreadId LastId() {
    std::lock_guard lock(seen.mutex);
    return seen.id;
  }
};

TEST_F(WorkerThreadsTest, AParkedThreadRunsTheNextRoutineUnderAnIdentifierOfItsOwn) {
  const std::uint32_t first = RunOne(nullptr);
  const pid_t thread = LastKernelThread();
  EXPECT_EQ(LastId(), first);  // the identifier handed out is the one the routine has
  EXPECT_EQ(ParkedWorkerCount(), 1u);

  const std::uint32_t second = RunOne(nullptr);
  EXPECT_EQ(LastKernelThread(), thread);  // the same thread, warm
  EXPECT_EQ(LastId(), second);
  EXPECT_NE(second, first);
  EXPECT_NE(second, platform::CurrentThreadId());

  // The first routine has returned: its identifier is gone, as an ended thread's would be.
  EXPECT_FALSE(platform::PostThreadMessage(first, platform::Message{platform::WM_USER, {}}));
  EXPECT_FALSE(platform::PostThreadMessage(second, platform::Message{platform::WM_USER, {}}));
}

TEST_F(WorkerThreadsTest, MessagesPostedToARoutineReachItUntilItReturns) {
  std::atomic<int> handled{0};
  std::atomic<bool> go{false};
  {
    std::lock_guard lock(seen.mutex);
    seen.body = [&] {
      WaitUntil([&] { return go.load(); });
      platform::Message message;
      while (platform::PeekMessage(&message)) {
        static_cast<void>(platform::GetMessage(message));  // false for a quit message, run too
        platform::DispatchMessage(message);
      }
    };
  }
  std::uint32_t id = 0;
  StartWorkerThread(Routine, 0, &id);
  // The queue is there before the routine first looks at it.
  ASSERT_TRUE(
      platform::PostThreadMessage(id, platform::Message{platform::WM_USER, [&] { ++handled; }}));
  go = true;
  ASSERT_TRUE(WaitUntil([] { return RunningWorkerCount() == 0; }));
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(
      platform::PostThreadMessage(id, platform::Message{platform::WM_USER, [&] { ++handled; }}));
}

// Each row leaves something on the thread that a new thread would not have; the next routine on
// the same parked thread must not find it.
struct LeftBehind {
  const char* name;
  std::function<void()> leave;
  std::function<bool()> clean;  // true when the routine starts as on a new thread
};
void PrintTo(const LeftBehind& row, std::ostream* out) {
  *out << row.name;
}

class WorkerThreadsStartTest : public WorkerThreadsTest,
                               public ::testing::WithParamInterface<LeftBehind> {};

TEST_P(WorkerThreadsStartTest, TheNextRoutineStartsAsOnANewThread) {
  bool cleanAtFirst = false;
  RunOne([&] { cleanAtFirst = GetParam().clean(); });
  EXPECT_TRUE(cleanAtFirst) << "a new thread does not start clean";
  const pid_t thread = LastKernelThread();
  RunOne(GetParam().leave);
  ASSERT_EQ(LastKernelThread(), thread);
  bool clean = false;
  RunOne([&] { clean = GetParam().clean(); });
  ASSERT_EQ(LastKernelThread(), thread);
  EXPECT_TRUE(clean);
}

bool MasksSigusr1() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGUSR1) == 1;
}

// Destroyed messages let go of what they hold.
std::weak_ptr<int> leftInQueue;

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, WorkerThreadsStartTest,
    ::testing::Values(
        LeftBehind{.name = "ApartmentsInitialised",
                   .leave =
                       [] {
                         platform::CoInitialize();
                         platform::CoInitialize();
                       },
                   .clean = [] { return platform::ApartmentInitCount() == 0; }},
        LeftBehind{.name = "MessagesWaiting",
                   .leave =
                       [] {
                         auto token = std::make_shared<int>(1);
                         leftInQueue = token;
                         EXPECT_TRUE(platform::PostThreadMessage(platform::CurrentThreadId(),
                                                                 {platform::WM_USER, [token] {}}));
                         EXPECT_TRUE(platform::PostThreadMessage(platform::CurrentThreadId(),
                                                                 {platform::WM_QUIT, nullptr}));
                       },
                   .clean = [] { return !platform::PeekMessage() && leftInQueue.expired(); }},
        LeftBehind{.name = "RoundingModeChanged",
                   .leave = [] { std::fesetround(FE_UPWARD); },
                   .clean = [] { return std::fegetround() == FE_TONEAREST; }},
        LeftBehind{.name = "SignalBlocked",
                   .leave =
                       [] {
                         sigset_t mask;
                         sigemptyset(&mask);
                         sigaddset(&mask, SIGUSR1);
                         pthread_sigmask(SIG_BLOCK, &mask, nullptr);
                       },
                   .clean = [] { return !MasksSigusr1(); }},
        LeftBehind{.name = "ThreadLocaleSet",
                   .leave =
                       [] {
                         // Leaked on purpose: a routine that forgets its locale.
                         static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
                         uselocale(c);
                       },
                   .clean = [] { return uselocale(locale_t{}) == LC_GLOBAL_LOCALE; }}),
    [](const ::testing::TestParamInfo<LeftBehind>& row) { return row.param.name; });

TEST_F(WorkerThreadsTest, HundredsRunAtOnce) {
  constexpr int kRoutines = 200;
  const std::size_t before = ProcessThreads();
  for (int i = 0; i < kRoutines; ++i) {
    std::uint32_t id = 0;
    StartWorkerThread(HeldRoutine, 0, &id);
    ASSERT_NE(id, 0u) << "routine " << i;
  }
  {
    std::unique_lock lock(seen.mutex);
    EXPECT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == kRoutines; }))
        << seen.entered << " of " << kRoutines << " entered";
  }
  EXPECT_EQ(RunningWorkerCount(), static_cast<std::size_t>(kRoutines));
  EXPECT_EQ(ProcessThreads(), before + kRoutines);
  Release();
  ASSERT_TRUE(WaitUntil([] { return RunningWorkerCount() == 0; }));
  // No more than the limit stay parked; the others ended.
  EXPECT_EQ(ParkedWorkerCount(), kDefaultParkedWorkerLimit);
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() == before + kDefaultParkedWorkerLimit; }))
      << ProcessThreads() - before << " threads left";
}

// Past the bound on busy threads a routine waits for the next thread that finishes one, and
// past the bound on waiting routines it is lost; no thread beyond the bound is started.
TEST_F(WorkerThreadsTest, PastTheBoundRoutinesWaitForABusyThread) {
  constexpr int kThreads = 4;
  constexpr int kWaiting = 6;
  SetWorkerLimitsForTesting(kThreads, kWaiting);
  const std::size_t before = ProcessThreads();
  for (int i = 0; i < kThreads + kWaiting; ++i) {
    std::uint32_t id = 0;
    StartWorkerThread(HeldRoutine, 0, &id);
    ASSERT_NE(id, 0u) << "routine " << i;
  }
  std::uint32_t lost = 1;
  StartWorkerThread(HeldRoutine, 0, &lost);
  EXPECT_EQ(lost, 0u) << "a routine past both bounds was taken";
  {
    std::unique_lock lock(seen.mutex);
    EXPECT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == kThreads; }));
  }
  EXPECT_EQ(ProcessThreads(), before + kThreads);
  EXPECT_EQ(WaitingRoutineCount(), static_cast<std::size_t>(kWaiting));
  EXPECT_EQ(RunningWorkerCount(), static_cast<std::size_t>(kThreads + kWaiting));
  // Released, the busy threads run the waiting routines one after another.
  Release();
  ASSERT_TRUE(WaitUntil([] { return RunningWorkerCount() == 0; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.entered, kThreads + kWaiting);
  EXPECT_EQ(seen.returned, kThreads + kWaiting);
  EXPECT_EQ(WaitingRoutineCount(), 0u);
}

// A routine whose thread cannot be created waits for a busy thread instead of being lost.
TEST_F(WorkerThreadsTest, ARoutineWithoutAThreadWaitsForABusyOne) {
  std::uint32_t id = 0;
  StartWorkerThread(HeldRoutine, 0, &id);
  ASSERT_NE(id, 0u);
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == 1; }));
  }
  SetWorkerStackSizeForTesting(std::size_t{1} << 50);  // no thread can have that
  StartWorkerThread(HeldRoutine, 0, &id);
  SetWorkerStackSizeForTesting(0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitingRoutineCount(), 1u);
  Release();
  ASSERT_TRUE(WaitUntil([] { return RunningWorkerCount() == 0; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.returned, 2);
}

TEST_F(WorkerThreadsTest, ParkedThreadsEndAfterTheIdleTime) {
  SetWorkerParkingForTesting(100ms, 3);
  const std::size_t before = ProcessThreads();
  for (int i = 0; i < 5; ++i) {
    StartWorkerThread(HeldRoutine);
  }
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == 5; }));
  }
  Release();
  ASSERT_TRUE(WaitUntil([] { return RunningWorkerCount() == 0; }));
  EXPECT_LE(ParkedWorkerCount(), 3u);
  EXPECT_TRUE(WaitUntil([] { return ParkedWorkerCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() == before; }))
      << ProcessThreads() - before << " threads left";
  // Polling goes on with a new thread.
  RunOne(nullptr);
  EXPECT_EQ(ParkedWorkerCount(), 1u);
}

TEST_F(WorkerThreadsTest, ThreadsRunningAtOnceShareTheBoundedArenas) {
  BoundMallocArenas();
  const std::size_t before = MallocArenas();
  if (before > static_cast<std::size_t>(kMallocArenas)) {
    // The allocator settles its bound once it has made a few arenas: only a fresh process (as
    // each test runs under ctest) shows the bound at work.
    GTEST_SKIP() << before << " arenas made by earlier tests in this process";
  }
  constexpr int kRoutines = 24;
  for (int i = 0; i < kRoutines; ++i) {
    StartWorkerThread(AllocatingHeldRoutine);
  }
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == kRoutines; }));
  }
  // Every one of them holds memory from an arena now.
  EXPECT_LE(MallocArenas(), static_cast<std::size_t>(kMallocArenas));
  Release();
  ASSERT_TRUE(WaitUntil([] { return RunningWorkerCount() == 0; }));
}

TEST_F(WorkerThreadsTest, ExitEndsAndJoinsTheParkedThreads) {
  const std::size_t before = ProcessThreads();
  for (int i = 0; i < 4; ++i) {
    StartWorkerThread(HeldRoutine);
  }
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == 4; }));
  }
  Release();
  ASSERT_TRUE(WaitUntil([] { return ParkedWorkerCount() == 4; }));
  RefuseNewWorkers(true);
  WaitForWorkers(nullptr);
  EXPECT_EQ(ParkedWorkerCount(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() == before; }, 2s));
  // While refused, nothing starts, not even on a parked thread.
  std::uint32_t id = 7;
  StartWorkerThread(Routine, 0, &id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(RunningWorkerCount(), 0u);
}

TEST_F(WorkerThreadsTest, ARoutineThatReturnsWhileExitWaitsEndsItsThread) {
  StartWorkerThread(HeldRoutine);
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, 30s, [] { return seen.entered == 1; }));
  }
  const std::size_t before = ProcessThreads();
  RefuseNewWorkers(true);
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    Release();
  });
  WaitForWorkers(nullptr);
  release.join();
  EXPECT_EQ(ParkedWorkerCount(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() == before - 1; }, 2s));
}

}  // namespace
}  // namespace kelvaro
