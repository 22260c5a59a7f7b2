#include "support/text.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/ascii.h"

namespace kelvaro {
namespace {

using Size = std::size_t;

unsigned char ByteAt(std::string_view s, Size i) {
  return static_cast<unsigned char>(s[i]);
}

Size CharLength(std::string_view s, Size i) {
  return CharLengthAt(s, i);
}

// Whether sought lies at byte i of s, a character start; the caller has made sure enough bytes
// remain. Folding applies to one-byte characters only: the second byte of a two-byte character
// may look like a letter, but two characters that differ in it are different characters.
bool MatchesAt(std::string_view s, Size i, std::string_view sought, bool fold) {
  if (!fold) {
    return s.compare(i, sought.size(), sought) == 0;
  }
  for (Size k = 0; k < sought.size();) {
    const Size length = CharLength(s, i + k);
    if (length == 2) {
      const Size n = std::min<Size>(2, sought.size() - k);
      if (s.compare(i + k, n, sought.substr(k, n)) != 0) {
        return false;
      }
    } else if (platform::AsciiLower(s[i + k]) != platform::AsciiLower(sought[k])) {
      return false;
    }
    k += length;
  }
  return true;
}

// Whether the byte at i already rules out a match of a text beginning with `first` there: the
// cheap test the searches make before MatchesAt, which it never contradicts (folded, a byte of
// 0x80 or above only equals itself, as it does in MatchesAt).
bool FirstByteDiffers(std::string_view s, Size i, char first, bool fold) {
  return fold ? platform::AsciiLower(s[i]) != platform::AsciiLower(first) : s[i] != first;
}

// Whether the character at byte i is a space or an ideographic space, and how long it is.
bool IsSpaceChar(std::string_view s, Size i, Size length) {
  if (length == 1) {
    return s[i] == ' ';
  }
  return ByteAt(s, i) == 0xA1 && ByteAt(s, i + 1) == 0xA1;
}

Text FromView(std::string_view bytes) {
  return Text(bytes);
}

}  // namespace

// ---- Text, Bytes, TextArray ----

Text::Text(const char* s) {
  if (s != nullptr) {
    bytes_.assign(s, std::strlen(s));
  }
}

Text::Text(std::string_view bytes) : bytes_(bytes.substr(0, bytes.find('\0'))) {}

Text::Text(std::string&& bytes) : bytes_(std::move(bytes)) {
  if (const Size zero = bytes_.find('\0'); zero != std::string::npos) {
    bytes_.resize(zero);
  }
}

std::uint8_t Bytes::At(std::int32_t index) const {
  if (index < 1 || static_cast<Size>(index) > bytes_.size()) {
    return 0;
  }
  return static_cast<std::uint8_t>(bytes_[static_cast<Size>(index) - 1]);
}

void Bytes::SetAt(std::int32_t index, std::uint8_t value) {
  if (index < 1 || static_cast<Size>(index) > bytes_.size()) {
    return;
  }
  bytes_[static_cast<Size>(index) - 1] = static_cast<char>(value);
}

// ---- Text operations ----

std::int32_t TextLength(const Text& text) {
  return static_cast<std::int32_t>(text.size());
}

Text TextLeft(const Text& text, std::int32_t count) {
  if (count <= 0) {
    return Text();
  }
  return FromView(text.view().substr(0, static_cast<Size>(count)));
}

Text TextRight(const Text& text, std::int32_t count) {
  if (count <= 0) {
    return Text();
  }
  const Size n = std::min(static_cast<Size>(count), text.size());
  return FromView(text.view().substr(text.size() - n));
}

Text TextMid(const Text& text, std::int32_t start, std::int32_t count) {
  if (start < 1 || static_cast<Size>(start) > text.size() || count <= 0) {
    return Text();
  }
  return FromView(text.view().substr(static_cast<Size>(start) - 1, static_cast<Size>(count)));
}

Text ConcatText(std::initializer_list<Text> parts) {
  std::string joined;
  Size total = 0;
  for (const Text& part : parts) {
    total += part.size();
  }
  joined.reserve(total);
  for (const Text& part : parts) {
    joined += part.bytes();
  }
  return Text(joined);
}

std::int32_t CompareText(const Text& a, const Text& b) {
  // std::string compares as unsigned bytes, a proper prefix first.
  const int order = a.bytes().compare(b.bytes());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool StartsWith(const Text& text, const Text& prefix) {
  return text.view().starts_with(prefix.view());
}

std::int32_t FindText(const Text& text, const Text& sought, std::optional<std::int32_t> start,
                      bool ignoreCase) {
  const std::string_view s = text.view();
  const std::string_view t = sought.view();
  const Size begin = start ? static_cast<Size>(std::max(*start, 1)) - 1 : 0;
  if (begin >= s.size()) {
    return -1;
  }
  if (t.empty()) {
    return 1;
  }
  if (t.size() > s.size()) {
    return -1;
  }
  const Size last = s.size() - t.size();
  for (Size p = begin; p <= last; p += CharLength(s, p)) {
    if (!FirstByteDiffers(s, p, t[0], ignoreCase) && MatchesAt(s, p, t, ignoreCase)) {
      return static_cast<std::int32_t>(p + 1);
    }
  }
  return -1;
}

std::int32_t FindTextReverse(const Text& text, const Text& sought,
                             std::optional<std::int32_t> start, bool ignoreCase) {
  const std::string_view s = text.view();
  const std::string_view t = sought.view();
  Size area = s.size();
  if (start) {
    area = std::min(area, static_cast<Size>(std::max<std::int64_t>(*start - std::int64_t{1}, 0)));
  }
  if (t.empty()) {
    return area > 0 ? 1 : -1;
  }
  std::int32_t found = -1;
  // Character starts are counted from byte 1 even though only the area is searched.
  for (Size p = 0; p + t.size() <= area; p += CharLength(s, p)) {
    if (!FirstByteDiffers(s, p, t[0], ignoreCase) && MatchesAt(s, p, t, ignoreCase)) {
      found = static_cast<std::int32_t>(p + 1);
    }
  }
  return found;
}

Text ReplaceText(const Text& text, const Text& sought, const Text& replacement,
                 std::optional<std::int32_t> start, std::optional<std::int32_t> count,
                 bool caseSensitive) {
  const std::string_view s = text.view();
  const std::string_view t = sought.view();
  const Size first =
      start ? static_cast<Size>(std::max<std::int64_t>(*start - std::int64_t{1}, 0)) : 0;
  // A negative count is as unlimited as a missing one.
  const std::int64_t limit = (count && *count >= 0) ? *count : -1;
  if (s.empty() || t.empty() || first >= s.size() || limit == 0) {
    return text;
  }
  std::string out(s.substr(0, first));
  std::int64_t replaced = 0;
  Size p = first;
  while (p + t.size() <= s.size()) {
    if (!FirstByteDiffers(s, p, t[0], !caseSensitive) && MatchesAt(s, p, t, !caseSensitive)) {
      out += replacement.bytes();
      p += t.size();
      if (++replaced == limit) {
        break;
      }
    } else {
      const Size length = CharLength(s, p);
      out.append(s.substr(p, length));
      p += length;
    }
  }
  out.append(s.substr(p));
  return Text(out);
}

TextArray SplitText(const Text& text, const Text& delimiter, std::optional<std::int32_t> limit) {
  TextArray pieces;
  const std::string_view s = text.view();
  const std::string_view d = delimiter.view();
  const std::int32_t most = limit ? std::max(*limit, 0) : -1;
  if (s.empty() || most == 0) {
    return pieces;
  }
  if (d.empty()) {
    Append(pieces, text);
    return pieces;
  }
  Size pieceStart = 0;
  Size p = 0;
  while (p < s.size()) {
    if (s[p] == d[0] && p + d.size() <= s.size() && s.compare(p, d.size(), d) == 0) {
      Append(pieces, FromView(s.substr(pieceStart, p - pieceStart)));
      if (Count(pieces) == most) {
        return pieces;
      }
      p += d.size();
      pieceStart = p;
    } else {
      p += CharLength(s, p);
    }
  }
  // An empty last piece (a delimiter at the very end) gives no item.
  if (pieceStart < s.size()) {
    Append(pieces, FromView(s.substr(pieceStart)));
  }
  return pieces;
}

Text TrimSpaces(const Text& text) {
  return FromView(TrimSpacesIn(text.view()));
}

std::string_view TrimSpacesIn(std::string_view s) {
  Size p = 0;
  while (p < s.size()) {
    const Size length = CharLength(s, p);
    if (!IsSpaceChar(s, p, length)) {
      break;
    }
    p += length;
  }
  const Size begin = p;
  Size end = begin;
  // The trailing run is found by walking forward, so the second byte of a two-byte character is
  // never taken for a space.
  while (p < s.size()) {
    const Size length = CharLength(s, p);
    if (!IsSpaceChar(s, p, length)) {
      end = p + length;
    }
    p += length;
  }
  return s.substr(begin, end - begin);
}

Text ToUpperCase(const Text& text) {
  std::string out = text.bytes();
  for (Size p = 0; p < out.size();) {
    const Size length = CharLength(out, p);
    if (length == 1) {
      out[p] = platform::AsciiUpper(out[p]);
    }
    p += length;
  }
  return Text(out);
}

std::int32_t CharCode(const Text& text) {
  if (text.empty()) {
    return 0;
  }
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(text.bytes()[0]));
}

Text CharFromCode(std::int32_t code) {
  const char byte = static_cast<char>(ToByte(code));
  return FromView(std::string_view(&byte, 1));
}

Text SpaceText(std::int32_t count) {
  if (count < 1) {
    return Text();
  }
  return Text(std::string(static_cast<Size>(count), ' '));
}

Text RepeatText(std::int32_t count, const Text& text) {
  if (count <= 0 || text.empty()) {
    return Text();
  }
  std::string out;
  out.reserve(text.size() * static_cast<Size>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    out += text.bytes();
  }
  return Text(out);
}

// ---- Byte operations ----

std::int32_t BytesLength(const Bytes& bytes) {
  return static_cast<std::int32_t>(bytes.size());
}

Bytes BytesMid(const Bytes& bytes, std::int32_t start, std::int32_t count) {
  const std::int64_t length = static_cast<std::int64_t>(bytes.size());
  const std::int64_t first =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(start) - 1, 0, length);
  const std::int64_t taken = std::min<std::int64_t>(std::max(count, 0), length - first);
  return Bytes(bytes.view().substr(static_cast<Size>(first), static_cast<Size>(taken)));
}

