#include "platform/script/script_heap.h"

#include <duktape.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace kelvaro::platform {
namespace script {
namespace {

BlockInfo& Info(void* block) {
  return *static_cast<BlockInfo*>(block);
}

// Under AddressSanitizer every block is a malloc of its own, so that it is checked on its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

std::size_t SizeClass(std::size_t size) {
  return kPooled && size > 0 && size <= kClasses * kClassStep ? (size + kClassStep - 1) / kClassStep
                                                              : 0;
}

// A block for `size` bytes, its header filled in; the cap is the caller's to check.
void* NewBlock(HeapState& state, std::size_t size) {
  const std::size_t klass = SizeClass(size);
  void* block = klass != 0 ? state.TakeSmall(klass) : std::malloc(kBlockHeader + size);
  if (block != nullptr) {
    Info(block) = {size, klass};
  }
  return block;
}

void DropBlock(HeapState& state, void* block) {
  if (Info(block).klass != 0) {
    state.GiveSmall(block, Info(block).klass);
  } else {
    std::free(block);
  }
}

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* state = static_cast<HeapState*>(udata);
  if (size > state->limit - state->used) {
    state->refused = true;
    return nullptr;
  }
  void* block = NewBlock(*state, size);
  if (block == nullptr) {
    state->refused = true;
    return nullptr;
  }
  state->used += size;
  return static_cast<char*>(block) + kBlockHeader;
}

void HeapFree(void* udata, void* ptr) {
  if (ptr == nullptr) {
    return;
  }
  auto* state = static_cast<HeapState*>(udata);
  void* block = static_cast<char*>(ptr) - kBlockHeader;
  state->used -= Info(block).size;
  DropBlock(*state, block);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) {
    return HeapAlloc(udata, size);
  }
  if (size == 0) {
    HeapFree(udata, ptr);
    return nullptr;
  }
  auto* state = static_cast<HeapState*>(udata);
  void* block = static_cast<char*>(ptr) - kBlockHeader;
  const BlockInfo info = Info(block);
  if (size > info.size && size - info.size > state->limit - state->used) {
    state->refused = true;
    return nullptr;
  }
  // Still fits its class: nothing moves.
  if (info.klass != 0 && size <= info.klass * kClassStep) {
    Info(block).size = size;
    state->used = state->used - info.size + size;
    return ptr;
  }
  void* moved = nullptr;
  if (info.klass == 0 && SizeClass(size) == 0) {
    moved = std::realloc(block, kBlockHeader + size);
    if (moved == nullptr) {
      state->refused = true;
      return nullptr;
    }
    Info(moved).size = size;
  } else {
    moved = NewBlock(*state, size);
    if (moved == nullptr) {
      state->refused = true;
      return nullptr;
    }
    std::memcpy(static_cast<char*>(moved) + kBlockHeader, ptr,
                std::min<std::size_t>(info.size, size));
    DropBlock(*state, block);
  }
  state->used = state->used - info.size + size;
  return static_cast<char*>(moved) + kBlockHeader;
}

// Reached only by an error outside every protected call, which this library never makes: an
// internal failure of the engine. Its state can no longer be trusted, so the process stops.
void HeapFatal(void* /*udata*/, const char* message) {
  std::fprintf(stderr, "kelvaro: script engine failure: %s\n", message ? message : "");
  std::fflush(stderr);
  std::abort();
}

// The heaps made and destroyed so far, for CountScriptHeaps.
struct HeapCounts {
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> destroyed{0};
};

HeapCounts& Counts() {
  static HeapCounts& counts = *new HeapCounts;
  return counts;
}

}  // namespace

duk_context* CreateScriptHeap(HeapState& state) {
  duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &state, HeapFatal);
  if (ctx != nullptr) {
    Counts().created.fetch_add(1, std::memory_order_relaxed);
  }
  return ctx;
}

void DestroyScriptHeap(duk_context* ctx) {
  duk_destroy_heap(ctx);
  Counts().destroyed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace script

ScriptHeapCounts CountScriptHeaps() {
  const script::HeapCounts& counts = script::Counts();
  return {counts.created.load(std::memory_order_relaxed),
          counts.destroyed.load(std::memory_order_relaxed)};
}

}  // namespace kelvaro::platform
