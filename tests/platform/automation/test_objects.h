// Test objects shared by the automation library's tests: a fresh thread to run a body on, and a
// small dispatch object with one member of each kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <thread>

#include "platform/automation/dispatch.h"
#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"

namespace kelvaro::platform::test {

// Runs `body` on a new thread, which starts with no apartment and no message queue.
template <class F>
void OnFreshThread(F body) {
  std::thread thread(body);
  thread.join();
}

// A small object with one member of each kind; `ran` counts the handlers that ran.
class Counter : public DispatchObject {
 public:
  Counter() {
    AddMethod(u"Add", 1, 2, [this](std::span<const Variant> args, Variant& result) {
      ++ran;
      for (const Variant& a : args) {
        total += a.asInt32();
      }
      result = Variant(total);
      return S_OK;
    });
    AddPropertyGet(u"Total", [this](std::span<const Variant>, Variant& result) {
      ++ran;
      result = Variant(total);
      return S_OK;
    });
    AddPropertyPut(u"total", [this](std::span<const Variant> args, Variant&) {
      ++ran;
      total = args[0].asInt32();
      return S_OK;
    });
    AddPropertyGet(
        u"Item",
        [this](std::span<const Variant> args, Variant& result) {
          ++ran;
          result = Variant(items[static_cast<std::size_t>(args[0].asInt32())]);
          return S_OK;
        },
        1);
    AddPropertyPut(
        u"Item",
        [this](std::span<const Variant> args, Variant&) {
          ++ran;
          items[static_cast<std::size_t>(args[0].asInt32())] = args[1].asInt32();
          return S_OK;
        },
        1);
    AddMethod(u"Fail", 0, 0, [this](std::span<const Variant>, Variant&) {
      ++ran;
      return E_FAIL;
    });
    AddMethod(u"Throw", 0, 0, [this](std::span<const Variant>, Variant&) -> HResult {
      ++ran;
      throw std::runtime_error("handler failed");
    });
  }
  HResult Run() override {
    ++runs;
    return runResult;
  }

  int ran = 0;
  int runs = 0;
  HResult runResult = S_OK;
  std::int32_t total = 0;
  std::int32_t items[4] = {};
};

}  // namespace kelvaro::platform::test
