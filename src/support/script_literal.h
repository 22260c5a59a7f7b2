// Text written into script source as a string literal between apostrophes. Callers build small
// statements around the caller's values; nothing in a value may end the literal or the statement,
// and the literal must read back in the engine as exactly the value.
#pragma once

#include "support/text.h"

namespace kelvaro {

// The body of the literal, without its apostrophes. The text is walked as the code page converter
// reads it, not by the high-bit rule: a lead byte before an apostrophe is a character of its own
// to the converter, so the apostrophe must be escaped; and an escaping backslash written after such
// a lead byte would become its trail byte. A lead byte without a trail is therefore written as the
// U+FFFD the converter would have made of it. Quotes and backslashes are escaped, CR and LF written
// as \r and \n, and every other control byte as \x and two hexadecimal digits.
Text ScriptStringBody(const Text& value);

// The body between apostrophes.
Text ScriptStringLiteral(const Text& value);

}  // namespace kelvaro
