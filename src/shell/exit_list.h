// The exit list: routines the program runs once, in order of registration, when it ends.
#pragma once

namespace kelvaro {

using ExitRoutine = void (*)();

// Adds `routine` to the list; a routine that is already on it is not added again.
void RegisterAtExit(ExitRoutine routine);
// Runs every registered routine once, in order of registration, and empties the list. A routine
// may register further routines; they run in the same pass, after the others.
void RunExitList();

}  // namespace kelvaro
