// Cookie bookkeeping of web requests. A cookie text is a list of name=value items separated by
// "; " (semicolon and space), as sent in the "Cookie" request header; a ";" without its space
// does not separate items.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace kelvaro {

// Folds the cookies of received into stored: a received cookie replaces the stored one of the
// same name, stored cookies the reply does not name stay behind the received ones, items ending
// in "=deleted" are dropped and identical items appear once. The merged text is written into
// stored and returned.
Text MergeCookies(Text& stored, const Text& received);

// The trimmed text before the item's first "=", or the whole trimmed item when it has none.
Text CookieName(const Text& item);

// Whether some item of list has the cookie name name (compared byte for byte).
bool HasCookieNamed(const TextArray& list, const Text& name);

// Text with every item that repeats an earlier one left out, rejoined with separator. The items
// are the pieces between separators, or the characters of text when splitOnSeparator is false.
Text RemoveDuplicateItems(const Text& text, const Text& separator, bool splitOnSeparator);

// The characters of text: a byte above 0x80, or a CR followed by LF, takes the next byte along.
TextArray SplitCharacters(const Text& text);

// The 1-based index of the first item equal to text, -1 when there is none.
std::int32_t FindItem(const TextArray& list, const Text& text);

}  // namespace kelvaro
