#include "platform/script/script_control.h"

#include <duktape.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"
#include "platform/automation/variant_conversion.h"
#include "platform/base/ascii.h"
#include "platform/base/civil_date.h"

namespace kelvaro::platform {
namespace {

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Heap memory ----
// Every heap gets its own allocator state, so that the cap is per control. Duktape answers an
// allocation that fails by collecting garbage and trying again, and then by throwing a RangeError
// that the protected call turns into a failed call.
//
// Small blocks come from chunks of the heap's own, by size class, and go back to a free list of
// their class: a heap makes thousands of small allocations while it starts, and they then cost no
// malloc each and never meet another thread's. The chunks go when the control goes.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);
constexpr std::size_t kClassStep = 16;
constexpr std::size_t kClasses = 32;  // blocks up to 512 bytes
constexpr std::size_t kChunkBytes = 64 * 1024;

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

// Reached only by an error outside every protected call, which this file never makes: an
// internal failure of the engine. Its state can no longer be trusted, so the process stops.
void HeapFatal(void* /*udata*/, const char* message) {
  std::fprintf(stderr, "kelvaro: script engine failure: %s\n", message ? message : "");
  std::fflush(stderr);
  std::abort();
}

std::atomic<std::uint64_t> heapsCreated{0};
std::atomic<std::uint64_t> heapsDestroyed{0};

// ---- Text between UTF-16 and the engine ----
// Duktape holds strings in CESU-8: every UTF-16 unit, surrogates included, as its own one- to
// three-byte sequence. Encoding each unit that way keeps a script's view of a string (its length,
// charCodeAt) the same as the caller's UTF-16.
bool IsAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; });
}

