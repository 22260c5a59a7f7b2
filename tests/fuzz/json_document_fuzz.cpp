// Fuzzes what every inventory check does with a reply: JsonDocument Parse, GetMember("invent")
// and ToJson, on one program-wide document.
//
// Input: the reply body (it stops at the first zero byte, as the body's Text does).
//
// Beside "no crash" it checks that only JSON gets in: whatever Parse accepts is valid JSON by a
// strict reading of its own (and, for a JSON string, so is the string's content), so no text is
// ever run as script. And JSON text written by ToJson reads back to the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "json/json_document.h"
#include "platform/automation/apartment.h"
#include "platform/codepage/codepage.h"
#include "platform/script/script_control.h"
#include "support/text.h"

namespace kelvaro::fuzz {
namespace {

// A strict JSON reader over UTF-16 text (RFC 8259), far enough to tell valid text and what its
// value is: the kind of the value and, for a string, its content.
class JsonReader {
 public:
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
  struct Value {
    Kind kind;
    std::u16string content;  // strings only
  };

  // The value of text, or nothing when text is not exactly one JSON value (or nests too deep
  // for this reader, which then cannot tell).
  static std::optional<Value> Read(std::u16string_view text, bool& tooDeep) {
    JsonReader reader(text);
    std::optional<Value> value = reader.ReadValue(0);
    reader.SkipSpace();
    tooDeep = reader.tooDeep_;
    if (!value || reader.p_ != text.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  static constexpr int kMaxDepth = 2000;

  explicit JsonReader(std::u16string_view text) : s_(text) {}

  bool More() const { return p_ < s_.size(); }
  char16_t Peek() const { return More() ? s_[p_] : u'\0'; }

  void SkipSpace() {
    while (More() && (s_[p_] == u' ' || s_[p_] == u'\t' || s_[p_] == u'\n' || s_[p_] == u'\r')) {
      ++p_;
    }
  }

  bool Take(std::u16string_view word) {
    if (s_.substr(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

  bool ReadDigits() {
    if (!IsDigit(Peek())) {
      return false;
    }
    while (IsDigit(Peek())) {
      ++p_;
    }
    return true;
  }

  bool ReadNumber() {
    Take(u"-");
    if (Peek() == u'0') {
      ++p_;
    } else if (!ReadDigits()) {
      return false;
    }
    if (Take(u".") && !ReadDigits()) {
      return false;
    }
    if (Peek() == u'e' || Peek() == u'E') {
      ++p_;
      if (Peek() == u'+' || Peek() == u'-') {
        ++p_;
      }
      if (!ReadDigits()) {
        return false;
      }
    }
    return true;
  }

  static int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
      return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
      return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
      return c - u'A' + 10;
    }
    return -1;
  }

  bool ReadString(std::u16string& content) {
    if (!Take(u"\"")) {
      return false;
    }
    while (More()) {
      const char16_t c = s_[p_++];
      if (c == u'"') {
        return true;
      }
      if (c < 0x20) {
        return false;
      }
      if (c != u'\\') {
        content += c;
        continue;
      }
      if (!More()) {
        return false;
      }
      const char16_t e = s_[p_++];
      switch (e) {
        case u'"':
        case u'\\':
        case u'/':
          content += e;
          break;
        case u'b':
          content += u'\b';
          break;
        case u'f':
          content += u'\f';
          break;
        case u'n':
          content += u'\n';
          break;
        case u'r':
          content += u'\r';
          break;
        case u't':
          content += u'\t';
          break;
        case u'u': {
          int unit = 0;
          for (int k = 0; k < 4; ++k) {
            const int digit = More() ? HexValue(s_[p_]) : -1;
            if (digit < 0) {
              return false;
            }
            unit = unit * 16 + digit;
            ++p_;
          }
          content += static_cast<char16_t>(unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::optional<Value> ReadValue(int depth) {
    if (depth > kMaxDepth) {
      tooDeep_ = true;
      return std::nullopt;
    }
    SkipSpace();
    const char16_t c = Peek();
    if (c == u'{') {
      ++p_;
      SkipSpace();
      if (Take(u"}")) {
        return Value{Kind::kObject, {}};
      }
      do {
        SkipSpace();
        std::u16string name;
        if (!ReadString(name)) {
          return std::nullopt;
        }
        SkipSpace();
        if (!Take(u":") || !ReadValue(depth + 1)) {
          return std::nullopt;
        }
        SkipSpace();
      } while (Take(u","));
      return Take(u"}") ? std::optional(Value{Kind::kObject, {}}) : std::nullopt;
    }
    if (c == u'[') {
      ++p_;
      SkipSpace();
      if (Take(u"]")) {
        return Value{Kind::kArray, {}};
      }
      do {
        if (!ReadValue(depth + 1)) {
          return std::nullopt;
        }
        SkipSpace();
      } while (Take(u","));
      return Take(u"]") ? std::optional(Value{Kind::kArray, {}}) : std::nullopt;
    }
    if (c == u'"') {
      Value value{Kind::kString, {}};
      return ReadString(value.content) ? std::optional(value) : std::nullopt;
    }
    if (Take(u"true") || Take(u"false")) {
      return Value{Kind::kBoolean, {}};
    }
    if (Take(u"null")) {
      return Value{Kind::kNull, {}};
    }
    return ReadNumber() ? std::optional(Value{Kind::kNumber, {}}) : std::nullopt;
  }

  std::u16string_view s_;
  std::size_t p_ = 0;
  bool tooDeep_ = false;
};

// Whether the script may see text as the value Parse says it holds: valid JSON that is not null,
// and for a string, a content that is valid JSON and not null either. Empty when the reader nests
// too deep to tell.
std::optional<bool> ValidForParse(const Text& text) {
  bool tooDeep = false;
  std::optional<JsonReader::Value> value =
      JsonReader::Read(platform::Cp936ToUtf16(text.view()), tooDeep);
  if (value && value->kind == JsonReader::Kind::kString) {
    value = JsonReader::Read(value->content, tooDeep);
  }
  if (tooDeep) {
    return std::nullopt;
  }
  return value && value->kind != JsonReader::Kind::kNull;
}

JsonDocument* programDocument = nullptr;

void SetUp() {
  // As at start-up: the main thread's apartment, the script control's class, one document.
  platform::CoInitialize(nullptr);
  platform::RegisterScriptControlClasses();
  programDocument = new JsonDocument();  // lives as long as the process, as the program's does
}

bool IsStructure(std::int32_t type) {
  return type == JsonDocument::kTypeObject || type == JsonDocument::kTypeArray;
}

}  // namespace

KELVARO_FUZZ_TARGET(json_document, SetUp) {
  JsonDocument& document = *programDocument;
  const Text body(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string detail = Escaped(body.view());

  const bool parsed = document.Parse(body);
  const std::int32_t type = document.GetType();
  const Text whole = document.ToJson();
  FUZZ_CHECK(parsed == (type != JsonDocument::kTypeNull), detail);
  if (!parsed) {
    FUZZ_CHECK(whole == Text(body.empty() ? "" : "null"),
               detail + " gives " + Escaped(whole.view()));
  }
  const std::optional<bool> valid = ValidForParse(body);
  FUZZ_CHECK(!parsed || !valid || *valid, detail + " was taken for JSON");

  // The inventory check's steps.
  const std::int32_t memberType = document.GetType("invent");
  const Text memberJson = document.GetJson("invent");
  Text stock;
  {
    JsonDocument member = document.GetMember("invent");
    stock = member.ToJson();
  }
  static_cast<void>(ToInteger(stock));
  if (memberType == JsonDocument::kTypeNull) {
    FUZZ_CHECK(stock.empty() || stock == Text("null"), detail + " gives " + Escaped(stock.view()));
  } else if (memberType != JsonDocument::kTypeString && memberType != JsonDocument::kTypeOther) {
    // Anything but a string comes out of the member document as it stood in the reply.
    FUZZ_CHECK(stock == memberJson, detail + " gives " + Escaped(stock.view()) + ", member " +
                                        Escaped(memberJson.view()));
  }

  // JSON text written by ToJson reads back to itself. A stored U+2400 comes out as a backslash,
  // by design, so texts that can hold one are left out.
  if (IsStructure(type) && body.view().find("2400") == std::string_view::npos) {
    FUZZ_CHECK(document.Parse(whole), detail + " gives " + Escaped(whole.view()));
    const Text again = document.ToJson();
    FUZZ_CHECK(again == whole, Escaped(whole.view()) + " reads back as " + Escaped(again.view()));
  }
}

}  // namespace kelvaro::fuzz
