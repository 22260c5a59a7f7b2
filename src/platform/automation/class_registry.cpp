#include "platform/automation/class_registry.h"

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/automation/apartment.h"
#include "platform/base/ascii.h"

namespace kelvaro::platform {

namespace {

struct ClassEntry {
  std::u16string progId;
  Clsid clsid;
  // Shared, so that creating an object copies no function under the registry's lock.
  std::shared_ptr<const ContextObjectFactory> factory;
  std::uint64_t serial = 0;
};

// Lookups by a view of the folded identifier: every object created and every check of a
// registration looks a name up, and none of them makes a string for it.
struct FoldedHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view s) const noexcept {
    return std::hash<std::u16string_view>{}(s);
  }
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return a == b; }
};

struct ClassRegistry {
  std::mutex mutex;
  // Program identifiers compare without regard to ASCII case.
  std::unordered_map<std::u16string, ClassEntry, FoldedHash, FoldedEqual> byFoldedProgId;
  // Raised before use, under the mutex, so the first registration gets 1 and 0 stays free to mean
  // "not registered".
  std::uint64_t lastSerial = 0;
};

// A program identifier folded to lower case: in `buffer` when it fits there, else in `held`.
class FoldedProgId {
 public:
  explicit FoldedProgId(std::u16string_view progId) {
    if (progId.size() <= buffer_.size()) {
      for (std::size_t i = 0; i < progId.size(); ++i) {
        buffer_[i] = AsciiLower(progId[i]);
      }
      view_ = std::u16string_view(buffer_.data(), progId.size());
    } else {
      held_ = AsciiLowered(progId);
      view_ = held_;
    }
  }
  FoldedProgId(const FoldedProgId&) = delete;
  FoldedProgId& operator=(const FoldedProgId&) = delete;

  std::u16string_view view() const { return view_; }

 private:
  std::array<char16_t, 64> buffer_;
  std::u16string held_;
  std::u16string_view view_;
};

// Never destroyed: detached worker threads may still create objects while the process exits.
ClassRegistry& Classes() {
  static ClassRegistry& registry = *new ClassRegistry;
  return registry;
}

bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "{8-4-4-4-12}" in hexadecimal digits of either case, to the canonical upper-case form.
bool CanonicalClsid(std::u16string_view text, std::u16string& out) {
  // The pattern is 38 characters long: 32 digits, four hyphens and two braces. Each X stands for
  // one digit; any other character must match exactly.
  static constexpr std::u16string_view kPattern = u"{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != kPattern.size()) {
    return false;
  }
  std::u16string canonical(text);
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] == u'X') {
      if (!IsHex(text[i])) {
        return false;
      }
      if (text[i] >= u'a' && text[i] <= u'f') {
        canonical[i] = AsciiUpper(text[i]);
      }
    } else if (text[i] != kPattern[i]) {
      return false;
    }
  }
  // Written only after the whole text has passed, so a failed call leaves the caller's value
  // untouched.
  out = std::move(canonical);
  return true;
}

}  // namespace

void RegisterClass(std::u16string progId, Clsid clsid, ContextObjectFactory factory) {
  std::u16string canonical;
  if (CanonicalClsid(clsid.text, canonical)) {
    clsid.text = std::move(canonical);
  }
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  // One class id names one class: an older registration under another name gives way.
  std::erase_if(registry.byFoldedProgId,
                [&](const auto& item) { return item.second.clsid == clsid; });
  std::u16string key = AsciiLowered(progId);
  registry.byFoldedProgId.insert_or_assign(
      std::move(key), ClassEntry{std::move(progId), std::move(clsid),
                                 std::make_shared<const ContextObjectFactory>(std::move(factory)),
                                 ++registry.lastSerial});
}

void RegisterClass(std::u16string progId, Clsid clsid, ObjectFactory factory) {
  RegisterClass(std::move(progId), std::move(clsid),
                ContextObjectFactory(
                    [factory = std::move(factory)](std::uint32_t, std::shared_ptr<Dispatch>& out) {
                      // An empty factory still registers the class, so creating it gives E_FAIL
                      // and not REGDB_E_CLASSNOTREG.
                      out = factory ? factory() : nullptr;
                      return out != nullptr ? S_OK : E_FAIL;
                    }));
}

void UnregisterClass(std::u16string_view progId) {
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  const FoldedProgId key(progId);
  if (const auto it = registry.byFoldedProgId.find(key.view());
      it != registry.byFoldedProgId.end()) {
    registry.byFoldedProgId.erase(it);
  }
}

std::uint64_t ClassRegistrationSerial(std::u16string_view progId) {
  const FoldedProgId key(progId);
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.byFoldedProgId.find(key.view());
  return it == registry.byFoldedProgId.end() ? 0 : it->second.serial;
}

HResult CLSIDFromString(std::u16string_view text, Clsid& out) {
  std::u16string canonical;
  if (!CanonicalClsid(text, canonical)) {
    return CO_E_CLASSSTRING;
  }
  out.text = std::move(canonical);
  return S_OK;
}

HResult CLSIDFromProgID(std::u16string_view progId, Clsid& out) {
  const FoldedProgId key(progId);
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.byFoldedProgId.find(key.view());
  if (it == registry.byFoldedProgId.end()) {
    return CO_E_CLASSSTRING;
  }
  out = it->second.clsid;
  return S_OK;
}

HResult CoCreateInstance(const Clsid& clsid, std::uint32_t context,
                         std::shared_ptr<Dispatch>& out) {
  if (ApartmentInitCount() == 0) {
    return CO_E_NOTINITIALIZED;
  }
  if ((context & CLSCTX_ALL) == 0) {
    return E_INVALIDARG;
  }
  std::u16string canonical;
  if (!CanonicalClsid(clsid.text, canonical)) {
    return REGDB_E_CLASSNOTREG;
  }
  std::shared_ptr<const ContextObjectFactory> factory;
  {
    ClassRegistry& registry = Classes();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, entry] : registry.byFoldedProgId) {
      if (entry.clsid.text == canonical) {
        factory = entry.factory;
        break;
      }
    }
  }
  if (factory == nullptr || !*factory) {
    return REGDB_E_CLASSNOTREG;
  }
  // The factory runs outside the lock, so that constructing one object may create another.
  try {
    std::shared_ptr<Dispatch> created;
    const HResult hr = (*factory)(context, created);
    if (Failed(hr)) {
      return hr;
    }
    if (created == nullptr) {
      return E_FAIL;
    }
    out = std::move(created);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HResult OleRun(const std::shared_ptr<Dispatch>& object) {
  if (object == nullptr) {
    return E_INVALIDARG;
  }
  try {
    return object->Run();
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace kelvaro::platform
