#include "shell/exit_list.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kelvaro {

namespace {

// Never destroyed, like everything a routine on the list may reach while checks still run.
std::mutex& ListMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::vector<ExitRoutine>& List() {
  static std::vector<ExitRoutine>& list = *new std::vector<ExitRoutine>;
  return list;
}

}  // namespace

void RegisterAtExit(ExitRoutine routine) {
  if (routine == nullptr) {
    return;
  }
  std::lock_guard lock(ListMutex());
  auto& list = List();
  if (std::find(list.begin(), list.end(), routine) == list.end()) {
    list.push_back(routine);
  }
}

void RunExitList() {
  // The list keeps the routines that have run until the pass ends, so one that registers itself
  // again, or an earlier one, while the list runs does not run twice.
  for (std::size_t i = 0;; ++i) {
    ExitRoutine next = nullptr;
    {
      std::lock_guard lock(ListMutex());
      auto& list = List();
      if (i >= list.size()) {
        list.clear();
        return;
      }
      next = list[i];
    }
    next();  // outside the lock: it may register routines of its own
  }
}

}  // namespace kelvaro
