// The set of clean script controls, which lets JSON documents reuse engine heaps instead of
// building one on a check's path. Reachable through script_control.h as well.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/automation/dispatch.h"

namespace kelvaro::platform {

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
// A script control marked clean and not spoiled since: only its setup and reading operations
// have run in it.
bool IsCleanScriptControl(const Dispatch* control);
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
