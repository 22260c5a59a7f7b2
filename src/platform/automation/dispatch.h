// Dispatch: the late-bound interface every automation object offers (bind a name to a DispId,
// invoke it), and DispatchObject, which builds one from a table of handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"
#include "platform/base/ascii.h"

namespace kelvaro::platform {

using DispId = std::int32_t;
constexpr DispId DISPID_UNKNOWN = -1;

// Invoke flags; they are bits, and one call may carry several.
constexpr std::uint32_t DISPATCH_METHOD = 1;
constexpr std::uint32_t DISPATCH_PROPERTYGET = 2;
constexpr std::uint32_t DISPATCH_PROPERTYPUT = 4;

// A late-bound object. Arguments are passed in their natural order (first argument first); for a
// property write the value is the last argument and any before it are indices.
class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // Binds a name through the object's type information; names compare case-insensitively.
  [[nodiscard]] virtual HResult GetIdOfName(std::u16string_view name, DispId& id) = 0;
  [[nodiscard]] virtual HResult Invoke(DispId id, std::uint32_t flags,
                                       std::span<const Variant> args, Variant* result,
                                       std::int32_t lcid) = 0;
  // Puts the object into its running state (OleRun).
  virtual HResult Run() { return S_OK; }
};

// What a member offers, for choosing the handler of a call: which kinds it has and the argument
// counts each takes.
struct MemberShape {
  bool method = false, get = false, put = false;
  int minArgs = 0, maxArgs = 0, getIndices = 0, putIndices = 0;
};
enum class MemberKind { Method, Get, Put };

// The kind of `shape` that a call with `flags` and `count` arguments runs, or the failure
// (DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT); with several flags the method is taken first,
// then the read, then the write.
[[nodiscard]] HResult ChooseMemberKind(const MemberShape& shape, std::uint32_t flags,
                                       std::size_t count, MemberKind& kind);

// Runs a handler as every dispatch object does: whatever it throws becomes a failed call
// (E_OUTOFMEMORY for std::bad_alloc, DISP_E_EXCEPTION otherwise) and goes no further.
template <typename Run>
[[nodiscard]] HResult RunMemberHandler(Run&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return DISP_E_EXCEPTION;
  }
}

// A dispatch object whose members are a table of handlers: the usual way to write one.
class DispatchObject : public Dispatch {
 public:
  // Handlers get the arguments (indices first, then the value for a write) and fill `result`.
  using Handler = std::function<HResult(std::span<const Variant> args, Variant& result)>;

  // An unknown name gives DISP_E_UNKNOWNNAME and sets `id` to DISPID_UNKNOWN.
  HResult GetIdOfName(std::u16string_view name, DispId& id) override;
  // Unknown ids give DISP_E_MEMBERNOTFOUND, a kind the member lacks DISP_E_MEMBERNOTFOUND, and a
  // wrong number of arguments DISP_E_BADPARAMCOUNT, before any handler runs.
  // With several flags the method is taken first, then the read, then the write. A handler that
  // throws gives DISP_E_EXCEPTION (E_OUTOFMEMORY for std::bad_alloc); the exception goes no
  // further.
  HResult Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args, Variant* result,
                 std::int32_t lcid) override;

 protected:
  // Adding to a name that exists (in any case) adds to that member: a property's read and write
  // share one DispId.
  void AddMethod(std::u16string name, int minArgs, int maxArgs, Handler handler);
  // A readable property; `indices` > 0 makes it an indexed property.
  void AddPropertyGet(std::u16string name, Handler handler, int indices = 0);
  // A writable property: the handler gets `indices` indices, then the value.
  void AddPropertyPut(std::u16string name, Handler handler, int indices = 0);

 private:
  struct Entry {
    std::u16string name;
    Handler method, get, put;
    int minArgs = 0, maxArgs = 0, getIndices = 0, putIndices = 0;
  };
  Entry& EntryFor(std::u16string name);
  std::vector<Entry> members_;  // DispId is the index
};

// A dispatch object whose member table belongs to its class: `T::Members()` gives a table of
// member functions of T that lives as long as the program, built once. For classes of which an
// object is made per use (the HTTP request object, one per request), where a table of handlers
// per object would cost more than the calls. Names, kinds, counts and failures are those of
// DispatchObject.
template <typename T>
class ClassDispatchObject : public Dispatch {
 public:
  using Member = HResult (T::*)(std::span<const Variant> args, Variant& result);
  struct Entry {
    std::u16string_view name;
    Member method = nullptr, get = nullptr, put = nullptr;
    int minArgs = 0, maxArgs = 0, getIndices = 0, putIndices = 0;
  };

  HResult GetIdOfName(std::u16string_view name, DispId& id) override {
    const std::span<const Entry> members = T::Members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (EqualsIgnoringAsciiCase(members[i].name, name)) {
        id = static_cast<DispId>(i);
        return S_OK;
      }
    }
    id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }

  HResult Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args, Variant* result,
                 std::int32_t /*lcid*/) override {
    const std::span<const Entry> members = T::Members();
    if (id < 0 || static_cast<std::size_t>(id) >= members.size()) {
      return DISP_E_MEMBERNOTFOUND;
    }
    const Entry& entry = members[static_cast<std::size_t>(id)];
    const MemberShape shape{entry.method != nullptr, entry.get != nullptr, entry.put != nullptr,
                            entry.minArgs,           entry.maxArgs,        entry.getIndices,
                            entry.putIndices};
    MemberKind kind = MemberKind::Method;
    if (HResult hr = ChooseMemberKind(shape, flags, args.size(), kind); Failed(hr)) {
      return hr;
    }
    const Member member = kind == MemberKind::Method ? entry.method
                          : kind == MemberKind::Get  ? entry.get
                                                     : entry.put;
    Variant local;
    Variant& out = result != nullptr ? *result : local;
    T& self = static_cast<T&>(*this);
    return RunMemberHandler([&] { return (self.*member)(args, out); });
  }
};

}  // namespace kelvaro::platform
