// The class registry: which classes exist under which program identifier and class id, and the
// creation of their objects (CoCreateInstance) on a thread with an initialised apartment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/automation/dispatch.h"
#include "platform/automation/hresult.h"

namespace kelvaro::platform {

constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr std::uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr std::uint32_t CLSCTX_REMOTE_SERVER = 0x10;
constexpr std::uint32_t CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// A class id in its canonical text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
struct Clsid {
  std::u16string text;
  friend bool operator==(const Clsid&, const Clsid&) = default;
};

using ObjectFactory = std::function<std::shared_ptr<Dispatch>()>;
// A factory that sees the contexts the creator asked for and may refuse them with its own status
// (E_INVALIDARG for contexts it does not serve, as some servers do). A success must set `out`.
using ContextObjectFactory =
    std::function<HResult(std::uint32_t context, std::shared_ptr<Dispatch>& out)>;

// Registers (or replaces) a class under a program identifier (case-insensitive) and class id.
// A class id text is taken in either case; an older class under the same id gives way.
void RegisterClass(std::u16string progId, Clsid clsid, ObjectFactory factory);
void RegisterClass(std::u16string progId, Clsid clsid, ContextObjectFactory factory);
void UnregisterClass(std::u16string_view progId);
// A number that names the registration a program identifier has now, new at every RegisterClass;
// 0 when it has none. Tells whether a class was registered again since.
std::uint64_t ClassRegistrationSerial(std::u16string_view progId);

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits in either case) into the
// canonical form, registered or not (CoCreateInstance tells); CO_E_CLASSSTRING for other text.
[[nodiscard]] HResult CLSIDFromString(std::u16string_view text, Clsid& out);
// CO_E_CLASSSTRING for a program identifier that is not registered.
[[nodiscard]] HResult CLSIDFromProgID(std::u16string_view progId, Clsid& out);
// Fails with CO_E_NOTINITIALIZED on a thread without an initialised apartment,
// REGDB_E_CLASSNOTREG for a class id nobody registered, E_INVALIDARG for a context with none of
// the CLSCTX bits, and otherwise with what the class's factory returns (E_FAIL for no object).
[[nodiscard]] HResult CoCreateInstance(const Clsid& clsid, std::uint32_t context,
                                       std::shared_ptr<Dispatch>& out);
[[nodiscard]] HResult OleRun(const std::shared_ptr<Dispatch>& object);

}  // namespace kelvaro::platform
