// Status codes of the automation layer. The values are fixed: callers compare them as numbers and
// pass them on unchanged.
#pragma once

#include <cstdint>

namespace kelvaro::platform {

using HResult = std::int32_t;

constexpr HResult S_OK = 0;
constexpr HResult S_FALSE = 1;
// The hexadecimal literals from here on exceed the largest 32-bit signed value, so each needs the
// cast. It keeps the bits and makes the number negative: 0x80004001 becomes -2147467263, which is
// what Failed looks for.
constexpr HResult E_NOTIMPL = static_cast<HResult>(0x80004001);
constexpr HResult E_POINTER = static_cast<HResult>(0x80004003);
constexpr HResult E_FAIL = static_cast<HResult>(0x80004005);
constexpr HResult E_UNEXPECTED = static_cast<HResult>(0x8000FFFF);
constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000E);
constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057);
constexpr HResult DISP_E_UNKNOWNNAME = static_cast<HResult>(0x80020006);
constexpr HResult DISP_E_MEMBERNOTFOUND = static_cast<HResult>(0x80020003);
constexpr HResult DISP_E_TYPEMISMATCH = static_cast<HResult>(0x80020005);
constexpr HResult DISP_E_EXCEPTION = static_cast<HResult>(0x80020009);
constexpr HResult DISP_E_OVERFLOW = static_cast<HResult>(0x8002000A);
constexpr HResult DISP_E_BADPARAMCOUNT = static_cast<HResult>(0x8002000E);
constexpr HResult CO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0);
constexpr HResult CO_E_CLASSSTRING = static_cast<HResult>(0x800401F3);
constexpr HResult REGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154);
constexpr HResult RPC_E_CHANGED_MODE = static_cast<HResult>(0x80010106);

// Tests the sign, not equality with S_OK, so S_FALSE (1) counts as success too. Comparing with
// S_OK instead would treat a nested CoInitialize as a failure.
constexpr bool Succeeded(HResult hr) {
  return hr >= 0;
}
constexpr bool Failed(HResult hr) {
  return hr < 0;
}

}  // namespace kelvaro::platform
