#include "platform/script/date_text.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "platform/base/civil_date.h"

namespace kelvaro::platform::script {
namespace {

// ---- Date text ----
// Dates render as six fields: "Tue Sep 15 12:34:56 UTC+0800 2015", in local time, with the zone
// offset of that instant.
void FormatDate(double timeValue, char* out, std::size_t size) {
  std::tm local{};
  // A valid time value is within 8.64e15 ms of the epoch, well inside time_t and tm's range.
  const auto when =
      static_cast<std::time_t>(std::isfinite(timeValue) ? std::floor(timeValue / 1000.0) : 0.0);
  if (!std::isfinite(timeValue) || localtime_r(&when, &local) == nullptr) {
    std::snprintf(out, size, "NaN");
    return;
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(out, size, "%.*s %.*s %d %02d:%02d:%02d UTC%c%02ld%02ld %lld",
                static_cast<int>(kShortNameLength), kDayNames[local.tm_wday].data(),
                static_cast<int>(kShortNameLength), kMonthNames[local.tm_mon].data(), local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60, static_cast<long long>(local.tm_year) + 1900);
}

// Date.prototype.toString of every control. The time value comes from the engine's own getTime,
// kept on the function when it is installed, so a Date is read the same way whatever a script
// has done to Date.prototype since; getTime also rejects a receiver that is not a Date.
duk_ret_t DateToString(duk_context* ctx) {
  duk_push_this(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("getTime"));
  duk_dup(ctx, 0);
  duk_call_method(ctx, 0);
  char text[96];
  FormatDate(duk_get_number(ctx, -1), text, sizeof text);
  duk_push_string(ctx, text);
  return 1;
}

}  // namespace

duk_ret_t InstallDateToString(duk_context* ctx, void* /*udata*/) {
  duk_get_global_string(ctx, "Date");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_push_c_function(ctx, DateToString, 0);
  duk_get_prop_string(ctx, -2, "getTime");
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("getTime"));
  duk_put_prop_string(ctx, -2, "toString");  // keeps the built-in's attributes
  return 0;
}

}  // namespace kelvaro::platform::script