std::string ToEngineText(std::u16string_view text) {
  std::string out;
  if (IsAscii(text)) {
    out.assign(text.begin(), text.end());
    return out;
  }
  out.reserve(text.size());
  for (char16_t unit : text) {
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

// The reverse. Surrogates come out one unit per sequence, so a pair stored as two sequences
// becomes the pair again; a four-byte sequence (which the engine may hold for text it got as
// UTF-8) becomes a surrogate pair; anything malformed becomes U+FFFD, one per byte.
std::u16string FromEngineText(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::u16string out;
  if (std::all_of(p, p + size, [](unsigned char byte) { return byte < 0x80; })) {
    out.assign(p, p + size);
    return out;
  }
  out.reserve(size);
  std::size_t i = 0;
  auto follows = [&](std::size_t count) {
    if (size - i <= count) {
      return false;
    }
    for (std::size_t k = 1; k <= count; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
    }
    return true;
  };
  while (i < size) {
    const unsigned lead = p[i];
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && follows(1)) {
      out += static_cast<char16_t>(((lead & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else if ((lead & 0xF0) == 0xE0 && follows(2)) {
      out += static_cast<char16_t>(((lead & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                   (p[i + 2] & 0x3F));
      i += 3;
    } else if ((lead & 0xF8) == 0xF0 && follows(3)) {
      const std::uint32_t code = ((lead & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                                 ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      if (code >= 0x10000 && code <= 0x10FFFF) {
        out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        out += u'\uFFFD';
      }
      i += 4;
    } else {
      out += u'\uFFFD';
      i += 1;
    }
  }
  return out;
}

// ---- Date text ----
// Dates render as six fields: "Tue Sep 15 12:34:56 UTC+0800 2015", in local time, with the zone
// offset of that instant.
void FormatDate(double timeValue, char* out, std::size_t size) {
  std::tm local{};
  // A valid time value is within 8.64e15 ms of the epoch, well inside time_t and tm's range.
  const auto when =
      static_cast<std::time_t>(std::isfinite(timeValue) ? std::floor(timeValue / 1000.0) : 0.0);
  if (!std::isfinite(timeValue) || localtime_r(&when, &local) == nullptr) {
    std::snprintf(out, size, "NaN");
    return;
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(out, size, "%.*s %.*s %d %02d:%02d:%02d UTC%c%02ld%02ld %lld",
                static_cast<int>(kShortNameLength), kDayNames[local.tm_wday].data(),
                static_cast<int>(kShortNameLength), kMonthNames[local.tm_mon].data(), local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60, static_cast<long long>(local.tm_year) + 1900);
}

// Date.prototype.toString of every control. The time value comes from the engine's own getTime,
// kept on the function when it is installed, so a Date is read the same way whatever a script
// has done to Date.prototype since; getTime also rejects a receiver that is not a Date.
duk_ret_t DateToString(duk_context* ctx) {
  duk_push_this(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("getTime"));
  duk_dup(ctx, 0);
  duk_call_method(ctx, 0);
  char text[96];
  FormatDate(duk_get_number(ctx, -1), text, sizeof text);
  duk_push_string(ctx, text);
  return 1;
}

duk_ret_t InstallDateToString(duk_context* ctx, void* /*udata*/) {
  duk_get_global_string(ctx, "Date");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_push_c_function(ctx, DateToString, 0);
  duk_get_prop_string(ctx, -2, "getTime");
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("getTime"));
  duk_put_prop_string(ctx, -2, "toString");  // keeps the built-in's attributes
  return 0;
}

// ---- Compiled code shared between heaps ----
// Every JSON document loads the same library into each new control. Compiling it once per
// process and loading the bytecode into later heaps gives the same functions at a fraction of the
// cost. Only longer texts are kept (short statements compile faster than a lookup pays off), and
// the cache stops growing at its caps.
class BytecodeCache {
 public:
  static constexpr std::size_t kMinSource = 1024;
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxBytes = std::size_t{8} * 1024 * 1024;

  std::shared_ptr<const std::vector<unsigned char>> Find(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(source);
    return it == entries_.end() ? nullptr : it->second;
  }

  bool Wants(const std::string& source) {
    if (source.size() < kMinSource) {
      return false;
    }
    std::lock_guard lock(mutex_);
    return entries_.size() < kMaxEntries && bytes_ + source.size() < kMaxBytes &&
           entries_.find(source) == entries_.end();
  }

  void Store(const std::string& source, std::vector<unsigned char> bytecode) {
    std::lock_guard lock(mutex_);
    const std::size_t bytes = source.size() + bytecode.size();
    if (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes) {
      return;
    }
    if (entries_
            .emplace(source,
                     std::make_shared<const std::vector<unsigned char>>(std::move(bytecode)))
            .second) {
      bytes_ += bytes;
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::vector<unsigned char>>> entries_;
  std::size_t bytes_ = 0;
};

BytecodeCache& Bytecode() {
  // Never destroyed: a control may still be loading code while the process exits.
  static auto* cache = new BytecodeCache;
  return *cache;
}

// ---- Work inside protected calls ----
// These run under duk_safe_call, so every engine error (a script error, a failed allocation, a
// time-out) unwinds to it. The engine unwinds with longjmp: nothing in them may own memory or
// have a destructor; inputs are prepared beforehand and results are read afterwards.

// Leaves the value on top of the stack as something ReadResult understands: objects and other
// values become their string form (which may run script, so this also happens in here).
void MakeResultPrimitive(duk_context* ctx) {
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL:
    case DUK_TYPE_BOOLEAN:
    case DUK_TYPE_NUMBER:
      break;
    case DUK_TYPE_STRING:
      // A symbol is a string inside the engine; String() gives its "Symbol(description)" form.
      if (duk_is_symbol(ctx, -1)) {
        duk_get_global_string(ctx, "String");
        duk_insert(ctx, -2);
        duk_call(ctx, 1);
      }
      break;
    default:
      duk_to_string(ctx, -1);
      break;
  }
}

// Short statements (a JSON document makes the same few again and again) are compiled once per
// heap: the compiled program stays in the heap's stash, where no script can reach it, and runs
// again as often as its text comes. Up to a number of them, so that a heap fed statements of
// ever new text stops keeping them.
constexpr std::size_t kMaxKeptStatementBytes = 512;
constexpr std::size_t kMaxKeptStatements = 64;

struct ProgramJob {
  const std::string* source = nullptr;
  const std::vector<unsigned char>* bytecode = nullptr;  // load this instead of compiling
  bool dump = false;  // also leave the compiled program's bytecode, below the result
  bool wantResult = false;
  std::size_t* keptStatements = nullptr;  // look the program up in the stash, keep it there
};

// Global program code: var and function declarations become globals, and the value of the call
// is the program's completion value.
void CompileProgram(duk_context* ctx, const std::string& source) {
  duk_push_string(ctx, "code");  // the file name that error messages give
  if (duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) != DUK_EXEC_SUCCESS) {
    duk_throw(ctx);
  }
}

// Leaves the compiled program of a short statement on the stack, from the stash or compiled now.
void KeptProgram(duk_context* ctx, const ProgramJob& job) {
  duk_push_heap_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("statements"))) {
    duk_pop(ctx);
    duk_push_bare_object(ctx);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, DUK_HIDDEN_SYMBOL("statements"));
  }
  duk_push_lstring(ctx, job.source->data(), job.source->size());
  if (!duk_get_prop(ctx, -2)) {
    duk_pop(ctx);
    CompileProgram(ctx, *job.source);
    if (*job.keptStatements < kMaxKeptStatements) {
      duk_push_lstring(ctx, job.source->data(), job.source->size());
      duk_dup(ctx, -2);
      duk_put_prop(ctx, -4);
      ++*job.keptStatements;
    }
  }
  duk_remove(ctx, -2);  // the table
  duk_remove(ctx, -2);  // the stash
}

duk_ret_t RunProgram(duk_context* ctx, void* udata) {
  auto* job = static_cast<ProgramJob*>(udata);
  if (job->bytecode != nullptr) {
    void* buffer = duk_push_fixed_buffer(ctx, job->bytecode->size());
    std::memcpy(buffer, job->bytecode->data(), job->bytecode->size());
    duk_load_function(ctx);
  } else if (job->keptStatements != nullptr) {
    KeptProgram(ctx, *job);
  } else {
    CompileProgram(ctx, *job->source);
    if (job->dump) {
      duk_dup_top(ctx);
      duk_dump_function(ctx);
      duk_swap_top(ctx, -2);
    }
  }
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
    return duk_throw(ctx);
  }
  if (job->wantResult) {
    MakeResultPrimitive(ctx);
  } else {
    duk_pop(ctx);
    duk_push_undefined(ctx);
  }
  return job->dump ? 2 : 1;
}

// One argument of Run, prepared outside the protected call.
struct EngineArg {
  enum class Kind { Undefined, Null, Number, Boolean, String } kind = Kind::Undefined;
  double number = 0;
  bool boolean = false;
  std::string text;
};

struct RunJob {
  const std::string* name = nullptr;
  const std::vector<EngineArg>* args = nullptr;
  bool notCallable = false;
};

duk_ret_t RunFunction(duk_context* ctx, void* udata) {
  auto* job = static_cast<RunJob*>(udata);
  duk_push_global_object(ctx);
  duk_get_prop_lstring(ctx, -1, job->name->data(), job->name->size());
  if (!duk_is_callable(ctx, -1)) {
    job->notCallable = true;
    return DUK_RET_TYPE_ERROR;
  }
  duk_swap_top(ctx, -2);  // function, then the global object as this
  const auto count = static_cast<duk_idx_t>(job->args->size());
  duk_require_stack(ctx, count);
  for (const EngineArg& arg : *job->args) {
    switch (arg.kind) {
      case EngineArg::Kind::Undefined:
        duk_push_undefined(ctx);
        break;
      case EngineArg::Kind::Null:
        duk_push_null(ctx);
        break;
      case EngineArg::Kind::Number:
        duk_push_number(ctx, arg.number);
        break;
      case EngineArg::Kind::Boolean:
        duk_push_boolean(ctx, arg.boolean ? 1 : 0);
        break;
      case EngineArg::Kind::String:
        duk_push_lstring(ctx, arg.text.data(), arg.text.size());
        break;
    }
  }
  if (duk_pcall_method(ctx, count) != DUK_EXEC_SUCCESS) {
    return duk_throw(ctx);
  }
  MakeResultPrimitive(ctx);
  return 1;
}

// ---- The control ----

HResult ToString16(const Variant& in, std::u16string& out) {
  if (in.kind() == VariantKind::String) {
    out = in.asString();
    return S_OK;
  }
  Variant converted;
  const HResult hr = ChangeType(in, VariantKind::String, converted);
  if (Failed(hr)) {
    return hr;
  }
  out = converted.asString();
  return S_OK;
}

class ScriptControl final : public DispatchObject {
 public:
  static constexpr std::int32_t kDefaultTimeoutMs = 10000;
  static constexpr std::size_t kMaxRunArgs = 32;

  static std::shared_ptr<Dispatch> Make() {
    auto control = std::shared_ptr<ScriptControl>(new ScriptControl());
    if (!control->StartHeap()) {
      return nullptr;
    }
    return control;
  }

  ~ScriptControl() override {
    if (ctx_ != nullptr) {
      duk_destroy_heap(ctx_);
      heapsDestroyed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void MarkClean() {
    int unmarked = kUnmarked;
    cleanliness_.compare_exchange_strong(unmarked, kClean);
  }
  void Spoil() { cleanliness_.store(kSpoiled); }

  // Clean, and small enough to be kept. Reference counting leaves the garbage that refers to
  // itself (a compiled statement and its function objects), a few hundred bytes per statement:
  // a control that went round the set often is collected before it is measured.
  bool Reusable() {
    if (cleanliness_.load() != kClean) {
      return false;
    }
    std::lock_guard lock(mutex_);
    if (state_->timedOut || state_->refused) {
      return false;
    }
    if (state_->used > kCleanScriptControlHeapMax / 2) {
      duk_gc(ctx_, 0);
    }
    return state_->used <= kCleanScriptControlHeapMax;
  }

  std::size_t HeapBytes() {
    std::lock_guard lock(mutex_);
    return state_->used;
  }

  ScriptControl(const ScriptControl&) = delete;
  ScriptControl& operator=(const ScriptControl&) = delete;

 private:
  static constexpr int kUnmarked = 0;
  static constexpr int kClean = 1;
  static constexpr int kSpoiled = 2;

  // Whatever a caller may have set up by these, a new control would not have. Before the
  // control is marked clean they are its owner's setup and spoil nothing.
  void SpoilIfClean() {
    int clean = kClean;
    cleanliness_.compare_exchange_strong(clean, kSpoiled);
  }

  ScriptControl() {
    AddPropertyGet(u"Language", [this](std::span<const Variant>, Variant& result) {
      std::lock_guard lock(mutex_);
      result = Variant(language_);
      return S_OK;
    });
    AddPropertyPut(u"Language", [this](std::span<const Variant> args, Variant&) {
      std::u16string name;
      if (const HResult hr = ToString16(args[0], name); Failed(hr)) {
        return hr;
      }
      if (!EqualsIgnoringAsciiCase(name, kScriptLanguageJavaScript) &&
          !EqualsIgnoringAsciiCase(name, kScriptLanguageJScript)) {
        return E_INVALIDARG;
      }
      SpoilIfClean();
      std::lock_guard lock(mutex_);
      language_ = std::move(name);
      return S_OK;
    });
    AddPropertyGet(u"Timeout", [this](std::span<const Variant>, Variant& result) {
      std::lock_guard lock(mutex_);
      result = Variant(timeoutMs_);
      return S_OK;
    });
    AddPropertyPut(u"Timeout", [this](std::span<const Variant> args, Variant&) {
      Variant converted;
      if (const HResult hr = ChangeType(args[0], VariantKind::Int32, converted); Failed(hr)) {
        return hr;
      }
      SpoilIfClean();
      std::lock_guard lock(mutex_);
      timeoutMs_ = converted.asInt32();
      return S_OK;
    });
    AddMethod(u"AddCode", 1, 1, [this](std::span<const Variant> args, Variant&) {
      SpoilIfClean();
      return Program(args[0], nullptr);
    });
    AddMethod(u"ExecuteStatement", 1, 1, [this](std::span<const Variant> args, Variant&) {
      SpoilIfClean();
      return Program(args[0], nullptr);
    });
    AddMethod(u"Eval", 1, 1, [this](std::span<const Variant> args, Variant& result) {
      return Program(args[0], &result);
    });
    AddMethod(
        u"Run", 1, 1 + static_cast<int>(kMaxRunArgs),
        [this](std::span<const Variant> args, Variant& result) { return Call(args, result); });
  }

  bool StartHeap() {
    state_ = std::make_unique<HeapState>();
    ctx_ = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, state_.get(), HeapFatal);
    if (ctx_ == nullptr) {
      return false;
    }
    heapsCreated.fetch_add(1, std::memory_order_relaxed);
    const bool installed =
        duk_safe_call(ctx_, InstallDateToString, nullptr, 0, 1) == DUK_EXEC_SUCCESS;
    duk_set_top(ctx_, 0);
    return installed;
  }

  // Arms the time limit for one protected call and restores the value stack after it.
  class CallScope {
   public:
    CallScope(ScriptControl& control) : control_(control) {  // NOLINT
      control_.state_->deadline =
          control_.timeoutMs_ > 0
              ? SteadyNanoseconds() + std::int64_t{control_.timeoutMs_} * 1'000'000
              : 0;
    }
    ~CallScope() {
      control_.state_->deadline = 0;
      duk_set_top(control_.ctx_, 0);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    ScriptControl& control_;
  };

  bool FitsInHeap(std::size_t bytes) const { return bytes < state_->limit; }

  HResult Program(const Variant& codeArg, Variant* result) {
    std::string source;
    {
      // A string argument is read where it is; anything else is converted first.
      std::u16string converted;
      if (codeArg.kind() != VariantKind::String) {
        if (const HResult hr = ToString16(codeArg, converted); Failed(hr)) {
          return hr;
        }
      }
      const std::u16string_view code16 =
          codeArg.kind() == VariantKind::String ? codeArg.asString() : converted;
      if (!FitsInHeap(code16.size())) {
        return E_OUTOFMEMORY;
      }
      source = ToEngineText(code16);
    }

    std::lock_guard lock(mutex_);
    if (language_.empty()) {
      return E_UNEXPECTED;
    }
    ProgramJob job;
    job.source = &source;
    job.wantResult = result != nullptr;
    const auto cached = Bytecode().Find(source);
    job.bytecode = cached.get();
    job.dump = cached == nullptr && Bytecode().Wants(source);
    if (cached == nullptr && !job.dump && source.size() <= kMaxKeptStatementBytes) {
      job.keptStatements = &state_->compiledStatements;
    }

    CallScope scope(*this);
    if (duk_safe_call(ctx_, RunProgram, &job, 0, job.dump ? 2 : 1) != DUK_EXEC_SUCCESS) {
      return DISP_E_EXCEPTION;
    }
    if (job.dump) {
      duk_size_t size = 0;
      const auto* data = static_cast<const unsigned char*>(duk_get_buffer(ctx_, -2, &size));
      if (data != nullptr && size > 0) {
        Bytecode().Store(source, std::vector<unsigned char>(data, data + size));
      }
    }
    if (result != nullptr) {
      *result = ReadResult();
    }
    return S_OK;
  }

  HResult Call(std::span<const Variant> args, Variant& result) {
    std::u16string name16;
    if (const HResult hr = ToString16(args[0], name16); Failed(hr)) {
      return hr;
    }
    const std::string name = ToEngineText(name16);
    std::vector<EngineArg> engineArgs(args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (const HResult hr = Prepare(args[i], engineArgs[i - 1]); Failed(hr)) {
        return hr;
      }
    }

    std::lock_guard lock(mutex_);
    if (language_.empty()) {
      return E_UNEXPECTED;
    }
    RunJob job;
    job.name = &name;
    job.args = &engineArgs;
    CallScope scope(*this);
    if (duk_safe_call(ctx_, RunFunction, &job, 0, 1) != DUK_EXEC_SUCCESS) {
      return job.notCallable ? DISP_E_UNKNOWNNAME : DISP_E_EXCEPTION;
    }
    result = ReadResult();
    return S_OK;
  }

  HResult Prepare(const Variant& in, EngineArg& out) const {
    switch (in.kind()) {
      case VariantKind::Empty:
        out.kind = EngineArg::Kind::Undefined;
        return S_OK;
      case VariantKind::Null:
        out.kind = EngineArg::Kind::Null;
        return S_OK;
      case VariantKind::Int32:
        out.kind = EngineArg::Kind::Number;
        out.number = in.asInt32();
        return S_OK;
      case VariantKind::Double:
        out.kind = EngineArg::Kind::Number;
        out.number = in.asDouble();
        return S_OK;
      case VariantKind::Bool:
        out.kind = EngineArg::Kind::Boolean;
        out.boolean = in.asBool();
        return S_OK;
      case VariantKind::String:
        // A string the heap could never hold fails here, before it is copied again.
        if (!FitsInHeap(in.asString().size())) {
          return E_OUTOFMEMORY;
        }
        out.kind = EngineArg::Kind::String;
        out.text = ToEngineText(in.asString());
        return S_OK;
      default:
        return DISP_E_TYPEMISMATCH;
    }
  }

  // The value on top of the stack, made primitive inside the protected call.
  Variant ReadResult() {
    switch (duk_get_type(ctx_, -1)) {
      case DUK_TYPE_NULL:
        return Variant::MakeNull();
      case DUK_TYPE_BOOLEAN:
        return Variant(duk_get_boolean(ctx_, -1) != 0);
      case DUK_TYPE_NUMBER: {
        const double number = duk_get_number(ctx_, -1);
        if (number >= -2147483648.0 && number <= 2147483647.0 && std::trunc(number) == number &&
            !(number == 0 && std::signbit(number))) {
          return Variant(static_cast<std::int32_t>(number));
        }
        return Variant(number);
      }
      case DUK_TYPE_STRING: {
        duk_size_t size = 0;
        const char* data = duk_get_lstring(ctx_, -1, &size);
        return Variant(FromEngineText(data, size));
      }
      default:
        return Variant();
    }
  }

  std::mutex mutex_;  // one call at a time, whichever thread makes it
  std::unique_ptr<HeapState> state_;
  duk_context* ctx_ = nullptr;
  std::u16string language_;
  std::int32_t timeoutMs_ = kDefaultTimeoutMs;
  std::atomic<int> cleanliness_{kUnmarked};
};

// The set of clean controls. Never destroyed: detached worker threads may still give controls
// back while the process exits.
struct CleanControlSet {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptControl>> controls;
};

CleanControlSet& CleanControls() {
  static auto* set = new CleanControlSet;
  return *set;
}

// The registration of the document's program identifier that RegisterScriptControlClasses made.
std::atomic<std::uint64_t> registeredSerial{0};

std::shared_ptr<ScriptControl> AsScriptControl(const std::shared_ptr<Dispatch>& control) {
  return std::dynamic_pointer_cast<ScriptControl>(control);
}

// One class id per program identifier (the registry gives each id to one name).
const Clsid kScriptControlClsid{u"{6A1D3C52-8E47-4B0F-9C21-5D7E3F4A9B18}"};
const Clsid kShortNameClsid{u"{6A1D3C53-8E47-4B0F-9C21-5D7E3F4A9B18}"};

}  // namespace

void RegisterScriptControlClasses() {
  ObjectFactory factory = [] { return ScriptControl::Make(); };
  RegisterClass(kScriptControlProgId, kScriptControlClsid, factory);
  RegisterClass(kScriptControlShortProgId, kShortNameClsid, factory);
  registeredSerial.store(ClassRegistrationSerial(kScriptControlProgId));
}

ScriptHeapCounts CountScriptHeaps() {
  return {heapsCreated.load(std::memory_order_relaxed),
          heapsDestroyed.load(std::memory_order_relaxed)};
}

std::shared_ptr<Dispatch> TakeCleanScriptControl() {
  if (ClassRegistrationSerial(kScriptControlProgId) != registeredSerial.load()) {
    return nullptr;
  }
  CleanControlSet& set = CleanControls();
  std::lock_guard lock(set.mutex);
  if (set.controls.empty()) {
    return nullptr;
  }
  std::shared_ptr<Dispatch> control = std::move(set.controls.back());
  set.controls.pop_back();
  return control;
}

void MarkScriptControlClean(const std::shared_ptr<Dispatch>& control) {
  if (const auto script = AsScriptControl(control)) {
    script->MarkClean();
  }
}

void SpoilScriptControl(const std::shared_ptr<Dispatch>& control) {
  if (const auto script = AsScriptControl(control)) {
    script->Spoil();
  }
}

void GiveBackScriptControl(std::shared_ptr<Dispatch> control) {
  // Another holder (a copy of the document, a holder from GetEngine) keeps the control as it is.
  if (control == nullptr || control.use_count() != 1) {
    return;
  }
  std::shared_ptr<ScriptControl> script = AsScriptControl(control);
  control.reset();
  if (script == nullptr || !script->Reusable()) {
    return;
  }
  CleanControlSet& set = CleanControls();
  {
    std::lock_guard lock(set.mutex);
    if (set.controls.size() < kCleanScriptControlsMax) {
      set.controls.push_back(std::move(script));
      return;
    }
  }
  // The set is full: the heap is torn down here, outside the set's lock.
}

CleanScriptControlFigures MeasureCleanScriptControls() {
  CleanControlSet& set = CleanControls();
  std::lock_guard lock(set.mutex);
  CleanScriptControlFigures figures{set.controls.size(), 0};
  for (const auto& control : set.controls) {
    figures.heapBytes += control->HeapBytes();
  }
  return figures;
}

void DropCleanScriptControls() {
  std::vector<std::shared_ptr<ScriptControl>> dropped;
  {
    CleanControlSet& set = CleanControls();
    std::lock_guard lock(set.mutex);
    dropped.swap(set.controls);
  }
}

}  // namespace kelvaro::platform

// Called by the engine every so often while it runs script (see the build's Duktape settings):
// true ends the running call with an error.
extern "C" int kelvaro_duktape_exec_timeout(void* udata) {
  auto* state = static_cast<kelvaro::platform::HeapState*>(udata);
  if (state == nullptr || state->deadline == 0) {
    return 0;
  }
  if (kelvaro::platform::SteadyNanoseconds() < state->deadline) {
    return 0;
  }
  state->timedOut = true;
  return 1;
}
