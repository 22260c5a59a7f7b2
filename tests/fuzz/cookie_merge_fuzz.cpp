// Fuzzes MergeCookies.
//
// Input: two zero-separated fields, the stored cookie text and the received one.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "support/text.h"
#include "web/cookie_merge.h"

namespace kelvaro::fuzz {
namespace {

constexpr char kSeparator[] = "; ";

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A cookie text trimmed, a final ";" made a separator, and split into its items.
TextArray Items(const Text& cookies) {
  Text prepared = TrimSpaces(cookies);
  if (prepared.view().ends_with(";")) {
    prepared = ConcatText({prepared, " "});
  }
  return SplitText(prepared, kSeparator);
}

bool Contains(const TextArray& list, const Text& item) {
  return FindItem(list, item) != -1;
}

void CheckMerge(const Text& storedBefore, const Text& received) {
  Text stored = storedBefore;
  const Text merged = MergeCookies(stored, received);
  const std::string detail = Escaped(storedBefore.view()) + " + " + Escaped(received.view()) +
                             " gives " + Escaped(merged.view());
  FUZZ_CHECK(stored == merged, detail + ", stored " + Escaped(stored.view()));
  // Every item comes from one of the two texts and a separator joins each pair. Each text may
  // have gained a space after a final ";".
  FUZZ_CHECK(merged.size() <= storedBefore.size() + received.size() + 4, detail);

  const TextArray items = SplitText(merged, kSeparator);
  for (std::int32_t i = 1; i <= Count(items); ++i) {
    const Text& item = Item(items, i);
    FUZZ_CHECK(!item.view().ends_with("=deleted"), detail);
    FUZZ_CHECK(FindItem(items, item) == i, detail + ": " + Escaped(item.view()) + " twice");
  }

  // Merging a cookie text into itself changes nothing, once it has no spaces around it and no
  // final ";" to turn into a separator.
  if (TrimSpaces(merged) == merged && !merged.view().ends_with(";")) {
    Text again = merged;
    FUZZ_CHECK(MergeCookies(again, merged) == merged, detail);
  }

  // Which item wins. Two-byte characters can swallow a separator's ";" and so join items, which
  // would blur the picture; the rules are checked on ASCII texts.
  if (!IsAscii(storedBefore.view()) || !IsAscii(received.view())) {
    return;
  }
  const TextArray oldItems = Items(storedBefore);
  const TextArray newItems = Items(received);
  for (std::int32_t i = 1; i <= Count(items); ++i) {
    const Text& item = Item(items, i);
    if (Contains(newItems, item)) {
      continue;
    }
    // A stored cookie stays only when the reply does not name it.
    FUZZ_CHECK(Contains(oldItems, item), detail + ": " + Escaped(item.view()) + " from nowhere");
    FUZZ_CHECK(!HasCookieNamed(newItems, CookieName(item)),
               detail + ": the reply replaces " + Escaped(item.view()));
  }
  // Every cookie of the reply that is not deleted is kept, and so is every stored one that the
  // reply does not name and that no earlier stored item of the same name hides. An empty item
  // is the exception: coming last, it leaves nothing behind its separator and is lost in the
  // joined text.
  for (std::int32_t i = 1; i <= Count(newItems); ++i) {
    const Text& item = Item(newItems, i);
    FUZZ_CHECK(item.empty() || item.view().ends_with("=deleted") || Contains(items, item),
               detail + ": lost " + Escaped(item.view()));
  }
  TextArray namesSeen;
  for (std::int32_t i = 1; i <= Count(oldItems); ++i) {
    const Text& item = Item(oldItems, i);
    const Text name = CookieName(item);
    const bool hidden = HasCookieNamed(newItems, name) || Contains(namesSeen, name);
    Append(namesSeen, name);
    FUZZ_CHECK(hidden || item.empty() || item.view().ends_with("=deleted") || Contains(items, item),
               detail + ": lost " + Escaped(item.view()));
  }
}

}  // namespace

KELVARO_FUZZ_TARGET(cookie_merge, nullptr) {
  Reader in(data, size);
  const Text stored(in.Field());
  const Text received(in.Field());
  CheckMerge(stored, received);
}

}  // namespace kelvaro::fuzz
