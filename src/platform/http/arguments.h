// What the request object's members check and convert of their callers' arguments: header
// tokens, text that must hold no line break, and Variants changed to the type a member takes.
// Header-only: each member call goes through them, and they stay inline. Internal to the HTTP
// library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/automation/variant.h"
#include "platform/automation/variant_conversion.h"

namespace kelvaro::platform::http {

// ---- Text helpers -------------------------------------------------------------------------------

inline bool IsTokenChar(char16_t c) {
  if (c >= u'0' && c <= u'9') {
    return true;
  }
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
    return true;
  }
  return std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

inline bool HoldsLineBreakOrZero(std::u16string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char16_t c) { return c == 0 || c == '\r' || c == '\n'; });
}

// ---- Argument conversions ---------------------------------------------------------------------

[[nodiscard]] inline std::optional<std::int32_t> ArgInt(const Variant& v) {
  Variant out;
  if (Failed(ChangeType(v, VariantKind::Int32, out))) {
    return std::nullopt;
  }
  return out.asInt32();
}

[[nodiscard]] inline std::optional<bool> ArgBool(const Variant& v) {
  Variant out;
  if (Failed(ChangeType(v, VariantKind::Bool, out))) {
    return std::nullopt;
  }
  return out.asBool();
}

[[nodiscard]] inline std::optional<std::u16string> ArgString(const Variant& v) {
  if (v.kind() == VariantKind::String) {
    return v.asString();  // a string changes to itself: one copy, not two
  }
  Variant out;
  if (Failed(ChangeType(v, VariantKind::String, out))) {
    return std::nullopt;
  }
  return out.asString();
}

// The text of an argument where it lies when it is a string already; another kind is changed to
// one and kept in `held`, which the view then shows.
[[nodiscard]] inline std::optional<std::u16string_view> ArgStringView(const Variant& v,
                                                                      std::u16string& held) {
  if (v.kind() == VariantKind::String) {
    return std::u16string_view(v.asString());
  }
  std::optional<std::u16string> text = ArgString(v);
  if (!text) {
    return std::nullopt;
  }
  held = std::move(*text);
  return std::u16string_view(held);
}

}  // namespace kelvaro::platform::http
