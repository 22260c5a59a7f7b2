// Variant: the tagged value that crosses every automation call (ChangeType, in
// variant_conversion.h, converts one to the kind a caller asks for).
//
// Only the kinds the program uses exist: empty, null, 32-bit integer, double, boolean, string
// (UTF-16), date (an OLE automation date, days since 1899-12-30), a one-dimensional array of
// unsigned or signed bytes (held, or referenced), and an object (a dispatch interface).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvaro::platform {

class Dispatch;

enum class VariantKind {
  Empty,
  Null,
  Int32,
  Double,
  Bool,
  String,
  Date,
  ByteArray,   // unsigned bytes
  SByteArray,  // signed bytes
  Object,
};

// Whether a double lies in the range of an Int32, -2147483648 to 2147483647 (NaN does not): the
// test a number passes before it may become one.
constexpr bool IsWithinInt32(double value) {
  return value >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
         value <= static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

// A one-dimensional byte array with its lower bound, standing for a SAFEARRAY of bytes.
struct ByteArray {
  std::vector<std::uint8_t> data;
  std::int32_t lowerBound = 0;
  bool isSigned = false;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

class Variant {
 public:
  struct Empty {};
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };
  struct Date {
    double value = 0;
    friend bool operator==(Date, Date) = default;
  };
  // An array held by reference: the variant does not own it, the referenced array must outlive
  // every use of this variant.
  struct ByteArrayRef {
    const ByteArray* target = nullptr;
    friend bool operator==(ByteArrayRef, ByteArrayRef) = default;
  };

  Variant() = default;
  Variant(std::int32_t v) : value_(v) {}                     // NOLINT(google-explicit-constructor)
  Variant(double v) : value_(v) {}                           // NOLINT(google-explicit-constructor)
  Variant(bool v) : value_(v) {}                             // NOLINT(google-explicit-constructor)
  Variant(std::u16string v) : value_(std::move(v)) {}        // NOLINT(google-explicit-constructor)
  Variant(const char16_t* v) : value_(std::u16string(v)) {}  // NOLINT
  Variant(ByteArray v) : value_(std::move(v)) {}             // NOLINT(google-explicit-constructor)
  Variant(ByteArrayRef v) : value_(v) {}                     // NOLINT(google-explicit-constructor)
  Variant(std::shared_ptr<Dispatch> v) : value_(std::move(v)) {}  // NOLINT
  Variant(Null v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  Variant(Date v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  static Variant MakeNull() { return Variant(Null{}); }
  static Variant MakeDate(double oleDate) { return Variant(Date{oleDate}); }

  // An array by reference reports the kind of the array it refers to.
  VariantKind kind() const;
  bool byRef() const { return std::holds_alternative<ByteArrayRef>(value_); }
  bool empty() const { return kind() == VariantKind::Empty; }

  // Accessors; each is valid only for its kind (checked by the caller through kind()).
  std::int32_t asInt32() const { return std::get<std::int32_t>(value_); }
  double asDouble() const { return std::get<double>(value_); }
  bool asBool() const { return std::get<bool>(value_); }
  const std::u16string& asString() const { return std::get<std::u16string>(value_); }
  double asDate() const { return std::get<Date>(value_).value; }
  // The array itself, also for a variant that holds it by reference (null when that is unset).
  const ByteArray* asByteArray() const;
  const std::shared_ptr<Dispatch>& asObject() const {
    return std::get<std::shared_ptr<Dispatch>>(value_);
  }

  void clear() { value_ = Empty{}; }

  friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }

 private:
  using Storage = std::variant<Empty, Null, std::int32_t, double, bool, std::u16string, Date,
                               ByteArray, ByteArrayRef, std::shared_ptr<Dispatch>>;
  friend bool operator==(Empty, Empty) { return true; }
  Storage value_;
};

// Inline: every conversion, and most callers of an Invoke, ask for the kind first.
inline VariantKind Variant::kind() const {
  // By the type held, so that the kinds do not depend on the order of Storage's alternatives.
  struct KindOf {
    VariantKind operator()(const Empty&) const { return VariantKind::Empty; }
    VariantKind operator()(const Null&) const { return VariantKind::Null; }
    VariantKind operator()(std::int32_t) const { return VariantKind::Int32; }
    VariantKind operator()(double) const { return VariantKind::Double; }
    VariantKind operator()(bool) const { return VariantKind::Bool; }
    VariantKind operator()(const std::u16string&) const { return VariantKind::String; }
    VariantKind operator()(const Date&) const { return VariantKind::Date; }
    VariantKind operator()(const ByteArray& bytes) const {
      return bytes.isSigned ? VariantKind::SByteArray : VariantKind::ByteArray;
    }
    VariantKind operator()(const ByteArrayRef& ref) const {
      // A reference that points nowhere still says "array of bytes": it was made as one.
      return ref.target != nullptr && ref.target->isSigned ? VariantKind::SByteArray
                                                           : VariantKind::ByteArray;
    }
    VariantKind operator()(const std::shared_ptr<Dispatch>&) const { return VariantKind::Object; }
  };
  return std::visit(KindOf{}, value_);
}

}  // namespace kelvaro::platform
