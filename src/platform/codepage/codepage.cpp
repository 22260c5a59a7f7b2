#include "platform/codepage/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

namespace kelvaro::platform {

namespace {

using utf::AppendUtf16;
using utf::AppendUtf8;
using utf::DecodeUtf16;
using utf::DecodeUtf8;
using utf::IsAscii;
using utf::kReplacement;

constexpr char32_t kQuestionMark = u'?';

// glibc names code page 936 "GBK" ("CP936" is an alias of the same converter). The code points
// go through UTF-32 in the machine's byte order, so a buffer of char32_t can be read directly.
constexpr const char* kGbk = "GBK";
constexpr const char* kUtf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

// One pair of converters per thread: an iconv_t must not be used by two threads at once.
struct Converters {
  iconv_t toUnicode = iconv_open(kUtf32, kGbk);
  iconv_t fromUnicode = iconv_open(kGbk, kUtf32);
  Converters() = default;
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  ~Converters() {
    if (toUnicode != Invalid()) {
      iconv_close(toUnicode);
    }
    if (fromUnicode != Invalid()) {
      iconv_close(fromUnicode);
    }
  }
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }
};

Converters& ThreadConverters() {
  thread_local Converters converters;
  return converters;
}

// Runs `cd` over the input. `sink(bytes, count)` receives converted output; when iconv stops at a
// sequence it cannot convert, `skip(in, left)` emits a replacement and steps over that sequence
// (at least one byte), and conversion goes on.
template <class Sink, class Skip>
void RunIconv(iconv_t cd, const char* data, std::size_t size, Sink sink, Skip skip) {
  alignas(char32_t) std::array<char, 16384> buffer;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  char* in = const_cast<char*>(data);             // iconv's prototype; it does not write the input
  std::size_t left = size;
  while (left > 0) {
    char* out = buffer.data();
    std::size_t room = buffer.size();
    const std::size_t leftBefore = left;
    const std::size_t result = iconv(cd, &in, &left, &out, &room);
    const int error = errno;
    const auto produced = static_cast<std::size_t>(out - buffer.data());
    sink(buffer.data(), produced);
    const bool progress = produced > 0 || left < leftBefore;
    if (result != static_cast<std::size_t>(-1) || error == E2BIG) {
      if (progress) {
        continue;  // done, or the buffer was full
      }
    }
    // EILSEQ (invalid or unmappable), EINVAL (cut off at the end), or no progress at all.
    if (left > 0) {
      skip(in, left);
    }
  }
}

// The byte ranges of a two-byte GBK character: a lead byte 0x81..0xFE, a trail byte 0x40..0x7E
// or 0x80..0xFE.
bool IsGbkLead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}
bool IsGbkTrail(unsigned char b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
}

// Steps over one bad GBK character: a lead and a trail byte that the table does not hold are one
// character; any other bad byte (0xFF, a lead byte before a byte that cannot follow it, a lead
// byte at the very end) is one on its own, so an ASCII byte after it survives.
std::size_t BadGbkLength(const char* in, std::size_t left) {
  const auto b0 = static_cast<unsigned char>(in[0]);
  if (left >= 2 && IsGbkLead(b0) && IsGbkTrail(static_cast<unsigned char>(in[1]))) {
    return 2;
  }
  return 1;
}

template <class Emit>
void DecodeGbk(std::string_view gbk, Emit emit) {
  iconv_t cd = ThreadConverters().toUnicode;
  if (cd == Converters::Invalid()) {
    // No converter (a C library without GBK): ASCII still passes, the rest is unreadable.
    for (std::size_t i = 0; i < gbk.size();) {
      const auto b = static_cast<unsigned char>(gbk[i]);
      if (b < 0x80) {
        emit(b);
        ++i;
      } else {
        emit(kReplacement);
        i += BadGbkLength(gbk.data() + i, gbk.size() - i);
      }
    }
    return;
  }
  RunIconv(
      cd, gbk.data(), gbk.size(),
      [&](const char* bytes, std::size_t count) {
        for (std::size_t k = 0; k + sizeof(char32_t) <= count; k += sizeof(char32_t)) {
          char32_t c = 0;
          std::memcpy(&c, bytes + k, sizeof c);
          emit(c);
        }
      },
      [&](char*& in, std::size_t& left) {
        emit(kReplacement);
        const std::size_t n = BadGbkLength(in, left);
        in += n;
        left -= n;
      });
}

// Collects code points and feeds them to iconv in blocks.
class GbkEncoder {
 public:
  explicit GbkEncoder(std::string& out) : out_(out), cd_(ThreadConverters().fromUnicode) {}
  GbkEncoder(const GbkEncoder&) = delete;
  GbkEncoder& operator=(const GbkEncoder&) = delete;

  void Add(char32_t c) {
    if (cd_ == Converters::Invalid()) {
      out_ += c < 0x80 ? static_cast<char>(c) : '?';
      return;
    }
    block_[count_++] = c;
    if (count_ == block_.size()) {
      Flush();
    }
  }

  void Flush() {
    if (count_ == 0) {
      return;
    }
    RunIconv(
        cd_, reinterpret_cast<const char*>(block_.data()), count_ * sizeof(char32_t),
        [&](const char* bytes, std::size_t n) { out_.append(bytes, n); },
        [&](char*& in, std::size_t& left) {
          // A character GBK cannot hold (one "?" for a whole character outside the BMP too).
          out_ += '?';
          const std::size_t n = std::min(left, sizeof(char32_t));
          in += n;
          left -= n;
        });
    count_ = 0;
  }

 private:
  std::string& out_;
  iconv_t cd_;
  std::array<char32_t, 4096> block_{};
  std::size_t count_ = 0;
};

}  // namespace

std::u16string Cp936ToUtf16(std::string_view gbk) {
  if (IsAscii(gbk)) {
    return utf::AsciiIn<char16_t>(gbk);
  }
  std::u16string out;
  out.reserve(gbk.size());
  DecodeGbk(gbk, [&](char32_t c) { AppendUtf16(out, c); });
  return out;
}

std::string Cp936ToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) {
    return std::string(gbk);
  }
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  DecodeGbk(gbk, [&](char32_t c) { AppendUtf8(out, c); });
  return out;
}

std::string Utf16ToCp936(std::u16string_view utf16) {
  // Plain ASCII, as nearly every statement result is, needs no encoder (nor its zeroed block).
  if (IsAscii(utf16)) {
    return utf::AsciiIn<char>(utf16);
  }
  std::string out;
  out.reserve(utf16.size() * 2);
  GbkEncoder encoder(out);
  DecodeUtf16(utf16, kQuestionMark, [&](char32_t c) { encoder.Add(c); });
  encoder.Flush();
  return out;
}

std::string Utf8ToCp936(std::string_view utf8) {
  if (IsAscii(utf8)) {
    return std::string(utf8);
  }
  std::string out;
  out.reserve(utf8.size());
  GbkEncoder encoder(out);
  DecodeUtf8(utf8, kQuestionMark, [&](char32_t c) { encoder.Add(c); });
  encoder.Flush();
  return out;
}

std::size_t Cp936CharLength(std::string_view gbk, std::size_t at) {
  return at + 1 < gbk.size() && IsGbkLead(static_cast<unsigned char>(gbk[at])) &&
                 IsGbkTrail(static_cast<unsigned char>(gbk[at + 1]))
             ? 2
             : 1;
}

bool IsCp936LeadByte(unsigned char byte) {
  return IsGbkLead(byte);
}

}  // namespace kelvaro::platform
