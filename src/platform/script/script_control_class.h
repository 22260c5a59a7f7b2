// The class behind the script control, for the units of the library that hold controls (the set
// of clean controls). Callers outside the library see only the Dispatch interface, the functions
// of script_control.h and the heap counts of script_heap.h. Internal to the script library.
#pragma once

#include <duktape.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"
#include "platform/script/protected_call.h"
#include "platform/script/script_heap.h"

namespace kelvaro::platform::script {

// ---- The control ----
class ScriptControl final : public DispatchObject {
 public:
  static constexpr std::int32_t kDefaultTimeoutMs = 10000;
  static constexpr std::size_t kMaxRunArgs = 32;

  static std::shared_ptr<Dispatch> Make();

  ~ScriptControl() override;

  void MarkClean() {
    int unmarked = kUnmarked;
    cleanliness_.compare_exchange_strong(unmarked, kClean);
  }
  void Spoil() { cleanliness_.store(kSpoiled); }
  bool IsClean() const { return cleanliness_.load() == kClean; }

  // Clean, and small enough to be kept. Reference counting leaves the garbage that refers to
  // itself (a compiled statement and its function objects), a few hundred bytes per statement:
  // a control that went round the set often is collected before it is measured.
  bool Reusable();

  std::size_t HeapBytes();

  bool FitsInHeap(std::size_t bytes) const { return bytes < state_->limit; }

  // Eval and Run of the program's own code, without the member binding and the UTF-16 round
  // trip: the same work, result and failure as the members. The texts are engine text.
  [[nodiscard]] HResult EvalSource(std::string_view source, Variant& result);
  [[nodiscard]] HResult ParseJson(std::string_view name, std::string_view text, bool& holds);
  [[nodiscard]] HResult StringifyPath(std::span<const PathStep> steps, Variant& result);
  [[nodiscard]] HResult CallFunction(std::string_view name, std::vector<EngineArg>& args,
                                     Variant& result);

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

  ScriptControl();

  [[nodiscard]] bool StartHeap();

  // Arms the time limit for one protected call and restores the value stack after it.
  class CallScope {
   public:
    CallScope(ScriptControl& control);  // NOLINT
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    ScriptControl& control_;
  };

  [[nodiscard]] HResult Program(const Variant& codeArg, Variant* result);
  [[nodiscard]] HResult RunSource(std::string_view source, Variant* result);
  [[nodiscard]] HResult Call(std::span<const Variant> args, Variant& result);
  [[nodiscard]] HResult Prepare(const Variant& in, EngineArg& out) const;
  // The value on top of the stack, made primitive inside the protected call.
  Variant ReadResult();

  std::mutex mutex_;  // one call at a time, whichever thread makes it
  std::unique_ptr<HeapState> state_;
  duk_context* ctx_ = nullptr;
  std::u16string language_;
  std::int32_t timeoutMs_ = kDefaultTimeoutMs;
  // The short statements compiled in this heap, by their text: the programs stay reachable from
  // the heap's stash for as long as the heap lives.
  std::map<std::string, void*, std::less<>> keptPrograms_;
  std::atomic<int> cleanliness_{kUnmarked};
};

// The serial (ClassRegistrationSerial) of the control's program identifier as
// RegisterScriptControlClasses last registered it. While the identifier still names that
// registration, a control from the set of clean controls is one a caller would create; once another
// class is registered there, the set hands out none.
std::atomic<std::uint64_t>& RegisteredSerial();

}  // namespace kelvaro::platform::script
