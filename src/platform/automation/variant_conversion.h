// ChangeType: converts a Variant to the kind a caller asks for, by one table of rules (written
// down next to the implementation), and the number-to-text form every conversion to String uses.
#pragma once

#include <string>

#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"

namespace kelvaro::platform {

// Converts `in` to `target`, standing for VariantChangeType. The rules are written down next to
// the implementation; a conversion that is not possible gives DISP_E_TYPEMISMATCH (or
// DISP_E_OVERFLOW) and leaves `out` unchanged.
[[nodiscard]] HResult ChangeType(const Variant& in, VariantKind target, Variant& out);

// Number to text: up to 15 significant digits, the form every conversion to String uses.
std::u16string NumberToString(double value);

}  // namespace kelvaro::platform
