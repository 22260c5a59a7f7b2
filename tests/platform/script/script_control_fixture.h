// What the script library's tests share: creating a control through the class registry, calling
// its members through the dispatch interface as the automation layer does, and a fixture that
// registers the control's classes and enters an apartment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/locale_id.h"
#include "platform/automation/variant.h"
#include "platform/script/script_control.h"

namespace kelvaro::platform {

struct Outcome {
  HResult hr = E_FAIL;
  Variant value;
};

inline std::shared_ptr<Dispatch> CreateObject(std::u16string_view progId) {
  Clsid clsid;
  if (Failed(CLSIDFromProgID(progId, clsid))) {
    return nullptr;
  }
  std::shared_ptr<Dispatch> object;
  if (Failed(CoCreateInstance(clsid, CLSCTX_ALL, object))) {
    return nullptr;
  }
  if (Failed(OleRun(object))) {
    return nullptr;
  }
  return object;
}

inline Outcome Invoke(Dispatch& object, std::u16string_view name, std::uint32_t flags,
                      std::vector<Variant> args) {
  Outcome out;
  DispId id = DISPID_UNKNOWN;
  out.hr = object.GetIdOfName(name, id);
  if (Failed(out.hr)) {
    return out;
  }
  out.hr = object.Invoke(id, flags, args, &out.value, GetUserDefaultLCID());
  return out;
}

inline Outcome Call(Dispatch& object, std::u16string_view name, std::vector<Variant> args) {
  return Invoke(object, name, DISPATCH_METHOD, std::move(args));
}

inline HResult Put(Dispatch& object, std::u16string_view name, Variant value) {
  return Invoke(object, name, DISPATCH_PROPERTYPUT, {std::move(value)}).hr;
}

inline Outcome Get(Dispatch& object, std::u16string_view name) {
  return Invoke(object, name, DISPATCH_PROPERTYGET, {});
}

// Code long enough to be compiled once per process and loaded as bytecode into later controls.
inline std::u16string LongProgram() {
  std::u16string code =
      u"var answer = 42;\n"
      u"function fact(n) { return n < 2 ? 1 : n * fact(n - 1); }\n"
      u"var counter = (function () { var n = 0; return function () { return ++n; }; })();\n"
      u"if (typeof loads === 'undefined') { var loads = 0; } loads++;\n";
  code += u"// " + std::u16string(2000, u'.') + u"\n";
  return code;
}

inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

class ScriptControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterScriptControlClasses();
    CoInitialize(nullptr);
  }
  void TearDown() override { CoUninitialize(); }

  // A control with its language set.
  std::shared_ptr<Dispatch> NewControl(
      std::u16string_view progId = u"MSScriptControl.ScriptControl",
      std::u16string language = u"JavaScript") {
    auto control = CreateObject(progId);
    if (control == nullptr) {
      ADD_FAILURE() << "the script control could not be created";
      return nullptr;
    }
    EXPECT_EQ(Put(*control, u"Language", Variant(std::move(language))), S_OK);
    return control;
  }

  // Eval that must succeed.
  Variant Eval(Dispatch& control, const std::u16string& code) {
    Outcome out = Call(control, u"Eval", {Variant(code)});
    EXPECT_EQ(out.hr, S_OK) << Narrow(code);
    return out.value;
  }
};

}  // namespace kelvaro::platform
