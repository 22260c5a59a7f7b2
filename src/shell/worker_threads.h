// Worker threads: every tick of the polling timer starts one that runs one inventory check.
//
// Nothing in polling waits for a worker, counts it or keeps its identifier. The program still
// knows which workers are alive, for one reason: at exit it must wait for running checks before
// the program-wide document is destroyed, and join their threads before the process ends.
//
// A thread whose routine returned parks for a while and runs the next routine started, in place
// of a new thread. Each routine still starts as on a thread of its own: a thread id and message
// queue no earlier routine had, no apartment initialised, and the floating-point environment,
// signal mask and locale the thread started with. Anything else a routine leaves in thread-local
// storage stays for the next one on that thread: only a cache whose contents nobody can tell
// apart from a new one's may live there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelvaro {

// A thread's entry routine: one pointer-sized parameter, a 32-bit exit code nobody reads.
using ThreadRoutine = std::uint32_t (*)(std::uintptr_t parameter);

// Starts `routine(parameter)` at once on a thread of its own (a parked one, or a new one with the
// default stack size) and lets it run on its own. `threadId`, when given, receives the routine's
// thread identifier, the one platform::CurrentThreadId() gives inside it: a number that no other
// routine or thread of this run has, to which messages can be posted until the routine returns.
// While kMaxBusyWorkerThreads threads run routines, or when no new thread can be created, the
// routine waits for the next thread that finishes one instead (up to kMaxWaitingRoutines of
// them). A routine that cannot be started or wait is lost silently (threadId then receives 0); so
// is one asked for while the program is ending.
void StartWorkerThread(ThreadRoutine routine, std::uint32_t parameter = 0,
                       std::uint32_t* threadId = nullptr);

// The body of every worker thread: ignores its parameter, runs one RunInventoryCheck, returns 0.
std::uint32_t InventoryWorker(std::uintptr_t parameter);

// ---- Exit ----
// While refused, StartWorkerThread starts nothing.
void RefuseNewWorkers(bool refuse);
// Workers started and not yet returned from their routine, those waiting for a thread included.
std::size_t RunningWorkerCount();
// Waits until no worker is running, calling `serve` at least every `slice` while it waits (the
// window's thread carries out the workers' log appends there), then ends the parked threads and
// joins every worker thread.
void WaitForWorkers(const std::function<void()>& serve,
                    std::chrono::milliseconds slice = std::chrono::milliseconds(5));

// Threads parked now, waiting for a routine.
std::size_t ParkedWorkerCount();

// A parked thread ends when no routine came for this long; and no more than this many park (a
// thread finding them all taken ends at once). Parked threads hold their stacks and little else.
constexpr std::chrono::milliseconds kDefaultWorkerIdleTime{5000};
constexpr std::size_t kDefaultParkedWorkerLimit = 32;

// Threads running routines at once. Checks past the bound on exchanges in flight fail at once
// and take their thread only for a moment, so this bound is above that one: it holds when
// something else keeps checks from ending.
constexpr std::size_t kMaxBusyWorkerThreads = 2048;
constexpr std::size_t kMaxWaitingRoutines = 4096;

// Routines waiting for a thread now.
std::size_t WaitingRoutineCount();

// The allocator's arenas, the main one included, that threads allocate from at most. The
// allocator gives each new thread that finds no arena free one of its own, up to eight a core,
// and an arena keeps the memory freed into it: each burst of threads running at once (checks that
// stall, a loaded machine) left more arenas behind, a few hundred KiB each, for the rest of the
// run. Past the bound threads share the arenas there are, and wait for an arena's lock only when
// two of them allocate from it at the same moment and the thread's own cache of small blocks
// cannot serve; at 1 ms one or two checks run at once, so that rarely meets.
constexpr int kMallocArenas = 4;
// Sets that bound for the process. The allocator settles its bound for good once it has made
// eight arenas, so this comes before the threads that allocate start.
void BoundMallocArenas();

// Test seams. The stack size asked for new workers; 0 (the default) is the platform's default.
// An impossible size makes thread creation fail for real. While it is not 0, no parked thread is
// reused.
void SetWorkerStackSizeForTesting(std::size_t bytes);
// The bounds on busy threads and waiting routines, from now on.
void SetWorkerLimitsForTesting(std::size_t busyThreads, std::size_t waitingRoutines);
// The idle time and the limit of parked threads, for threads that park from now on.
void SetWorkerParkingForTesting(std::chrono::milliseconds idleTime, std::size_t limit);

}  // namespace kelvaro
