// The engine heap of one control: its allocator state (the memory cap, the time limit of the
// running call and what spoils the control for reuse) and the heap's making and destruction,
// which the counts of CountScriptHeaps follow. The counts are for anyone; the rest is internal to
// the script library.
//
// Read outside the library too, so it does not include the engine's header: <duktape.h> found
// through the system's include path is the engine as shipped, not as the library configures it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/script/script_control.h"

// The engine's context, declared as its configuration header declares it.
struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace kelvaro::platform {

// Engine heaps made and destroyed since the process started; every control has one.
struct ScriptHeapCounts {
  std::uint64_t created;
  std::uint64_t destroyed;
};
ScriptHeapCounts CountScriptHeaps();

}  // namespace kelvaro::platform

namespace kelvaro::platform::script {

// ---- Heap memory ----
// Every heap gets its own allocator state, so that the cap is per control. Duktape answers an
// allocation that fails by collecting garbage and trying again, and then by throwing an error
// ("alloc failed") that the protected call turns into a failed call.
//
// Small blocks come from chunks of the heap's own, by size class, and go back to a free list of
// their class: a heap makes thousands of small allocations while it starts, and they then cost no
// malloc each and never meet another thread's. The chunks go when the control goes.
inline constexpr std::size_t kBlockHeader = alignof(std::max_align_t);
inline constexpr std::size_t kClassStep = 16;
inline constexpr std::size_t kClasses = 32;  // blocks up to 512 bytes
inline constexpr std::size_t kChunkBytes = 64 * 1024;

struct BlockInfo {
  std::size_t size;   // bytes asked for
  std::size_t klass;  // size class, 0 for a block of its own
};

struct HeapState {
  std::size_t used = 0;
  std::size_t limit = kScriptHeapLimit;
  // Steady-clock nanoseconds after which the running call fails; 0 for no limit.
  std::int64_t deadline = 0;
  // A call ran out of time, or an allocation was refused: what the script did before may be
  // half done, so the control can never count as clean again.
  bool timedOut = false;
  bool refused = false;
  // Short statements compiled in this heap and kept in its stash, by their text.
  std::size_t compiledStatements = 0;

  std::vector<void*> chunks;
  char* cursor = nullptr;
  char* end = nullptr;
  void* freeLists[kClasses + 1] = {};

  HeapState() = default;
  HeapState(const HeapState&) = delete;
  HeapState& operator=(const HeapState&) = delete;
  ~HeapState() {
    for (void* chunk : chunks) {
      std::free(chunk);
    }
  }

  void* TakeSmall(std::size_t klass) {
    if (void* block = freeLists[klass]) {
      freeLists[klass] = *reinterpret_cast<void**>(static_cast<char*>(block) + kBlockHeader);
      return block;
    }
    const std::size_t bytes = kBlockHeader + klass * kClassStep;
    if (cursor == nullptr || static_cast<std::size_t>(end - cursor) < bytes) {
      void* chunk = std::malloc(kChunkBytes);
      if (chunk == nullptr) {
        return nullptr;
      }
      chunks.push_back(chunk);
      cursor = static_cast<char*>(chunk);
      end = cursor + kChunkBytes;
    }
    void* block = cursor;
    cursor += bytes;
    return block;
  }

  void GiveSmall(void* block, std::size_t klass) {
    *reinterpret_cast<void**>(static_cast<char*>(block) + kBlockHeader) = freeLists[klass];
    freeLists[klass] = block;
  }
};

// A new engine heap that allocates through `state` (which must outlive it), counted as made; null
// when the engine could not start one.
duk_context* CreateScriptHeap(HeapState& state);
// Destroys a heap from CreateScriptHeap and counts it as destroyed.
void DestroyScriptHeap(duk_context* ctx);

}  // namespace kelvaro::platform::script
