/*
 * Runs JavaScript for automation callers on a Duktape heap that each control owns. The members
 * bound in the constructor and the free functions near the end reduce their arguments to engine
 * text and meet in RunSource, CallFunction, ParseJson or StringifyPath. Each of those takes the
 * control's mutex, refuses while the language is empty, fills a job struct, arms the deadline
 * through CallScope and enters the engine by duk_safe_call, so a script error comes back as a
 * status. Results are read off the value stack before CallScope clears it. The engine polls the
 * deadline through the hook at the end, whose time-out mark bars the control from reuse.
 */
#include "platform/script/script_control.h"

#include <duktape.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "platform/script/bytecode_cache.h"
#include "platform/script/date_text.h"
#include "platform/script/engine_text.h"
#include "platform/script/protected_call.h"
#include "platform/script/script_control_class.h"
#include "platform/script/script_heap.h"

namespace kelvaro::platform {
namespace script {
namespace {

// CallScope sets the deadline from this clock and the engine's hook compares against it. A steady
// clock keeps a change of the system time from stretching or cutting a running call.
std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// On failure `out` is left as it was and the conversion's own error is passed on.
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

// One class id per program identifier (the registry gives each id to one name).
constexpr char16_t kScriptControlClsid[] = u"{6A1D3C52-8E47-4B0F-9C21-5D7E3F4A9B18}";
constexpr char16_t kShortNameClsid[] = u"{6A1D3C53-8E47-4B0F-9C21-5D7E3F4A9B18}";

}  // namespace

std::atomic<std::uint64_t>& RegisteredSerial() {
  // Allocated once and never freed, so the reference stays valid for code that still runs while
  // the process's statics are being destroyed.
  static std::atomic<std::uint64_t>& serial = *new std::atomic<std::uint64_t>(0);
  return serial;
}

std::shared_ptr<Dispatch> ScriptControl::Make() {
  auto control = std::shared_ptr<ScriptControl>(new ScriptControl());
  // When this fails the shared_ptr destroys the control, and its destructor frees the heap if one
  // was made before the failure.
  if (!control->StartHeap()) {
    return nullptr;
  }
  return control;
}

ScriptControl::~ScriptControl() {
  // The heap must go while state_ is still alive, because freeing its blocks calls back into that
  // state. Members are destroyed after this body, which gives the right order. The context is null
  // when the heap never started.
  if (ctx_ != nullptr) {
    DestroyScriptHeap(ctx_);
  }
}

bool ScriptControl::Reusable() {
  if (cleanliness_.load() != kClean) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (state_->timedOut || state_->refused) {
    return false;
  }
  // Collection is paid for only above half the cap. A heap at 40% of it is accepted at once, one
  // at 70% is collected and accepted either way, and one at 120% passes only if collecting brings
  // it down to the cap.
  if (state_->used > kCleanScriptControlHeapMax / 2) {
    duk_gc(ctx_, 0);
  }
  return state_->used <= kCleanScriptControlHeapMax;
}

std::size_t ScriptControl::HeapBytes() {
  std::lock_guard lock(mutex_);
  return state_->used;
}

ScriptControl::ScriptControl() {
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
    // Tested before the control is spoiled, so a refused name changes nothing. The accepted name
    // is stored in the caller's spelling: "jscript" reads back as "jscript".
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
    // Read when a call starts, so a new value governs later calls. The mutex makes this assignment
    // wait for a running call, whose limit it therefore cannot alter.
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
  // The name plus up to 32 arguments, 33 in all. RunInScriptControl applies the same limit to its
  // arguments.
  AddMethod(u"Run", 1, 1 + static_cast<int>(kMaxRunArgs),
            [this](std::span<const Variant> args, Variant& result) { return Call(args, result); });
}

bool ScriptControl::StartHeap() {
  // The allocator works through this state from the heap's first block on, so it has to exist
  // before the heap does.
  state_ = std::make_unique<HeapState>();
  ctx_ = CreateScriptHeap(*state_);
  if (ctx_ == nullptr) {
    return false;
  }
  // Run protected because an error outside a protected call reaches the heap's fatal handler,
  // which aborts the process. The one result slot is then cleared by duk_set_top.
  const bool installed =
      duk_safe_call(ctx_, InstallDateToString, nullptr, 0, 1) == DUK_EXEC_SUCCESS;
  duk_set_top(ctx_, 0);
  return installed;
}

ScriptControl::CallScope::CallScope(ScriptControl& control) : control_(control) {
  // Needs mutex_ held; callers declare the scope after their lock, so it is undone before the lock
  // is released. A timeout of 10000 becomes now plus 10,000,000,000 ns. That product does not fit
  // 32 bits, hence the widening before the multiplication.
  control_.state_->deadline =
      control_.timeoutMs_ > 0 ? SteadyNanoseconds() + std::int64_t{control_.timeoutMs_} * 1'000'000
                              : 0;
}

ScriptControl::CallScope::~CallScope() {
  // Engine work between calls, such as the collection in Reusable, then runs under no limit.
  control_.state_->deadline = 0;
  duk_set_top(control_.ctx_, 0);
}

HResult ScriptControl::Program(const Variant& codeArg, Variant* result) {
  // Declared outside the block so that a converted UTF-16 copy is released before the program
  // runs.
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
  return RunSource(source, result);
}

HResult ScriptControl::EvalSource(std::string_view source, Variant& result) {
  // Comes before the lock and the language check, so code that is too long gives E_OUTOFMEMORY
  // even while no language is set.
  if (!FitsInHeap(source.size())) {
    return E_OUTOFMEMORY;
  }
  return RunSource(source, &result);
}

HResult ScriptControl::RunSource(std::string_view source, Variant* result) {
  std::lock_guard lock(mutex_);
  // Empty means never set: the Language setter accepts only the two known names, so the control
  // cannot return to this state.
  if (language_.empty()) {
    return E_UNEXPECTED;
  }
  ProgramJob job;
  job.source = source;
  job.wantResult = result != nullptr;
  // Only long programs are ever in the process's cache.
  std::shared_ptr<const std::vector<unsigned char>> cached;
  void* compiled = nullptr;
  // A long program is looked up by its full text. On a miss the job may be asked to dump its
  // bytecode, if the cache wants it.
  if (source.size() >= BytecodeCache::kMinSource) {
    const std::string key(source);
    cached = Bytecode().Find(key);
    job.dump = cached == nullptr && Bytecode().Wants(key);
  }
  // The job holds a bare pointer; `cached` keeps the bytes alive until this call ends.
  job.bytecode = cached.get();
  // Short statements take a path of their own. The first run of a text lets the job hand back its
  // compiled program through `compiled`; a later run of the same text finds it in keptPrograms_
  // and passes it in.
  if (cached == nullptr && !job.dump && source.size() <= kMaxKeptStatementBytes) {
    if (const auto kept = keptPrograms_.find(source); kept != keptPrograms_.end()) {
      job.keptProgram = kept->second;
    } else {
      job.keptStatements = &state_->compiledStatements;
      job.kept = &compiled;
    }
  }

  CallScope scope(*this);
  // With a dump the stack ends as bytecode at -2 and the program's value at -1; otherwise only the
  // value is there. ReadResult can thus look at the top in both cases.
  const bool ran = duk_safe_call(ctx_, RunProgram, &job, 0, job.dump ? 2 : 1) == DUK_EXEC_SUCCESS;
  // Kept in the stash even when the program then failed.
  if (compiled != nullptr) {
    // Recorded ahead of the failure check: without the entry, the next run of this text would be
    // compiled again.
    keptPrograms_.emplace(std::string(source), compiled);
  }
  if (!ran) {
    return DISP_E_EXCEPTION;
  }
  if (job.dump) {
    duk_size_t size = 0;
    // Reached only after a successful run, so a program that failed is not stored. The bytes are
    // copied because the buffer belongs to the engine and CallScope drops it from the stack.
    const auto* data = static_cast<const unsigned char*>(duk_get_buffer(ctx_, -2, &size));
    if (data != nullptr && size > 0) {
      Bytecode().Store(std::string(source), std::vector<unsigned char>(data, data + size));
    }
  }
  if (result != nullptr) {
    *result = ReadResult();
  }
  return S_OK;
}

HResult ScriptControl::Call(std::span<const Variant> args, Variant& result) {
  std::u16string name16;
  if (const HResult hr = ToString16(args[0], name16); Failed(hr)) {
    return hr;
  }
  const std::string name = ToEngineText(name16);
  // Slot i - 1 takes argument i, as the function's name is not passed on: Run("f", 1, 2) fills two
  // slots. All are converted before the engine is entered, so one unsuitable argument means the
  // function never runs.
  std::vector<EngineArg> engineArgs(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (const HResult hr = Prepare(args[i], engineArgs[i - 1]); Failed(hr)) {
      return hr;
    }
  }
  return CallFunction(name, engineArgs, result);
}

HResult ScriptControl::CallFunction(std::string_view name, std::vector<EngineArg>& args,
                                    Variant& result) {
  std::lock_guard lock(mutex_);
  if (language_.empty()) {
    return E_UNEXPECTED;
  }
  RunJob job;
  job.name = name;
  job.args = &args;
  CallScope scope(*this);
  if (duk_safe_call(ctx_, script::RunFunction, &job, 0, 1) != DUK_EXEC_SUCCESS) {
    // The job's flag, set inside the protected call, separates a name that cannot be called from a
    // function that ran and failed.
    return job.notCallable ? DISP_E_UNKNOWNNAME : DISP_E_EXCEPTION;
  }
  result = ReadResult();
  return S_OK;
}

HResult ScriptControl::ParseJson(std::string_view name, std::string_view text, bool& holds) {
  std::lock_guard lock(mutex_);
  if (language_.empty()) {
    return E_UNEXPECTED;
  }
  JsonJob job;
  job.name = name;
  job.text = text;
  CallScope scope(*this);
  // Asks for no stack results: the parsed value stays in the global property and only job.holds
  // comes out. `holds` is written on success alone.
  if (duk_safe_call(ctx_, ParseJsonIntoGlobal, &job, 0, 0) != DUK_EXEC_SUCCESS) {
    return DISP_E_EXCEPTION;
  }
  holds = job.holds;
  return S_OK;
}

HResult ScriptControl::StringifyPath(std::span<const PathStep> steps, Variant& result) {
  std::lock_guard lock(mutex_);
  if (language_.empty()) {
    return E_UNEXPECTED;
  }
  PathJsonJob job;
  job.steps = steps;
  CallScope scope(*this);
  if (duk_safe_call(ctx_, StringifyPathFromGlobal, &job, 0, 1) != DUK_EXEC_SUCCESS) {
    return DISP_E_EXCEPTION;
  }
  result = ReadResult();
  return S_OK;
}

// Works without the mutex, since it never touches the engine. A 32-bit integer fits a double
// exactly, so both numeric kinds share one form.
HResult ScriptControl::Prepare(const Variant& in, EngineArg& out) const {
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

Variant ScriptControl::ReadResult() {
  // This runs outside the protected call, so it uses only getters that neither convert nor throw;
  // an error here would end the process.
  switch (duk_get_type(ctx_, -1)) {
    case DUK_TYPE_NULL:
      return Variant::MakeNull();
    case DUK_TYPE_BOOLEAN:
      return Variant(duk_get_boolean(ctx_, -1) != 0);
    case DUK_TYPE_NUMBER: {
      const double number = duk_get_number(ctx_, -1);
      // 3.0 becomes the integer 3, while 2.5 and 2147483648 stay doubles. NaN does too, as it is
      // unequal to itself. Negative zero is kept as a double because an integer would lose its
      // sign.
      if (IsWithinInt32(number) && std::trunc(number) == number &&
          !(number == 0 && std::signbit(number))) {
        return Variant(static_cast<std::int32_t>(number));
      }
      return Variant(number);
    }
    case DUK_TYPE_STRING: {
      duk_size_t size = 0;
      // Read with its length, so a NUL inside the string does not cut it short.
      const char* data = duk_get_lstring(ctx_, -1, &size);
      return Variant(FromEngineText(data, size));
    }
    default:
      return Variant();
  }
}

namespace {

bool IsPlainAscii(std::string_view text) {
  // Where char is signed, the byte 0xC3 is -61 and would pass a plain comparison with 0x80, hence
  // the cast. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

}  // namespace script

bool EvalInScriptControl(Dispatch* control, std::string_view code, HResult& hr, Variant& result) {
  // A null control casts to null as well and is answered with false. The return value says whether
  // the call was handled here; `hr` says how it went.
  auto* script = dynamic_cast<script::ScriptControl*>(control);
  if (script == nullptr || !script::IsPlainAscii(code)) {
    return false;
  }
  try {
    // Plain ASCII is the same bytes in the engine's text.
    hr = script->EvalSource(code, result);
  } catch (...) {
    // Covers C++ failures such as running out of memory while a job is prepared. The lock and the
    // CallScope have been released by unwinding.
    hr = DISP_E_EXCEPTION;
  }
  return true;
}

bool RunInScriptControl(Dispatch* control, std::string_view name,
                        std::span<const std::string_view> args, HResult& hr, Variant& result) {
  auto* script = dynamic_cast<script::ScriptControl*>(control);
  if (script == nullptr || args.size() > script::ScriptControl::kMaxRunArgs ||
      !script::IsPlainAscii(name) || !std::all_of(args.begin(), args.end(), script::IsPlainAscii)) {
    return false;
  }
  try {
    std::vector<script::EngineArg> engineArgs(args.size());
    hr = S_OK;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // As the member fails a string the heap could never hold, before it is copied again.
      if (!script->FitsInHeap(args[i].size())) {
        hr = E_OUTOFMEMORY;
        // True because the call counts as handled: the caller should take the failure from `hr`
        // and not try the members.
        return true;
      }
      engineArgs[i].kind = script::EngineArg::Kind::String;
      engineArgs[i].text.assign(args[i]);
    }
    hr = script->CallFunction(name, engineArgs, result);
  } catch (...) {
    hr = DISP_E_EXCEPTION;
  }
  return true;
}

bool ParseJsonInScriptControl(Dispatch* control, std::string_view name, std::string_view text,
                              HResult& hr, bool& holds) {
  auto* script = dynamic_cast<script::ScriptControl*>(control);
  if (script == nullptr || !script::IsPlainAscii(name) || !script::IsPlainAscii(text)) {
    return false;
  }
  // Only the text's length is measured, and the global property has not been touched at this
  // point.
  if (!script->FitsInHeap(text.size())) {
    hr = E_OUTOFMEMORY;
    return true;
  }
  try {
    hr = script->ParseJson(name, text, holds);
  } catch (...) {
    hr = DISP_E_EXCEPTION;
  }
  return true;
}

bool StringifyPathInScriptControl(Dispatch* control, std::string_view path, HResult& hr,
                                  Variant& result) {
  auto* script = dynamic_cast<script::ScriptControl*>(control);
  if (script == nullptr) {
    return false;
  }
  // The path's steps, read here: names of ASCII letters, digits, '_' and '$' not starting with a
  // digit, joined by '.', and elements of a decimal index without leading zeros (a leading zero
  // would read as an octal number in script).
  constexpr std::size_t kMaxSteps = 16;
  // Nine digits reach at most 999,999,999, which fits 32 bits; ten could pass 4,294,967,295 and
  // wrap.
  constexpr std::size_t kMaxIndexDigits = 9;
  std::array<script::PathStep, kMaxSteps> steps;
  std::size_t count = 0;
  auto nameStart = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  while (at < path.size()) {
    if (count == kMaxSteps) {
      return false;
    }
    script::PathStep& step = steps[count];
    // A path cannot begin with an element: a leading '[' falls to the name branch and is refused
    // there as no name start. "da.list[2].name" yields four steps: da, list, element 2 and name.
    if (path[at] == '[' && count > 0) {
      const std::size_t first = ++at;
      while (at < path.size() && digit(path[at])) {
        ++at;
      }
      const std::size_t digits = at - first;
      // "[0]" passes; "[]", "[07]" and an unclosed "[3" do not. The end test has to precede the
      // read of path[at].
      if (digits == 0 || digits > kMaxIndexDigits || (digits > 1 && path[first] == '0') ||
          at == path.size() || path[at] != ']') {
        return false;
      }
      step.element = true;
      for (std::size_t i = first; i < at; ++i) {
        // "[42]" goes 0, 4, 42.
        step.index = step.index * 10 + static_cast<std::uint32_t>(path[i] - '0');
      }
      ++at;
    } else {
      if (count > 0) {
        // After the first step a name needs its dot, so "a[0]b" is refused. "da." and "da..x" pass
        // here but fail the name start test below.
        if (path[at] != '.') {
          return false;
        }
        ++at;
      }
      const std::size_t first = at;
      if (at == path.size() || !nameStart(path[at])) {
        return false;
      }
      while (at < path.size() && (nameStart(path[at]) || digit(path[at]))) {
        ++at;
      }
      // A view into `path`, not a copy, so the caller's text must stay in place until
      // StringifyPath returns.
      step.name = path.substr(first, at - first);
    }
    ++count;
  }
  if (count == 0) {
    return false;
  }
  try {
    hr = script->StringifyPath(std::span<const script::PathStep>(steps.data(), count), result);
  } catch (...) {
    hr = DISP_E_EXCEPTION;
  }
  return true;
}

void RegisterScriptControlClasses() {
  ObjectFactory factory = [] { return script::ScriptControl::Make(); };
  RegisterClass(kScriptControlProgId, Clsid{script::kScriptControlClsid}, factory);
  RegisterClass(kScriptControlShortProgId, Clsid{script::kShortNameClsid}, factory);
  // Taken after the registration above, so that it is the serial of this class and not of one
  // registered earlier under that name.
  script::RegisteredSerial().store(ClassRegistrationSerial(kScriptControlProgId));
}

}  // namespace kelvaro::platform

// Called by the engine every so often while it runs script (see the build's Duktape settings):
// true ends the running call with an error.
extern "C" int kelvaro_duktape_exec_timeout(void* udata) {
  auto* state = static_cast<kelvaro::platform::script::HeapState*>(udata);
  // Zero means no limit is armed, either because the timeout is 0 or less or because no CallScope
  // is active.
  if (state == nullptr || state->deadline == 0) {
    return 0;
  }
  if (kelvaro::platform::script::SteadyNanoseconds() < state->deadline) {
    return 0;
  }
  // Stays set after the call ends, so Reusable turns this control down from then on, even though
  // later calls may still succeed.
  state->timedOut = true;
  return 1;
}
