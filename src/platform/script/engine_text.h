// Text crossing into and out of the script engine: the caller's UTF-16 as the engine's CESU-8
// and back, unit for unit. Internal to the script library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro::platform::script {

// ---- Text between UTF-16 and the engine ----
// Duktape holds strings in CESU-8: every UTF-16 unit, surrogates included, as its own one- to
// three-byte sequence. Encoding each unit that way keeps a script's view of a string (its length,
// charCodeAt) the same as the caller's UTF-16.
std::string ToEngineText(std::u16string_view text);

// The reverse. Surrogates come out one unit per sequence, so a pair stored as two sequences
// becomes the pair again; a four-byte sequence (which the engine may hold for text it got as
// UTF-8) becomes a surrogate pair; anything malformed becomes U+FFFD, one per byte.
std::u16string FromEngineText(const char* data, std::size_t size);

}  // namespace kelvaro::platform::script
