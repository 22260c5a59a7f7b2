#include "platform/script/clean_control_set.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/script/script_control.h"
#include "platform/script/script_control_class.h"

namespace kelvaro::platform {
namespace {

using script::ScriptControl;

// The set of clean controls. Never destroyed: detached worker threads may still give controls
// back while the process exits.
struct CleanControlSet {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptControl>> controls;
};

CleanControlSet& CleanControls() {
  static CleanControlSet& set = *new CleanControlSet;
  return set;
}

std::shared_ptr<ScriptControl> AsScriptControl(const std::shared_ptr<Dispatch>& control) {
  return std::dynamic_pointer_cast<ScriptControl>(control);
}

}  // namespace

std::shared_ptr<Dispatch> TakeCleanScriptControl() {
  if (ClassRegistrationSerial(kScriptControlProgId) != script::RegisteredSerial().load()) {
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

bool IsCleanScriptControl(const Dispatch* control) {
  const auto* script = dynamic_cast<const ScriptControl*>(control);
  return script != nullptr && script->IsClean();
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
