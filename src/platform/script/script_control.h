// The script control: an automation object that runs JavaScript on Duktape, one engine heap per
// control.
//
// Program identifiers: "MSScriptControl.ScriptControl" and "ScriptControl" (the same object).
//
// Members:
//   Language          read/write. "JavaScript" or "JScript" (any case); every code member fails
//                     until it is set.
//   AddCode(code)     runs code as global program code: its var and function declarations
//                     become globals that later calls see. No result.
//   ExecuteStatement(code)  the same.
//   Eval(code)        runs code as global program code and returns its completion value, so an
//                     expression gives its value and its assignments persist.
//   Run(name, args...)  calls the global function of that name with the arguments (global object
//                     as this) and returns its result.
//   Timeout           read/write, milliseconds one call may run script before it fails (10000 by
//                     default; 0 or less for no limit).
//
// Results: strings as strings, numbers as 32-bit integers when whole and in range (else doubles),
// booleans, undefined as the empty value, null as null, anything else as its string form (a Date
// as "Tue Sep 15 12:34:56 UTC+0800 2015": local time, the zone of that instant).
//
// A script error, a time-out or a heap that reaches its memory cap fails the call with
// DISP_E_EXCEPTION; nothing is thrown and the control stays usable. Arguments other than empty,
// null, numbers, booleans and strings fail with DISP_E_TYPEMISMATCH.
//
// Threads: a control may be created on one thread, used on others and released on yet another.
// Calls are serialised by the control itself, but a caller should still use it from one thread at
// a time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/automation/dispatch.h"
// The set of clean controls is part of the control's public face.
#include "platform/script/clean_control_set.h"

namespace kelvaro::platform {

// The program identifiers of the control, and the names its Language takes (in any case).
inline constexpr char16_t kScriptControlProgId[] = u"MSScriptControl.ScriptControl";
inline constexpr char16_t kScriptControlShortProgId[] = u"ScriptControl";
inline constexpr char16_t kScriptLanguageJavaScript[] = u"JavaScript";
inline constexpr char16_t kScriptLanguageJScript[] = u"JScript";

// Memory cap of each control's heap.
inline constexpr std::size_t kScriptHeapLimit = std::size_t{64} * 1024 * 1024;

// ---- Direct calls ----
// Eval(code) and Run(name, args...) of a script control for the program's own callers, without
// the member binding and the UTF-16 round trip: the same work, the same result (hr and result as
// the member's Invoke gives them) and the same failures. Only for plain ASCII code, names and
// string arguments, which are the same bytes in every text form on the way. False, with nothing
// done, when `control` is not this library's script control (a stand-in class registered under
// its names) or a text is not plain ASCII: the caller then goes through the members.
[[nodiscard]] bool EvalInScriptControl(Dispatch* control, std::string_view code, HResult& hr,
                                       Variant& result);
[[nodiscard]] bool RunInScriptControl(Dispatch* control, std::string_view name,
                                      std::span<const std::string_view> args, HResult& hr,
                                      Variant& result);

// Sets the global property `name` to the value of JSON text read with the engine's own
// JSON.parse; when that value is a string, to the value its content reads as. The empty text
// sets it to undefined. Text that is not JSON fails (DISP_E_EXCEPTION) with the property
// untouched. On success `holds` tells whether the property holds something other than null or
// undefined. False, with nothing done, as for the direct calls above.
[[nodiscard]] bool ParseJsonInScriptControl(Dispatch* control, std::string_view name,
                                            std::string_view text, HResult& hr, bool& holds);

// The JSON text the engine's own JSON.stringify makes of a path of a global property's name and
// member names and element indexes below it ("da", "da.list[2].name"), read as a member
// expression reads them, without compiling or running a statement; `result` is undefined when
// stringify gives nothing (as for undefined), and reading a member of null or undefined fails
// (DISP_E_EXCEPTION). Only for a control in which nothing but the engine's own objects and plain
// data can be reached (a clean one): no getter or proxy runs. False, with nothing done, for
// another control and for a path of any other form (a reserved word as the first name is the
// caller's to keep out).
[[nodiscard]] bool StringifyPathInScriptControl(Dispatch* control, std::string_view path,
                                                HResult& hr, Variant& result);

// Registers the script control's class under both program identifiers. Safe to call any number
// of times and from any thread; each call puts the real class back under both names.
void RegisterScriptControlClasses();

}  // namespace kelvaro::platform
