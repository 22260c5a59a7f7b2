// Worker threads: every tick of the polling timer starts one that runs one inventory check.
//
// Nothing in polling waits for a worker, counts it or keeps its identifier. The program still
// knows which workers are alive, for one reason: at exit it must wait for running checks before
// the program-wide document is destroyed, and join their threads before the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelvaro {

// A thread's entry routine: one pointer-sized parameter, a 32-bit exit code nobody reads.
using ThreadRoutine = std::uint32_t (*)(std::uintptr_t parameter);

// Starts a thread running `routine(parameter)` at once, with the default stack size, and lets it
// run on its own. `threadId`, when given, receives the thread's identifier: a number that no
// other worker of this run has. A thread that cannot be started is lost silently (threadId then
// receives 0); so is one asked for while the program is ending.
void StartWorkerThread(ThreadRoutine routine, std::uint32_t parameter = 0,
                       std::uint32_t* threadId = nullptr);

// The body of every worker thread: ignores its parameter, runs one RunInventoryCheck, returns 0.
std::uint32_t InventoryWorker(std::uintptr_t parameter);

// ---- Exit ----
// While refused, StartWorkerThread starts nothing.
void RefuseNewWorkers(bool refuse);
// Workers started and not yet returned from their routine.
std::size_t RunningWorkerCount();
// Waits until no worker is running, calling `serve` at least every `slice` while it waits (the
// window's thread carries out the workers' log appends there), then joins every worker thread.
void WaitForWorkers(const std::function<void()>& serve,
                    std::chrono::milliseconds slice = std::chrono::milliseconds(5));

// Test seam: the stack size asked for new workers; 0 (the default) is the platform's default.
// An impossible size makes thread creation fail for real.
void SetWorkerStackSizeForTesting(std::size_t bytes);

}  // namespace kelvaro
