// Work inside protected calls: what a control's call does in the engine (run a program, call a
// global function) and the plain records that carry its inputs in and its flags out. Internal to
// the script library.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::platform::script {

// ---- Work inside protected calls ----
// These run under duk_safe_call, so every engine error (a script error, a failed allocation, a
// time-out) unwinds to it. The engine unwinds with longjmp: nothing in them may own memory or
// have a destructor; inputs are prepared beforehand and results are read afterwards.

// Short statements (a JSON document makes the same few again and again) are compiled once per
// heap: the compiled program stays in the heap's stash, where no script can reach it, and runs
// again as often as its text comes. Up to a number of them, so that a heap fed statements of
// ever new text stops keeping them.
inline constexpr std::size_t kMaxKeptStatementBytes = 512;
inline constexpr std::size_t kMaxKeptStatements = 64;

struct ProgramJob {
  std::string_view source;
  const std::vector<unsigned char>* bytecode = nullptr;  // load this instead of compiling
  bool dump = false;  // also leave the compiled program's bytecode, below the result
  bool wantResult = false;
  // Compile the statement and keep the program in the stash (while fewer than the most are
  // kept); `kept` then receives the program, for the caller's own table of kept programs.
  std::size_t* keptStatements = nullptr;
  void** kept = nullptr;
  // A program kept before (reachable from the stash): run it as it is.
  void* keptProgram = nullptr;
};

// Runs job's program as global program code; leaves its result (primitive) on the stack, and
// below it the program's bytecode when job asks for a dump. udata is the ProgramJob.
duk_ret_t RunProgram(duk_context* ctx, void* udata);

// One argument of Run, prepared outside the protected call.
struct EngineArg {
  enum class Kind { Undefined, Null, Number, Boolean, String } kind = Kind::Undefined;
  double number = 0;
  bool boolean = false;
  std::string text;
};

struct RunJob {
  std::string_view name;
  const std::vector<EngineArg>* args = nullptr;
  bool notCallable = false;
};

// Calls the global function job names with its arguments (the global object as this); leaves
// its result (primitive) on the stack. udata is the RunJob.
duk_ret_t RunFunction(duk_context* ctx, void* udata);

// Reads JSON text with the engine's own JSON.parse into a global property.
struct JsonJob {
  std::string_view name;
  std::string_view text;
  bool holds = false;  // out: the property now holds something other than null or undefined
};

// The empty text sets the property to undefined; otherwise it receives what JSON.parse gives,
// and when that is a string, what JSON.parse gives for its content. Text that is not JSON fails
// the call before the property is touched. udata is the JsonJob.
duk_ret_t ParseJsonIntoGlobal(duk_context* ctx, void* udata);

// A global property and the members and elements below it, for JSON text of what they hold.
struct PathStep {
  std::string_view name;    // a member's name, when not an element
  std::uint32_t index = 0;  // an element's index
  bool element = false;
};
struct PathJsonJob {
  std::span<const PathStep> steps;  // the first is a global property's name
};

// Reads the path step by step as the engine reads member expressions (a missing global gives
// undefined rather than failing) and leaves on the stack what the engine's JSON.stringify makes
// of the value: a string, or undefined. udata is the PathJsonJob.
duk_ret_t StringifyPathFromGlobal(duk_context* ctx, void* udata);

}  // namespace kelvaro::platform::script
