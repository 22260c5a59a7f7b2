// What a script control holds that a script could have changed: its global names, the members of
// the built-in prototypes and a few telling values. Two controls with the same traces look alike
// to any statement a JSON document makes.
#pragma once

#include <string>

#include "support/automation_object.h"

namespace kelvaro::test {

inline std::string ScriptTraces(AutomationObject& engine) {
  return engine
      .CallText("Eval", {Text("(function () { var g = this, out = [];"
                              " for (var k in g) out.push(k);"
                              " var own = Object.getOwnPropertyNames;"
                              " out.push('|', own(Object.prototype), own(Array.prototype),"
                              "  own(String.prototype), own(Function.prototype),"
                              "  own(Number.prototype), own(JSON));"
                              " out.push('|', typeof pwned, typeof ({}).polluted,"
                              "  typeof [].polluted, typeof JSON.parse, typeof JSON.stringify,"
                              "  Object.getPrototypeOf({}) === Object.prototype);"
                              " return out.join(','); })()")})
      .bytes();
}

}  // namespace kelvaro::test
