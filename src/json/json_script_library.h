// The script library that every JSON document's script control loads (json_script_library.js,
// embedded at build time). It defines the helpers the document's statements call (get__count,
// get__name_All, get__extend, get__parse) and a JSON object with stringify and parse for script
// engines that have none.
#pragma once

#include "support/text.h"

namespace kelvaro {

// The whole script text (plain ASCII).
const Text& JsonScriptLibrary();

}  // namespace kelvaro
