/*
 * Finds a variant's byte array, held or referenced; null means another kind or an unset reference.
 */
#include "platform/automation/variant.h"

#include <variant>

namespace kelvaro::platform {

const ByteArray* Variant::asByteArray() const {
  if (const auto* held = std::get_if<ByteArray>(&value_)) {
    return held;
  }
  if (const auto* ref = std::get_if<ByteArrayRef>(&value_)) {
    return ref->target;
  }
  return nullptr;
}

}  // namespace kelvaro::platform
