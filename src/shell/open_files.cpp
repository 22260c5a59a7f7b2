/*
 * Raises the soft open-file limit as far as the process may, then compares it with what the
 * minimum number of checks needs.
 */
#include "shell/open_files.h"

#include <sys/resource.h>

#include "platform/http/http_request.h"

namespace kelvaro {

bool OpenFileLimitSuffices(std::string& why) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return true;  // nothing known to refuse on
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, `limit` keeps the old soft value, and the test below judges that one.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  const long needed = platform::OpenFilesForHttpExchanges(kMinimumChecksInFlight);
  // RLIM_INFINITY is tested first because on Linux it is the largest unsigned value, which the
  // cast to long would turn into -1, seemingly too few files.
  if (limit.rlim_cur != RLIM_INFINITY && static_cast<long>(limit.rlim_cur) < needed) {
    why = "the open-file limit is " + std::to_string(limit.rlim_cur) + " (hard limit " +
          (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                           : std::to_string(limit.rlim_max)) +
          "), and the program needs at least " + std::to_string(needed) + "; raise it (ulimit -n " +
          std::to_string(needed) + ") and start the program again";
    return false;
  }
  return true;
}

}  // namespace kelvaro
