/*
 * Merges two cookie texts by splitting each into items, letting received items win by name, and
 * joining the survivors into one text. The received list is the base: stored items are appended
 * only when their name is not yet in it, deletion markers are filtered out next, and repeated
 * items are collapsed last. The list helpers count from 1 and keep no state.
 */
#include "web/cookie_merge.h"

#include <cstdint>
#include <string>

namespace kelvaro {
namespace {

constexpr char kSeparator[] = "; ";

// Trims a cookie text and turns a final ";" into a separator.
Text PrepareCookieText(const Text& cookies) {
  Text trimmed = TrimSpaces(cookies);
  // "a=1;" becomes "a=1; ", so the last item splits off without a stray ";" in its value.
  if (TextRight(trimmed, 1) == Text(";")) {
    trimmed = ConcatText({trimmed, " "});
  }
  return trimmed;
}

}  // namespace

Text MergeCookies(Text& stored, const Text& received) {
  stored = PrepareCookieText(stored);
  const TextArray oldList = SplitText(stored, kSeparator);
  TextArray newList = SplitText(PrepareCookieText(received), kSeparator);

  // Looked up in newList as it grows, so of two stored items with one name only the first stays.
  for (std::int32_t i = 1; i <= Count(oldList); ++i) {
    const Text& item = Item(oldList, i);
    if (!HasCookieNamed(newList, CookieName(item))) {
      Append(newList, item);
    }
  }

  std::string joined;
  for (std::int32_t i = 1; i <= Count(newList); ++i) {
    const Text& item = Item(newList, i);
    // Dropped only after the merge, because a received "a=deleted" must first keep the stored
    // "a=1" out: stored "a=1; b=2" with received "a=deleted; c=3" gives "c=3; b=2".
    if (TextRight(item, 8) != Text("=deleted")) {
      joined += item.bytes();
      joined += kSeparator;
    }
  }
  const Text merged(joined);
  // Whole items are compared here, so "a=1" and "a=2" received together both stay.
  stored = RemoveDuplicateItems(TextLeft(merged, TextLength(merged) - 2), kSeparator, true);
  return stored;
}

Text CookieName(const Text& item) {
  const std::int32_t equals = FindText(item, "=");
  if (equals == -1) {
    return TrimSpaces(item);
  }
  // The position is 1-based: in "a=1" it is 2, leaving one byte.
  return TrimSpaces(TextLeft(item, equals - 1));
}

bool HasCookieNamed(const TextArray& list, const Text& name) {
  for (std::int32_t i = 1; i <= Count(list); ++i) {
    if (CookieName(Item(list, i)) == name) {
      return true;
    }
  }
  return false;
}

Text RemoveDuplicateItems(const Text& text, const Text& separator, bool splitOnSeparator) {
  const TextArray items = splitOnSeparator ? SplitText(text, separator) : SplitCharacters(text);
  TextArray taken;
  std::string collected;
  for (std::int32_t i = 1; i <= Count(items); ++i) {
    const Text& item = Item(items, i);
    if (FindItem(taken, item) == -1) {
      Append(taken, item);
      collected += item.bytes();
      collected += separator.bytes();
    }
  }
  const Text result(collected);
  return TextLeft(result, TextLength(result) - TextLength(separator));
}

TextArray SplitCharacters(const Text& text) {
  TextArray characters;
  const std::int32_t length = TextLength(text);
  for (std::int32_t p = 1; p <= length;) {
    const std::int32_t byte = CharCode(TextMid(text, p, 1)) & 0xFF;
    // The length test leaves a high byte at the very end as a single item.
    const bool pair =
        p < length && (byte > 0x80 || (byte == 0x0D && TextMid(text, p + 1, 1) == Text("\n")));
    const std::int32_t width = pair ? 2 : 1;
    Append(characters, TextMid(text, p, width));
    p += width;
  }
  return characters;
}

std::int32_t FindItem(const TextArray& list, const Text& text) {
  for (std::int32_t i = 1; i <= Count(list); ++i) {
    if (Item(list, i) == text) {
      return i;
    }
  }
  return -1;
}

}  // namespace kelvaro
