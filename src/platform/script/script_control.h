// The script control: an automation object that runs JavaScript on Duktape, one engine heap per
// control.
//
// Program identifiers: "MSScriptControl.ScriptControl" and "ScriptControl" (the same object).
//
// Members:
//   Language          read/write. "JavaScript" or "JScript" (any case); every code member fails
//                     until it is set.
//   AddCode(code)     runs code as global program code: its var and function declarations
//                     become globals that later calls see. No result.
//   ExecuteStatement(code)  the same.
//   Eval(code)        runs code as global program code and returns its completion value, so an
//                     expression gives its value and its assignments persist.
//   Run(name, args...)  calls the global function of that name with the arguments (global object
//                     as this) and returns its result.
//   Timeout           read/write, milliseconds one call may run script before it fails (10000 by
//                     default; 0 or less for no limit).
//
// Results: strings as strings, numbers as 32-bit integers when whole and in range (else doubles),
// booleans, undefined as the empty value, null as null, anything else as its string form (a Date
// as "Tue Sep 15 12:34:56 UTC+0800 2015": local time, the zone of that instant).
//
// A script error, a time-out or a heap that reaches its memory cap fails the call with
// DISP_E_EXCEPTION; nothing is thrown and the control stays usable. Arguments other than empty,
// null, numbers, booleans and strings fail with DISP_E_TYPEMISMATCH.
//
// Threads: a control may be created on one thread, used on others and released on yet another.
// Calls are serialised by the control itself, but a caller should still use it from one thread at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/automation/dispatch.h"

namespace kelvaro::platform {

// The program identifiers of the control, and the names its Language takes (in any case).
inline constexpr char16_t kScriptControlProgId[] = u"MSScriptControl.ScriptControl";
inline constexpr char16_t kScriptControlShortProgId[] = u"ScriptControl";
inline constexpr char16_t kScriptLanguageJavaScript[] = u"JavaScript";
inline constexpr char16_t kScriptLanguageJScript[] = u"JScript";

// Memory cap of each control's heap.
inline constexpr std::size_t kScriptHeapLimit = std::size_t{64} * 1024 * 1024;

// Registers the script control's class under both program identifiers. Safe to call any number
// of times and from any thread; each call puts the real class back under both names.
void RegisterScriptControlClasses();

// Engine heaps made and destroyed since the process started; every control has one.
struct ScriptHeapCounts {
  std::uint64_t created;
  std::uint64_t destroyed;
};
ScriptHeapCounts CountScriptHeaps();

// ---- The set of clean controls ----
// JSON documents give back the controls they let go of, and a new document takes one from here
// before it creates a control, so that no heap is built or torn down on a check's path. A
// control in the set must be indistinguishable from a new one that has been through a
// document's setup: its owner marks it clean right after that setup, and from then on anything
// that could leave a trace spoils it for good. The control spoils itself on AddCode,
// ExecuteStatement, a write of Language or Timeout, a call that ran out of time and an
// allocation its cap refused; the document spoils it for everything else it cannot vouch for.
//
// Bound: at most kCleanScriptControlsMax controls, each admitted only while its heap holds at
// most kCleanScriptControlHeapMax bytes: 8 x 512 KiB = 4 MiB of heap in all. A document's
// control with the library and a small value uses about 100 KiB.
inline constexpr std::size_t kCleanScriptControlsMax = 8;
inline constexpr std::size_t kCleanScriptControlHeapMax = std::size_t{512} * 1024;

// A control from the set, or null when the set is empty or the script control's class has been
// registered anew since RegisterScriptControlClasses last ran (a stand-in class then decides).
std::shared_ptr<Dispatch> TakeCleanScriptControl();
// For a script control that has just been set up and has not been used by anyone else: from now
// on it may go back into the set. Does nothing to a control that was spoiled before.
void MarkScriptControlClean(const std::shared_ptr<Dispatch>& control);
// The control will never go into the set.
void SpoilScriptControl(const std::shared_ptr<Dispatch>& control);
// Takes the caller's share of a control. The control goes into the set when nothing else holds
// it, it is a clean script control within the heap bound and the set has room; otherwise the
// share is released here (destroying the control when it was the last).
void GiveBackScriptControl(std::shared_ptr<Dispatch> control);

struct CleanScriptControlFigures {
  std::size_t controls;
  std::size_t heapBytes;
};
CleanScriptControlFigures MeasureCleanScriptControls();
// Destroys every control in the set (for tests and benchmarks that want new controls).
void DropCleanScriptControls();

}  // namespace kelvaro::platform
