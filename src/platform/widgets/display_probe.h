// Whether a window can be opened at all, asked before the GUI library is started (which would
// otherwise end the process on its own when there is no display).
#pragma once

#include <string>

namespace kelvaro::platform {

// True when a display is there to open the main window on. Otherwise false, with `why` holding a
// short reason for the user.
[[nodiscard]] bool DisplayAvailable(std::string& why);

}  // namespace kelvaro::platform
