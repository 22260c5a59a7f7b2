#include "support/automation_object.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/locale_id.h"
#include "platform/automation/variant_conversion.h"
#include "platform/codepage/codepage.h"

namespace kelvaro {

namespace {

using platform::HResult;
using platform::VariantKind;

// The value changed to `kind`, or nothing when the call failed or the value cannot be changed.
bool Converted(HResult hr, const Variant& value, VariantKind kind, Variant& out) {
  // The call's outcome is tested first, so the variant of a failed call is never converted and
  // cannot pass for an answer.
  return platform::Succeeded(hr) && platform::Succeeded(platform::ChangeType(value, kind, out));
}

// A string result in code page 936; Text stops at a zero byte.
Text StringToText(const Variant& value) {
  // The value must already be of kind String; callers run ChangeType before they come here.
  return Text(platform::Utf16ToCp936(value.asString()));
}

// Binds a member name. The program's names are short ASCII words, which go across without a
// code page conversion or an allocation.
HResult BindName(platform::Dispatch& object, const Text& name, platform::DispId& id) {
  const std::string_view bytes = name.view();
  // A name of 64 ASCII bytes still fits; 65 bytes, or a single byte of 0x80 or above, takes the
  // converting path at the end.
  std::array<char16_t, 64> ascii;
  if (bytes.size() <= ascii.size() && std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    // Widening byte by byte is right only below 0x80, where code page 936 and UTF-16 have the same
    // values. The array is not zero-terminated, so the view made from it carries the length.
    std::copy(bytes.begin(), bytes.end(), ascii.begin());
    return object.GetIdOfName(std::u16string_view(ascii.data(), bytes.size()), id);
  }
  return object.GetIdOfName(platform::Cp936ToUtf16(bytes), id);
}

}  // namespace

Variant AutomationArg::ToVariant(const Text& text) {
  return ToVariant(text.view());
}

Variant AutomationArg::ToVariant(std::string_view textBytes) {
  return Variant(platform::Cp936ToUtf16(textBytes));
}

bool AutomationObject::Create(const Text& progId) {
  try {
    // The conversion runs before the other overload enters its own try block, so what it throws
    // has to be caught here.
    return Create(platform::Cp936ToUtf16(progId.view()));
  } catch (...) {
    return false;
  }
}

bool AutomationObject::Create(std::u16string_view name) {
  try {
    platform::Clsid clsid;
    // The empty test guards front(), which is undefined on an empty view; an empty name goes to
    // the program identifier lookup.
    const HResult found = !name.empty() && name.front() == u'{'
                              ? platform::CLSIDFromString(name, clsid)
                              : platform::CLSIDFromProgID(name, clsid);
    if (platform::Failed(found)) {
      return false;
    }
    // The new object stays in a local until it is running, so each early return leaves object_ as
    // it was.
    std::shared_ptr<platform::Dispatch> created;
    HResult hr = platform::CoCreateInstance(clsid, platform::CLSCTX_ALL, created);
    if (hr == platform::E_INVALIDARG) {
      // Some servers refuse the remote context; ask again for the local ones only.
      hr = platform::CoCreateInstance(clsid,
                                      platform::CLSCTX_INPROC_SERVER |
                                          platform::CLSCTX_INPROC_HANDLER |
                                          platform::CLSCTX_LOCAL_SERVER,
                                      created);
    }
    if (platform::Failed(hr) || created == nullptr) {
      return false;
    }
    // An object that cannot be put into its running state is not kept.
    if (platform::Failed(platform::OleRun(created))) {
      return false;
    }
    object_ = std::move(created);
    return true;
  } catch (...) {
    return false;
  }
}

// On failure result is left untouched, so callers that pass a fresh Variant still have an empty
// one.
platform::HResult AutomationObject::Invoke(const Text& name, std::uint32_t flags,
                                           AutomationArgs args, Variant& result) {
  if (object_ == nullptr) {
    return platform::E_POINTER;
  }
  // Objects are foreign code: nothing they throw goes further than this.
  try {
    platform::DispId id = platform::DISPID_UNKNOWN;
    const HResult bound = BindName(*object_, name, id);
    if (platform::Failed(bound)) {
      return bound;
    }
    // The arguments of nearly every call fit on the stack; more go to the heap.
    constexpr std::size_t kOnStack = 4;
    // Both stores are declared outside the branches because values only points into them and must
    // stay valid until the call. Three arguments fill near[0] to near[2], and the span covers just
    // those; five go to far.
    std::array<Variant, kOnStack> near;
    std::vector<Variant> far;
    std::span<const Variant> values;
    if (args.size() <= kOnStack) {
      // The stated return type matters: without it the lambda would return a Variant by value, one
      // more copy for each argument.
      std::transform(args.begin(), args.end(), near.begin(),
                     [](const AutomationArg& arg) -> const Variant& { return arg.variant(); });
      values = std::span<const Variant>(near.data(), args.size());
    } else {
      far.reserve(args.size());
      for (const AutomationArg& arg : args) {
        far.push_back(arg.variant());
      }
      values = far;
    }
    Variant out;
    // The object writes into out, not result, so anything it leaves there before failing is
    // dropped.
    const HResult hr = object_->Invoke(id, flags, values, &out, platform::GetUserDefaultLCID());
    if (platform::Succeeded(hr)) {
      result = std::move(out);
    }
    return hr;
  } catch (...) {
    // Exceptions from this side, such as a failed allocation for the name or the arguments, end
    // here too.
    return platform::DISP_E_EXCEPTION;
  }
}

void AutomationObject::Call(const Text& name, AutomationArgs args) {
  Variant ignored;
  Invoke(name, platform::DISPATCH_METHOD, args, ignored);
}

Text AutomationObject::CallText(const Text& name, AutomationArgs args) {
  Variant result;
  // result is passed by reference, so TextResult reads what Invoke stored even though the language
  // does not fix the order in which arguments are evaluated.
  return TextResult(Invoke(name, platform::DISPATCH_METHOD, args, result), result);
}

double AutomationObject::CallNumber(const Text& name, AutomationArgs args) {
  Variant result;
  return NumberResult(Invoke(name, platform::DISPATCH_METHOD, args, result), result);
}

bool AutomationObject::CallTruth(const Text& name, AutomationArgs args) {
  Variant result;
  return TruthResult(Invoke(name, platform::DISPATCH_METHOD, args, result), result);
}

bool TruthResult(HResult hr, const Variant& result) {
  Variant truth;
  // asBool is reached only after the change to Bool succeeded. A failed call and a real false look
  // alike to the caller.
  return Converted(hr, result, VariantKind::Bool, truth) && truth.asBool();
}

Text TextResult(HResult hr, const Variant& result) {
  // A string is converted where it is, not copied into a variant of its own first.
  if (platform::Succeeded(hr) && result.kind() == VariantKind::String) {
    return StringToText(result);
  }
  Variant text;
  if (!Converted(hr, result, VariantKind::String, text)) {
    return Text();
  }
  return StringToText(text);
}

double NumberResult(HResult hr, const Variant& result) {
  Variant number;
  if (!Converted(hr, result, VariantKind::Double, number)) {
    return 0;
  }
  return number.asDouble();
}

// The result keeps the kind the object gave it, so a byte array survives for VariantToBytes.
Variant AutomationObject::CallVariant(const Text& name, AutomationArgs args) {
  Variant result;
  if (platform::Failed(Invoke(name, platform::DISPATCH_METHOD, args, result))) {
    return Variant();
  }
  return result;
}

Text AutomationObject::ReadText(const Text& name, AutomationArgs args) {
  Variant result, text;
  if (!Converted(Invoke(name, platform::DISPATCH_PROPERTYGET, args, result), result,
                 VariantKind::String, text)) {
    return Text();
  }
  return StringToText(text);
}

double AutomationObject::ReadNumber(const Text& name, AutomationArgs args) {
  Variant result, number;
  if (!Converted(Invoke(name, platform::DISPATCH_PROPERTYGET, args, result), result,
                 VariantKind::Double, number)) {
    return 0;
  }
  return number.asDouble();
}

Variant AutomationObject::ReadVariant(const Text& name, AutomationArgs args) {
  Variant result;
  if (platform::Failed(Invoke(name, platform::DISPATCH_PROPERTYGET, args, result))) {
    return Variant();
  }
  return result;
}

// Arguments keep their written order: {2, "x"} sends index 2, then the value "x".
bool AutomationObject::Write(const Text& name, AutomationArgs args) {
  if (args.size() == 0) {
    return false;  // a write needs its value
  }
  Variant ignored;
  return platform::Succeeded(Invoke(name, platform::DISPATCH_PROPERTYPUT, args, ignored));
}

Variant BytesToVariant(const Bytes& bytes) {
  platform::ByteArray array;
  array.data.assign(bytes.data(), bytes.data() + bytes.size());
  // Element 1 is the first byte, matching the 1-based index of Bytes::At.
  array.lowerBound = 1;
  array.isSigned = false;
  return Variant(std::move(array));
}

Bytes VariantToBytes(const Variant& value) {
  const VariantKind kind = value.kind();
  if (kind != VariantKind::ByteArray && kind != VariantKind::SByteArray) {
    return Bytes();
  }
  const platform::ByteArray* array = value.asByteArray();
  if (array == nullptr || array->data.empty()) {
    return Bytes();
  }
  // The array's lower bound is ignored: its first element becomes byte 1 of the Bytes whatever
  // index it had.
  return Bytes(array->data.data(), array->data.size());
}

Text VariantToText(const Variant& value) {
  Variant text;
  if (platform::Failed(platform::ChangeType(value, VariantKind::String, text))) {
    return Text();
  }
  return StringToText(text);
}

void VariantClear(Variant& value) {
  value.clear();
}

}  // namespace kelvaro
