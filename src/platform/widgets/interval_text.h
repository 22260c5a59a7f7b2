// The rules of the interval box, apart from the widget: which typed characters it takes, and how
// its text is rewritten when it loses the input focus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaro::platform {

// A typed character is taken when it is a control character (below 32: backspace, the clipboard
// shortcuts), "-" or a digit 0 to 9. Pasted text does not come through here.
bool IntervalBoxTakesCharacter(char32_t character);

// Leading white space, an optional sign, then decimal digits up to the first other character;
// 0 without digits. Values beyond the 64-bit range saturate at its ends.
std::int64_t ReadInteger64(std::string_view text);

// The text the box holds after losing the focus: the 64-bit reading clamped to the 32-bit signed
// range, in decimal, with 0 written as the empty text.
std::string RewriteIntervalText(std::string_view text);

}  // namespace kelvaro::platform
