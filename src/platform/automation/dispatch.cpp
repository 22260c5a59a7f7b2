/*
 * Turns late-bound calls into calls of stored handlers. A derived class fills the member table
 * through the Add functions; a caller then binds a name to an index and passes that index to
 * Invoke, which picks one handler by flags and argument count and runs it guarded against
 * exceptions. Entries are appended and not removed here, so an id stays good once given out.
 */
#include "platform/automation/dispatch.h"

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

#include "platform/base/ascii.h"

namespace kelvaro::platform {

// Automation names compare without regard to ASCII case.
HResult DispatchObject::GetIdOfName(std::u16string_view name, DispId& id) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (EqualsIgnoringAsciiCase(members_[i].name, name)) {
      id = static_cast<DispId>(i);
      return S_OK;
    }
  }
  id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// The first kind that is both asked for and present decides, and a wrong count there ends the
// search. With flags 3 and no arguments, a member whose method needs one fails even if its read
// takes none. `kind` is written only on success.
HResult ChooseMemberKind(const MemberShape& shape, std::uint32_t flags, std::size_t count,
                         MemberKind& kind) {
  const auto n = static_cast<std::int64_t>(count);
  // With several flags (a caller that does not know whether a name is a method or a property),
  // the method is tried first, then the read, then the write.
  if ((flags & DISPATCH_METHOD) != 0 && shape.method) {
    if (n < shape.minArgs || n > shape.maxArgs) {
      return DISP_E_BADPARAMCOUNT;
    }
    kind = MemberKind::Method;
  } else if ((flags & DISPATCH_PROPERTYGET) != 0 && shape.get) {
    if (n != shape.getIndices) {
      return DISP_E_BADPARAMCOUNT;
    }
    kind = MemberKind::Get;
  } else if ((flags & DISPATCH_PROPERTYPUT) != 0 && shape.put) {
    // The value counts as an argument too: a property with one index needs exactly two.
    if (n != shape.putIndices + 1) {
      return DISP_E_BADPARAMCOUNT;
    }
    kind = MemberKind::Put;
  } else {
    return DISP_E_MEMBERNOTFOUND;
  }
  return S_OK;
}

HResult DispatchObject::Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args,
                               Variant* result, std::int32_t /*lcid*/) {
  // The sign is tested first, since DISPID_UNKNOWN cast to size_t would become a huge index.
  if (id < 0 || static_cast<std::size_t>(id) >= members_.size()) {
    return DISP_E_MEMBERNOTFOUND;
  }
  const Entry& entry = members_[static_cast<std::size_t>(id)];
  const MemberShape shape{static_cast<bool>(entry.method),
                          static_cast<bool>(entry.get),
                          static_cast<bool>(entry.put),
                          entry.minArgs,
                          entry.maxArgs,
                          entry.getIndices,
                          entry.putIndices};
  MemberKind kind = MemberKind::Method;
  if (HResult hr = ChooseMemberKind(shape, flags, args.size(), kind); Failed(hr)) {
    return hr;
  }
  // This refers into the table, so a handler must not add members while it runs: growth may move
  // the entries.
  const Handler& handler = kind == MemberKind::Method ? entry.method
                           : kind == MemberKind::Get  ? entry.get
                                                      : entry.put;
  // A handler that throws must not take the caller down: the call fails like any other.
  Variant local;
  // Handlers take a reference, so a caller that passes null gets a scratch value that is dropped.
  Variant& out = result != nullptr ? *result : local;
  return RunMemberHandler([&] { return handler(args, out); });
}

DispatchObject::Entry& DispatchObject::EntryFor(std::u16string name) {
  for (Entry& entry : members_) {
    if (EqualsIgnoringAsciiCase(entry.name, name)) {
      return entry;
    }
  }
  // The returned reference holds only until the next member is added.
  Entry& entry = members_.emplace_back();
  entry.name = std::move(name);
  return entry;
}

// Adding a method again under the same name replaces its handler and limits but keeps its id.
void DispatchObject::AddMethod(std::u16string name, int minArgs, int maxArgs, Handler handler) {
  Entry& entry = EntryFor(std::move(name));
  entry.method = std::move(handler);
  entry.minArgs = minArgs;
  entry.maxArgs = maxArgs;
}

void DispatchObject::AddPropertyGet(std::u16string name, Handler handler, int indices) {
  Entry& entry = EntryFor(std::move(name));
  entry.get = std::move(handler);
  entry.getIndices = indices;
}

void DispatchObject::AddPropertyPut(std::u16string name, Handler handler, int indices) {
  Entry& entry = EntryFor(std::move(name));
  entry.put = std::move(handler);
  entry.putIndices = indices;
}

}  // namespace kelvaro::platform
