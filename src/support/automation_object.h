// AutomationObject: a holder of one late-bound automation object, or empty.
//
// Copying a holder shares the object; Clear or destruction releases this holder's share. Every
// call fails silently: an empty holder, an unknown name, a wrong number of arguments, a failing
// call or a result that cannot be converted gives the empty value of the kind asked for (empty
// Text, 0, false, an empty Variant), and Write returns false.
//
// Texts cross to the object as UTF-16 strings converted from code page 936, and string results
// come back converted to code page 936.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"
#include "support/text.h"

namespace kelvaro {

using platform::Variant;

// One argument of an automation call.
class AutomationArg {
 public:
  AutomationArg(const Text& v) : value_(ToVariant(v)) {}  // NOLINT(google-explicit-constructor)
  AutomationArg(const char* v) : value_(ToVariant(Text(v))) {}  // NOLINT
  // UTF-16 text, such as the platform's names, goes across as it stands.
  AutomationArg(const char16_t* v) : value_(std::u16string(v)) {}  // NOLINT
  AutomationArg(std::int32_t v) : value_(v) {}    // NOLINT(google-explicit-constructor)
  AutomationArg(double v) : value_(v) {}          // NOLINT(google-explicit-constructor)
  AutomationArg(bool v) : value_(v) {}            // NOLINT(google-explicit-constructor)
  AutomationArg(const Variant& v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  // Part of a Text, taken where it lies (it holds no zero byte).
  explicit AutomationArg(std::string_view textBytes) : value_(ToVariant(textBytes)) {}

  const Variant& variant() const { return value_; }

 private:
  static Variant ToVariant(const Text& text);
  static Variant ToVariant(std::string_view textBytes);
  Variant value_;
};

using AutomationArgs = std::initializer_list<AutomationArg>;

class AutomationObject {
 public:
  AutomationObject() = default;
  // Holds an object that exists already (for the platform's own objects and tests).
  explicit AutomationObject(std::shared_ptr<platform::Dispatch> object)
      : object_(std::move(object)) {}

  // Creates the object of a program identifier, or of a class id text beginning with "{".
  // Success releases the held object and keeps the new one; failure leaves the holder unchanged.
  [[nodiscard]] bool Create(const Text& progId);
  [[nodiscard]] bool Create(std::u16string_view progId);
  void Clear() { object_.reset(); }
  bool IsEmpty() const { return object_ == nullptr; }

  void Call(const Text& name, AutomationArgs args = {});
  Text CallText(const Text& name, AutomationArgs args = {});
  double CallNumber(const Text& name, AutomationArgs args = {});
  bool CallTruth(const Text& name, AutomationArgs args = {});
  Variant CallVariant(const Text& name, AutomationArgs args = {});

  Text ReadText(const Text& name, AutomationArgs args = {});
  double ReadNumber(const Text& name, AutomationArgs args = {});
  Variant ReadVariant(const Text& name, AutomationArgs args = {});

  // The last argument is the value; any before it are indices.
  bool Write(const Text& name, AutomationArgs args);

  const std::shared_ptr<platform::Dispatch>& dispatch() const { return object_; }

 private:
  platform::HResult Invoke(const Text& name, std::uint32_t flags, AutomationArgs args,
                           Variant& result);
  std::shared_ptr<platform::Dispatch> object_;
};

// What CallTruth, CallText and CallNumber make of a call's outcome (hr and the result it gave),
// for callers that reach an object by a way of their own.
bool TruthResult(platform::HResult hr, const Variant& result);
Text TextResult(platform::HResult hr, const Variant& result);
double NumberResult(platform::HResult hr, const Variant& result);

// A one-dimensional unsigned-byte array, lower bound 1.
Variant BytesToVariant(const Bytes& bytes);
// All elements of an unsigned- or signed-byte array, also by reference; anything else gives empty
// Bytes.
Bytes VariantToBytes(const Variant& value);
// The value changed to a string (code page 936); the empty Text when it cannot be.
Text VariantToText(const Variant& value);
void VariantClear(Variant& value);

}  // namespace kelvaro
