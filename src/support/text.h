// Text, Bytes and TextArray: the value types every routine of the program is written in, and
// their operations as free functions.
//
// Text is a byte string in code page 936 (GBK) that never holds a zero byte. Lengths and
// positions count bytes, positions start at 1, and a failed search gives -1. The scanning
// operations (FindText, FindTextReverse, ReplaceText, SplitText, ToUpperCase, TrimSpaces) walk
// two-byte characters by the high-bit rule: a byte of 0x80 or above begins a two-byte character
// and takes the byte after it along. A final lead byte with nothing after it stands alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro {

class Text {
 public:
  Text() = default;
  // Every constructor stops before the first zero byte.
  Text(const char* s);  // NOLINT(google-explicit-constructor): literals are Texts
  explicit Text(std::string_view bytes);
  explicit Text(const std::string& bytes) : Text(std::string_view(bytes)) {}
  // Takes the bytes over instead of copying them (a reply body can be megabytes).
  explicit Text(std::string&& bytes);

  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  const char* c_str() const { return bytes_.c_str(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const Text&, const Text&) = default;

 private:
  std::string bytes_;
};

// A counted byte string; may hold zero bytes and may be empty.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  explicit Bytes(std::string&& bytes) : bytes_(std::move(bytes)) {}
  Bytes(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Hands the bytes over, leaving this empty.
  std::string release() && { return std::move(bytes_); }

  // Single bytes by 1-based index. Out of range reads give 0 and writes do nothing.
  std::uint8_t At(std::int32_t index) const;
  void SetAt(std::int32_t index, std::uint8_t value);

  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  std::string bytes_;
};

// An ordered list of Texts indexed from 1.
class TextArray {
 public:
  TextArray() = default;
  TextArray(std::initializer_list<Text> items) : items_(items) {}

  const std::vector<Text>& items() const { return items_; }
  friend bool operator==(const TextArray&, const TextArray&) = default;

 private:
  friend std::int32_t Count(const TextArray& array);
  friend const Text& Item(const TextArray& array, std::int32_t index);
  friend void Append(TextArray& array, const Text& text);
  std::vector<Text> items_;
};

// Days since 1899-12-30 00:00 local time, the fraction being the time of day (OLE automation
// date). Its operations belong to the time subsystem.
using DateTime = double;

// ---- Text operations ----
// The length (1 or 2) of the character that begins at byte `index` (0-based) of `bytes`, by the
// high-bit rule above: the step of every scanning operation, for code that scans the same way.
inline std::size_t CharLengthAt(std::string_view bytes, std::size_t index) {
  return (static_cast<unsigned char>(bytes[index]) >= 0x80 && index + 1 < bytes.size()) ? 2 : 1;
}

std::int32_t TextLength(const Text& text);
Text TextLeft(const Text& text, std::int32_t count);
Text TextRight(const Text& text, std::int32_t count);
Text TextMid(const Text& text, std::int32_t start, std::int32_t count);
Text ConcatText(std::initializer_list<Text> parts);
std::int32_t CompareText(const Text& a, const Text& b);
bool StartsWith(const Text& text, const Text& prefix);
std::int32_t FindText(const Text& text, const Text& sought,
                      std::optional<std::int32_t> start = std::nullopt, bool ignoreCase = false);
std::int32_t FindTextReverse(const Text& text, const Text& sought,
                             std::optional<std::int32_t> start = std::nullopt,
                             bool ignoreCase = false);
// Note the sense of the flag: true asks for exact matching (FindText's flag asks for folding).
Text ReplaceText(const Text& text, const Text& sought, const Text& replacement = Text(),
                 std::optional<std::int32_t> start = std::nullopt,
                 std::optional<std::int32_t> count = std::nullopt, bool caseSensitive = true);
TextArray SplitText(const Text& text, const Text& delimiter = Text(","),
                    std::optional<std::int32_t> limit = std::nullopt);
Text TrimSpaces(const Text& text);
// TrimSpaces on bytes where they lie: the trimmed part of `bytes`.
std::string_view TrimSpacesIn(std::string_view bytes);
Text ToUpperCase(const Text& text);
std::int32_t CharCode(const Text& text);
Text CharFromCode(std::int32_t code);
Text SpaceText(std::int32_t count);
Text RepeatText(std::int32_t count, const Text& text);

// ---- Byte operations ----
std::int32_t BytesLength(const Bytes& bytes);
Bytes BytesMid(const Bytes& bytes, std::int32_t start, std::int32_t count);
Bytes ZeroBytes(std::int32_t count);
Bytes ConcatBytes(std::initializer_list<Bytes> parts);
bool BytesEqual(const Bytes& a, const Bytes& b);
Bytes TextToBytes(const Text& text);

// ---- Conversions ----
Text ToText(std::int32_t value);
Text ToText(std::int16_t value);
Text ToText(double value);        // "%.13g"
Text ToText(const Bytes& bytes);  // up to the first zero byte, no code page conversion
Text ToText(Bytes&& bytes);       // the same, reusing the bytes' storage
// The leading integer after folding full-width forms; saturates at the 32-bit range's ends.
std::int32_t ToInteger(const Text& text);
std::int32_t ToInteger(double value);  // truncated toward zero, low 32 bits kept
std::uint8_t ToByte(std::int32_t value);

// ---- Number operations ----
// A zero divisor is a caller error: asserts in debug builds, NaN (as fmod gives) in release.
double Modulo(double a, double b);
std::int32_t BitAnd(std::initializer_list<std::int32_t> values);
std::int32_t ShiftLeft(std::int32_t value, std::int32_t n);
std::int32_t ShiftRight(std::int32_t value, std::int32_t n);

// ---- TextArray operations ----
std::int32_t Count(const TextArray& array);
// An index outside 1..Count is a caller error: asserts in debug builds, the empty Text in release.
const Text& Item(const TextArray& array, std::int32_t index);
void Append(TextArray& array, const Text& text);

}  // namespace kelvaro
