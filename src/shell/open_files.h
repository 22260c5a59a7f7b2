// The process's open-file limit at start-up.
#pragma once

#include <string>

namespace kelvaro {

// Checks in flight that the open-file limit must allow for the program to start at all.
constexpr long kMinimumChecksInFlight = 16;

// Raises the soft open-file limit to the hard one, as desktop programs that never use select()
// do: the usual soft limit of 1024 would bound the checks in flight far below what the machine
// allows. Then tells whether the limit leaves room for kMinimumChecksInFlight checks beside the
// rest of the program; when it does not, `why` says so in a line for the user.
[[nodiscard]] bool OpenFileLimitSuffices(std::string& why);

}  // namespace kelvaro