Bytes ZeroBytes(std::int32_t count) {
  if (count <= 0) {
    return Bytes();
  }
  return Bytes(std::string(static_cast<Size>(count), '\0'));
}

Bytes ConcatBytes(std::initializer_list<Bytes> parts) {
  std::string joined;
  for (const Bytes& part : parts) {
    joined += part.bytes();
  }
  return Bytes(std::move(joined));
}

bool BytesEqual(const Bytes& a, const Bytes& b) {
  return a.bytes() == b.bytes();
}

Bytes TextToBytes(const Text& text) {
  return Bytes(text.view());
}

// ---- Conversions ----

Text ToText(std::int32_t value) {
  return Text(std::to_string(value));
}

Text ToText(std::int16_t value) {
  return Text(std::to_string(value));
}

Text ToText(double value) {
  // to_chars prints as "%.13g" does, but always with a "." whatever locale the program runs in.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
  return FromView(std::string_view(buffer, static_cast<Size>(result.ptr - buffer)));
}

Text ToText(const Bytes& bytes) {
  return Text(bytes.view());
}

Text ToText(Bytes&& bytes) {
  return Text(std::move(bytes).release());
}

std::int32_t ToInteger(const Text& text) {
  const std::string_view s = text.view();
  // Fold the full-width forms to their ASCII bytes first.
  std::string folded;
  folded.reserve(s.size());
  for (Size p = 0; p < s.size();) {
    const Size length = CharLength(s, p);
    if (length == 2) {
      const unsigned char lead = ByteAt(s, p);
      const unsigned char trail = ByteAt(s, p + 1);
      if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) {
        folded += static_cast<char>(trail - 0x80);
      } else if (lead == 0xA1 && trail == 0xA1) {
        folded += ' ';
      } else if (lead == 0xA1 && trail == 0xAB) {
        folded += '~';
      } else if (lead == 0xA1 && (trail == 0xEE || trail == 0xEF)) {
        folded += '*';
      } else {
        folded.append(s.substr(p, 2));
      }
    } else {
      folded += s[p];
    }
    p += length;
  }

  Size p = 0;
  while (p < folded.size() && (folded[p] == ' ' || (folded[p] >= '\t' && folded[p] <= '\r'))) {
    ++p;
  }
  bool negative = false;
  if (p < folded.size() && (folded[p] == '+' || folded[p] == '-')) {
    negative = folded[p] == '-';
    ++p;
  }
  // Accumulate as a negative number so that the lowest value fits; stop at the range's end.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  std::int64_t value = 0;
  for (; p < folded.size() && folded[p] >= '0' && folded[p] <= '9'; ++p) {
    value = std::max(value * 10 - (folded[p] - '0'), kLowest);
  }
  if (!negative) {
    value = std::min<std::int64_t>(-value, std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t ToInteger(double value) {
  if (!std::isfinite(value)) {
    return 0;  // a non-number has no low bits to keep
  }
  // fmod is exact, so this keeps the low 32 bits of the truncated value at any magnitude.
  double low = std::fmod(std::trunc(value), 4294967296.0);
  if (low < 0) {
    low += 4294967296.0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}

std::uint8_t ToByte(std::int32_t value) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

// ---- Number operations ----

double Modulo(double a, double b) {
  assert(b != 0.0 && "Modulo by zero");
  return std::fmod(a, b);
}

std::int32_t BitAnd(std::initializer_list<std::int32_t> values) {
  std::int32_t result = -1;
  for (std::int32_t value : values) {
    result &= value;
  }
  return result;
}

std::int32_t ShiftLeft(std::int32_t value, std::int32_t n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << (n & 31));
}

std::int32_t ShiftRight(std::int32_t value, std::int32_t n) {
  return value >> (n & 31);
}

// ---- TextArray operations ----

std::int32_t Count(const TextArray& array) {
  return static_cast<std::int32_t>(array.items_.size());
}

const Text& Item(const TextArray& array, std::int32_t index) {
  static const Text& kEmpty = *new Text;  // never destroyed: checks may run while exit() does
  const bool inRange = index >= 1 && index <= Count(array);
  assert(inRange && "Item index outside 1..Count");
  if (!inRange) {
    return kEmpty;
  }
  return array.items_[static_cast<Size>(index) - 1];
}

void Append(TextArray& array, const Text& text) {
  array.items_.push_back(text);
}

}  // namespace kelvaro
