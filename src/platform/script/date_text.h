// Date text of every control: Date.prototype.toString as the six-field local-time form, with the
// zone of the instant. Internal to the script library.
#pragma once

#include <duktape.h>

namespace kelvaro::platform::script {

// Installs the control's Date.prototype.toString in a new heap; run under duk_safe_call.
duk_ret_t InstallDateToString(duk_context* ctx, void* udata);

}  // namespace kelvaro::platform::script
