// The script control on the real engine, driven through its dispatch interface as the automation
// layer drives it.
#include "platform/script/script_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/locale_id.h"
#include "platform/automation/variant.h"

namespace kelvaro::platform {
namespace {

struct Outcome {
  HResult hr = E_FAIL;
  Variant value;
};

std::shared_ptr<Dispatch> CreateObject(std::u16string_view progId) {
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

Outcome Invoke(Dispatch& object, std::u16string_view name, std::uint32_t flags,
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

Outcome Call(Dispatch& object, std::u16string_view name, std::vector<Variant> args) {
  return Invoke(object, name, DISPATCH_METHOD, std::move(args));
}

HResult Put(Dispatch& object, std::u16string_view name, Variant value) {
  return Invoke(object, name, DISPATCH_PROPERTYPUT, {std::move(value)}).hr;
}

Outcome Get(Dispatch& object, std::u16string_view name) {
  return Invoke(object, name, DISPATCH_PROPERTYGET, {});
}

std::string Narrow(const std::u16string& s) {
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

TEST_F(ScriptControlTest, BothProgramIdentifiersCreateAControl) {
  for (std::u16string_view progId :
       {u"MSScriptControl.ScriptControl", u"ScriptControl", u"mSsCrIpTcOnTrOl.sCrIpTcOnTrOl"}) {
    SCOPED_TRACE(Narrow(std::u16string(progId)));
    auto control = NewControl(progId, u"JScript");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Eval(*control, u"6 * 7"), Variant(std::int32_t{42}));
  }
}

TEST_F(ScriptControlTest, RegisteringAgainKeepsBothNamesWorking) {
  RegisterScriptControlClasses();
  RegisterScriptControlClasses();
  EXPECT_NE(CreateObject(u"MSScriptControl.ScriptControl"), nullptr);
  EXPECT_NE(CreateObject(u"ScriptControl"), nullptr);
}

TEST_F(ScriptControlTest, NeedsAnInitialisedApartment) {
  std::thread([] { EXPECT_EQ(CreateObject(u"ScriptControl"), nullptr); }).join();
}

// The benchmarks read these counts to tell whether a check builds engine heaps on its path.
TEST_F(ScriptControlTest, HeapCountsFollowEachControlFromCreationToRelease) {
  const ScriptHeapCounts before = CountScriptHeaps();
  std::vector<std::shared_ptr<Dispatch>> controls;
  for (int i = 0; i < 3; ++i) {
    controls.push_back(CreateObject(u"ScriptControl"));
    ASSERT_NE(controls.back(), nullptr);
  }
  const ScriptHeapCounts alive = CountScriptHeaps();
  EXPECT_EQ(alive.created - before.created, 3u);
  EXPECT_EQ(alive.destroyed - before.destroyed, 0u);
  // A control that cannot be made (no apartment on this thread) builds no heap.
  std::thread([] { EXPECT_EQ(CreateObject(u"ScriptControl"), nullptr); }).join();
  EXPECT_EQ(CountScriptHeaps().created, alive.created);
  controls.clear();
  const ScriptHeapCounts after = CountScriptHeaps();
  EXPECT_EQ(after.created, alive.created);
  EXPECT_EQ(after.destroyed - before.destroyed, 3u);
}

TEST_F(ScriptControlTest, CodeFailsUntilALanguageIsSet) {
  auto control = CreateObject(u"ScriptControl");
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(Failed(Call(*control, u"Eval", {Variant(u"1")}).hr));
  EXPECT_TRUE(Failed(Call(*control, u"AddCode", {Variant(u"var a = 1")}).hr));
  EXPECT_TRUE(Failed(Call(*control, u"ExecuteStatement", {Variant(u"var a = 1")}).hr));
  EXPECT_TRUE(Failed(Call(*control, u"Run", {Variant(u"String")}).hr));
  EXPECT_TRUE(Failed(Put(*control, u"Language", Variant(u"VBScript"))));
  EXPECT_TRUE(Failed(Call(*control, u"Eval", {Variant(u"1")}).hr));
  EXPECT_EQ(Get(*control, u"Language").value, Variant(u""));

  EXPECT_EQ(Put(*control, u"Language", Variant(u"javascript")), S_OK);
  EXPECT_EQ(Get(*control, u"Language").value, Variant(u"javascript"));
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"1")}).value, Variant(std::int32_t{1}));
}

TEST_F(ScriptControlTest, CodeRunsAsGlobalProgramCode) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(
      Call(*control, u"AddCode", {Variant(u"var a = 40; function add(x, y) { return x + y; }")}).hr,
      S_OK);
  EXPECT_EQ(Call(*control, u"ExecuteStatement", {Variant(u"var b = add(a, 1)")}).hr, S_OK);
  // The completion value is the result, and assignments made by Eval persist.
  EXPECT_EQ(Eval(*control, u"b += 1; b"), Variant(std::int32_t{42}));
  EXPECT_EQ(Eval(*control, u"b"), Variant(std::int32_t{42}));
  EXPECT_EQ(Eval(*control, u"var c = 5"), Variant());
  EXPECT_EQ(Eval(*control, u"c"), Variant(std::int32_t{5}));
  // Strict program code keeps its var declarations as globals too.
  EXPECT_EQ(Eval(*control, u"'use strict'; var d = 3; d"), Variant(std::int32_t{3}));
  EXPECT_EQ(Eval(*control, u"typeof d"), Variant(u"number"));
  // AddCode and ExecuteStatement give no value.
  EXPECT_EQ(Call(*control, u"AddCode", {Variant(u"1 + 1")}).value, Variant());
}

TEST_F(ScriptControlTest, RunCallsAGlobalFunctionWithArguments) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  Call(*control, u"AddCode",
       {Variant(u"function describe() { var parts = []; for (var i = 0; i < arguments.length; i++)"
                u" parts.push(typeof arguments[i] + ':' + arguments[i]); return parts.join('|'); }"
                u"function self() { return this === (function () { return this; })(); }")});
  Outcome out = Call(*control, u"Run",
                     {Variant(u"describe"), Variant(), Variant::MakeNull(),
                      Variant(std::int32_t{7}), Variant(2.5), Variant(true), Variant(u"text")});
  EXPECT_EQ(out.hr, S_OK);
  EXPECT_EQ(out.value, Variant(u"undefined:undefined|object:null|number:7|number:2.5|"
                               u"boolean:true|string:text"));
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"self")}).value, Variant(true));
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"describe")}).value, Variant(u""));

  EXPECT_EQ(Call(*control, u"Run", {Variant(u"missing")}).hr, DISP_E_UNKNOWNNAME);
  Eval(*control, u"var notAFunction = 5");
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"notAFunction")}).hr, DISP_E_UNKNOWNNAME);
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"describe"), Variant(ByteArray{{1, 2}, 0, false})}).hr,
            DISP_E_TYPEMISMATCH);
}

TEST_F(ScriptControlTest, ResultsBecomeVariantsByKind) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  struct Row {
    std::u16string code;
    Variant expected;
  };
  const std::vector<Row> rows = {
      {.code = u"1 + 1", .expected = Variant(std::int32_t{2})},
      {.code = u"-2147483648", .expected = Variant(std::int32_t{-2147483647 - 1})},
      {.code = u"2147483647", .expected = Variant(std::int32_t{2147483647})},
      {.code = u"2147483648", .expected = Variant(2147483648.0)},
      {.code = u"0.5", .expected = Variant(0.5)},
      {.code = u"-0", .expected = Variant(-0.0)},
      {.code = u"1 / 0", .expected = Variant(std::numeric_limits<double>::infinity())},
      {.code = u"true", .expected = Variant(true)},
      {.code = u"1 > 2", .expected = Variant(false)},
      {.code = u"undefined", .expected = Variant()},
      {.code = u"null", .expected = Variant::MakeNull()},
      {.code = u"'abc'", .expected = Variant(u"abc")},
      {.code = u"''", .expected = Variant(u"")},
      {.code = u"'\u4e2d\u6587'", .expected = Variant(u"\u4e2d\u6587")},
      {.code = u"'a\\u0000b'", .expected = Variant(std::u16string(u"a\0b", 3))},
      // Surrogate pairs come back as the pair, a lone surrogate as itself.
      {.code = u"String.fromCharCode(0xD83D, 0xDE00)", .expected = Variant(u"\U0001F600")},
      {.code = u"'\\uD83D'", .expected = Variant(std::u16string(1, u'\xD83D'))},
      {.code = u"String.fromCharCode(0x12400)", .expected = Variant(u"\u2400")},
      // Other values give their string form.
      {.code = u"[1, 'b', [2, 3]]", .expected = Variant(u"1,b,2,3")},
      {.code = u"({})", .expected = Variant(u"[object Object]")},
      {.code = u"({ toString: function () { return 'mine'; } })", .expected = Variant(u"mine")},
      {.code = u"(function f() {}) instanceof Function", .expected = Variant(true)},
      {.code = u"Symbol('tag')", .expected = Variant(u"Symbol(tag)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.code));
    EXPECT_EQ(Eval(*control, row.code), row.expected);
  }
  // NaN compares unequal to itself: check it by kind.
  Variant nan = Eval(*control, u"0 / 0");
  ASSERT_EQ(nan.kind(), VariantKind::Double);
  EXPECT_TRUE(std::isnan(nan.asDouble()));
}

TEST_F(ScriptControlTest, TextArrivesAsTheCallersUtf16) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  Call(*control, u"AddCode",
       {Variant(u"function units(s) { var c = []; for (var i = 0; i < s.length; i++) "
                u"c.push(s.charCodeAt(i).toString(16)); return c.join(' '); }"
                u"function echo(s) { return s; }")});
  struct Row {
    std::u16string text;
    std::u16string units;
  };
  const std::vector<Row> rows = {
      {.text = u"A\u00e9\u4e2d", .units = u"41 e9 4e2d"},
      {.text = u"\U0001F600", .units = u"d83d de00"},
      {.text = std::u16string(1, u'\xDC00'), .units = u"dc00"},
      {.text = std::u16string(u"a\0b", 3), .units = u"61 0 62"},
      {.text = u"\u2400\\", .units = u"2400 5c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.units));
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"units"), Variant(row.text)}).value,
              Variant(row.units));
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"echo"), Variant(row.text)}).value,
              Variant(row.text));
  }
}

TEST_F(ScriptControlTest, ScriptErrorsFailTheCallAndTheControlGoesOn) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  Eval(*control, u"var kept = 1");
  for (std::u16string code :
       {u"throw new Error('boom')", u"(", u"missingName + 1", u"null.member", u"kept = 2; throw 0",
        u"function f(n) { return f(n + 1) + 1; } f(0)"}) {
    SCOPED_TRACE(Narrow(code));
    EXPECT_EQ(Call(*control, u"Eval", {Variant(code)}).hr, DISP_E_EXCEPTION);
    EXPECT_EQ(Call(*control, u"ExecuteStatement", {Variant(code)}).hr, DISP_E_EXCEPTION);
  }
  // A value whose string form cannot be made fails Eval, which returns it.
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"({ toString: function () { throw 1; } })")}).hr,
            DISP_E_EXCEPTION);
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"Object.create(null)")}).hr, DISP_E_EXCEPTION);
  // What ran before the error stays done.
  EXPECT_EQ(Eval(*control, u"kept"), Variant(std::int32_t{2}));
  Call(*control, u"AddCode", {Variant(u"function thrower() { throw new TypeError('no'); }")});
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"thrower")}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Eval(*control, u"'still here'"), Variant(u"still here"));
}

// Dates render in six fields, local time, with the zone of the instant.
class ScriptControlDateTest : public ScriptControlTest {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    ScriptControlTest::SetUp();
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) {
      savedZone_ = zone;
    }
  }
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ScriptControlTest::TearDown();
  }

 private:
  std::optional<std::string> savedZone_;
};

TEST_F(ScriptControlDateTest, DatesRenderInTheSixFieldForm) {
  struct Row {
    const char* zone;
    std::u16string code;
    std::u16string expected;
  };
  const std::vector<Row> rows = {
      {.zone = "Asia/Shanghai",
       .code = u"new Date(2015, 8, 15, 12, 34, 56)",
       .expected = u"Tue Sep 15 12:34:56 UTC+0800 2015"},
      {.zone = "Asia/Shanghai",
       .code = u"new Date(Date.UTC(2015, 8, 5, 1, 2, 3))",
       .expected = u"Sat Sep 5 09:02:03 UTC+0800 2015"},
      {.zone = "Asia/Shanghai",
       .code = u"new Date(0)",
       .expected = u"Thu Jan 1 08:00:00 UTC+0800 1970"},
      {.zone = "Asia/Shanghai",
       .code = u"new Date(-1)",
       .expected = u"Thu Jan 1 07:59:59 UTC+0800 1970"},
      {.zone = "UTC",
       .code = u"new Date(Date.UTC(2000, 1, 29, 23, 59, 59, 999))",
       .expected = u"Tue Feb 29 23:59:59 UTC+0000 2000"},
      {.zone = "America/New_York",
       .code = u"new Date(Date.UTC(2015, 6, 1, 16, 0, 0))",
       .expected = u"Wed Jul 1 12:00:00 UTC-0400 2015"},
      {.zone = "America/New_York",
       .code = u"new Date(Date.UTC(2015, 0, 1, 17, 0, 0))",
       .expected = u"Thu Jan 1 12:00:00 UTC-0500 2015"},
      {.zone = "Asia/Kolkata",
       .code = u"new Date(Date.UTC(2015, 0, 1, 0, 0, 0))",
       .expected = u"Thu Jan 1 05:30:00 UTC+0530 2015"},
      {.zone = "Asia/Shanghai", .code = u"new Date(NaN)", .expected = u"NaN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + Narrow(row.code));
    SetZone(row.zone);
    auto control = NewControl(u"ScriptControl", u"JScript");
    ASSERT_NE(control, nullptr);
    Call(*control, u"ExecuteStatement",
         {Variant(u"function timea() { return " + row.code + u"; }")});
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"timea")}).value, Variant(row.expected));
    EXPECT_EQ(Eval(*control, row.code + u".toString()"), Variant(row.expected));
    EXPECT_EQ(Eval(*control, u"'' + " + row.code), Variant(row.expected));
  }
}

TEST_F(ScriptControlDateTest, TheDateTextReadsTheDateWhateverScriptsChange) {
  SetZone("Asia/Shanghai");
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  Eval(*control, u"Date.prototype.getTime = function () { return 0; }");
  EXPECT_EQ(Eval(*control, u"String(new Date(2015, 8, 15, 12, 34, 56))"),
            Variant(u"Tue Sep 15 12:34:56 UTC+0800 2015"));
  // Not a Date: the built-in rejects it.
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"Date.prototype.toString.call({})")}).hr,
            DISP_E_EXCEPTION);
  EXPECT_EQ(Eval(*control, u"Object.keys(Date.prototype).length"), Variant(std::int32_t{0}));
}

TEST_F(ScriptControlTest, AHeapThatReachesItsCapFailsTheCallOnly) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"var s = 'x'; while (true) s += s;")}).hr,
            DISP_E_EXCEPTION);
  EXPECT_EQ(
      Call(*control, u"Eval", {Variant(u"var a = []; while (true) a.push({ n: a.length });")}).hr,
      DISP_E_EXCEPTION);
  Eval(*control, u"s = null; a = null");
  EXPECT_EQ(Eval(*control, u"'recovered'"), Variant(u"recovered"));

  // A string argument larger than the heap fails before it is copied; one that fits goes in.
  Call(*control, u"AddCode", {Variant(u"function size(s) { return s.length; }")});
  EXPECT_TRUE(Failed(
      Call(*control, u"Run", {Variant(u"size"), Variant(std::u16string(100u << 20, u'a'))}).hr));
  // Two that each fit but not together: the second fails inside the heap.
  Call(*control, u"AddCode", {Variant(u"function both(a, b) { return a.length + b.length; }")});
  EXPECT_TRUE(Failed(Call(*control, u"Run",
                          {Variant(u"both"), Variant(std::u16string(40u << 20, u'a')),
                           Variant(std::u16string(40u << 20, u'b'))})
                         .hr));
  EXPECT_EQ(
      Call(*control, u"Run", {Variant(u"size"), Variant(std::u16string(16u << 20, u'a'))}).value,
      Variant(std::int32_t{16 << 20}));
  EXPECT_TRUE(Failed(
      Call(*control, u"Eval", {Variant(u"'" + std::u16string(100u << 20, u'a') + u"'")}).hr));
}

TEST_F(ScriptControlTest, DeepNestingFailsCleanly) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  const std::size_t depth = 100000;
  const std::u16string nested = std::u16string(depth, u'[') + std::u16string(depth, u']');
  Call(*control, u"AddCode", {Variant(u"function read(t) { return JSON.parse(t); }")});
  EXPECT_EQ(Call(*control, u"Run", {Variant(u"read"), Variant(nested)}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Call(*control, u"Eval", {Variant(nested)}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Call(*control, u"Eval",
                 {Variant(std::u16string(depth, u'(') + u"1" + std::u16string(depth, u')'))})
                .hr,
            DISP_E_EXCEPTION);
  EXPECT_EQ(Eval(*control, u"JSON.stringify(read('[[1]]'))"), Variant(u"[[1]]"));
}

TEST_F(ScriptControlTest, ARunawayScriptStopsAtTheTimeout) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(Get(*control, u"Timeout").value, Variant(std::int32_t{10000}));
  ASSERT_EQ(Put(*control, u"Timeout", Variant(std::int32_t{200})), S_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"while (true) {}")}).hr, DISP_E_EXCEPTION);
  // A script cannot catch the time-out and carry on.
  EXPECT_EQ(
      Call(*control, u"Eval", {Variant(u"for (;;) { try { while (true) {} } catch (e) {} }")}).hr,
      DISP_E_EXCEPTION);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The limit is per call: the next one has its own.
  EXPECT_EQ(Eval(*control, u"var n = 0; for (var i = 0; i < 1000; i++) n += i; n"),
            Variant(std::int32_t{499500}));
}

// Code long enough to be compiled once per process and loaded as bytecode into later controls.
std::u16string LongProgram() {
  std::u16string code =
      u"var answer = 42;\n"
      u"function fact(n) { return n < 2 ? 1 : n * fact(n - 1); }\n"
      u"var counter = (function () { var n = 0; return function () { return ++n; }; })();\n"
      u"if (typeof loads === 'undefined') { var loads = 0; } loads++;\n";
  code += u"// " + std::u16string(2000, u'.') + u"\n";
  return code;
}

TEST_F(ScriptControlTest, LongCodeBehavesTheSameInEveryControl) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto control = NewControl();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Call(*control, u"AddCode", {Variant(LongProgram())}).hr, S_OK);
    EXPECT_EQ(Eval(*control, u"answer"), Variant(std::int32_t{42}));
    EXPECT_EQ(Call(*control, u"Run", {Variant(u"fact"), Variant(std::int32_t{5})}).value,
              Variant(std::int32_t{120}));
    EXPECT_EQ(Eval(*control, u"counter() + counter()"), Variant(std::int32_t{3}));
    EXPECT_EQ(Eval(*control, u"loads"), Variant(std::int32_t{1}));
    // Added twice to one control, it runs twice.
    EXPECT_EQ(Call(*control, u"AddCode", {Variant(LongProgram())}).hr, S_OK);
    EXPECT_EQ(Eval(*control, u"loads"), Variant(std::int32_t{2}));
  }
  // Long code that fails fails every time.
  const std::u16string failing = LongProgram() + u"throw new Error('late');";
  for (int round = 0; round < 2; ++round) {
    auto control = NewControl();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Call(*control, u"AddCode", {Variant(failing)}).hr, DISP_E_EXCEPTION);
    EXPECT_EQ(Eval(*control, u"answer"), Variant(std::int32_t{42}));
  }
}

// A control may be created on one thread, used on a second and released on a third.
TEST_F(ScriptControlTest, MovesBetweenThreads) {
  std::shared_ptr<Dispatch> control;
  std::thread([&] {
    CoInitialize(nullptr);
    control = NewControl();
    Eval(*control, u"var trail = ['made']");
    CoUninitialize();
  }).join();
  ASSERT_NE(control, nullptr);
  std::thread([&] {
    CoInitialize(nullptr);
    EXPECT_EQ(Eval(*control, u"trail.push('used'); trail.join()"), Variant(u"made,used"));
    CoUninitialize();
  }).join();
  std::thread([&] {
    CoInitialize(nullptr);
    EXPECT_EQ(Eval(*control, u"trail.length"), Variant(std::int32_t{2}));
    control.reset();
    CoUninitialize();
  }).join();
}

TEST_F(ScriptControlTest, ControlsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      CoInitialize(nullptr);
      for (int round = 0; round < kRounds; ++round) {
        auto control = NewControl();
        if (control == nullptr) {
          break;
        }
        Call(*control, u"AddCode", {Variant(LongProgram())});
        const std::u16string code = u"fact(" + std::u16string(1, u'0' + t % 8) + u") + answer";
        Outcome out = Call(*control, u"Eval", {Variant(code)});
        EXPECT_EQ(out.hr, S_OK);
        double fact = 1;
        for (int k = 2; k <= t % 8; ++k) {
          fact *= k;
        }
        EXPECT_EQ(out.value, Variant(static_cast<std::int32_t>(fact + 42)));
        EXPECT_EQ(Eval(*control, u"String(new Date(0)).split(' ').length"),
                  Variant(std::int32_t{6}));
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

// Two threads calling one control at once (a caller's mistake) are serialised, not a crash.
TEST_F(ScriptControlTest, CallsFromTwoThreadsAtOnceAreSerialised) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  Eval(*control, u"var total = 0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Call(*control, u"ExecuteStatement", {Variant(u"total += 1")});
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(Eval(*control, u"total"), Variant(std::int32_t{400}));
}

// A short statement that comes again runs again as it did the first time: its declarations,
// its completion value, its errors, whatever number of other statements came between.
TEST_F(ScriptControlTest, ShortStatementsRunAgainAsTheFirstTime) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Eval(*control, u"var n = typeof n == 'number' ? n + 1 : 0; n"),
              Variant(std::int32_t{round}));
    EXPECT_EQ(Eval(*control, u"function f() { return n * 2 } f()"),
              Variant(std::int32_t{round * 2}));
    EXPECT_EQ(Call(*control, u"Eval", {Variant(u"n +")}).hr, DISP_E_EXCEPTION);
    EXPECT_EQ(Call(*control, u"Eval", {Variant(u"if (n == 1) throw 1; n")}).hr,
              round == 1 ? DISP_E_EXCEPTION : S_OK);
    for (int i = 0; i < 100; ++i) {  // more different statements than a heap keeps
      EXPECT_EQ(
          Eval(*control, u"n + " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) +
                             u" + " + std::u16string(1, static_cast<char16_t>(u'0' + i / 10))),
          Variant(std::int32_t{round + i % 10 + i / 10}));
    }
  }
  // What the heap keeps is beyond any script's reach.
  EXPECT_EQ(
      Narrow(Eval(*control, u"var names = []; for (var k in this) names.push(k); names.join()")
                 .asString()),
      "performance,n,f,names,k");
}

// The set of clean controls takes a control back only when it was marked clean and nothing
// since could have left a trace: these spoil it from inside the control, whoever calls.
class CleanScriptControlSetTest : public ScriptControlTest {
 protected:
  void SetUp() override {
    ScriptControlTest::SetUp();
    DropCleanScriptControls();
  }
  void TearDown() override {
    DropCleanScriptControls();
    ScriptControlTest::TearDown();
  }

  // Gives the control back and tells whether the set took it.
  static bool TakenBack(std::shared_ptr<Dispatch> control) {
    const std::size_t before = MeasureCleanScriptControls().controls;
    GiveBackScriptControl(std::move(control));
    return MeasureCleanScriptControls().controls == before + 1;
  }
};

TEST_F(CleanScriptControlSetTest, TakesBackOnlyWhatStayedClean) {
  struct Row {
    const char* name;
    std::function<void(Dispatch&)> use;
    bool taken;
    bool ownerSpoils = false;
  };
  const Row rows[] = {
      {.name = "EvalOnly", .use = [&](Dispatch& c) { Eval(c, u"1 + 1"); }, .taken = true},
      {.name = "ScriptError",
       .use = [&](Dispatch& c) { Call(c, u"Eval", {Variant(u"JSON.parse('{')")}); },
       .taken = true},
      {.name = "AddCode",
       .use = [&](Dispatch& c) { Call(c, u"AddCode", {Variant(u"var x = 1")}); },
       .taken = false},
      {.name = "ExecuteStatement",
       .use = [&](Dispatch& c) { Call(c, u"ExecuteStatement", {Variant(u"var x = 1")}); },
       .taken = false},
      {.name = "LanguageWritten",
       .use = [&](Dispatch& c) { Put(c, u"Language", Variant(u"JScript")); },
       .taken = false},
      {.name = "TimeoutWritten",
       .use = [&](Dispatch& c) { Put(c, u"Timeout", Variant(std::int32_t{5000})); },
       .taken = false},
      {.name = "TimedOut",
       .use = [&](Dispatch& c) { Call(c, u"Eval", {Variant(u"while (true) {}")}); },
       .taken = false},
      {.name = "CapReached",
       .use =
           [&](Dispatch& c) {
             Call(c, u"Eval", {Variant(u"var s = 'x'; while (true) s += s;")});
             Eval(c, u"s = null");
           },
       .taken = false},
      {.name = "SpoiledByItsOwner",
       .use = [&](Dispatch& c) { Eval(c, u"1 + 1"); },
       .taken = false,
       .ownerSpoils = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto control = NewControl();
    ASSERT_NE(control, nullptr);
    // Set up as its owner wants it, before it is marked clean.
    ASSERT_EQ(Put(*control, u"Timeout", Variant(std::int32_t{100})), S_OK);
    MarkScriptControlClean(control);
    if (row.ownerSpoils) {
      SpoilScriptControl(control);
    }
    row.use(*control);
    const std::uint64_t destroyed = CountScriptHeaps().destroyed;
    EXPECT_EQ(TakenBack(std::move(control)), row.taken);
    EXPECT_EQ(CountScriptHeaps().destroyed, destroyed + (row.taken ? 0 : 1));
  }
}

TEST_F(CleanScriptControlSetTest, NeverTakesAControlThatIsHeldElsewhereOrUnmarked) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  MarkScriptControlClean(control);
  std::shared_ptr<Dispatch> other = control;
  EXPECT_FALSE(TakenBack(std::move(control)));
  EXPECT_EQ(Eval(*other, u"'still here'"), Variant(u"still here"));
  EXPECT_FALSE(TakenBack(NewControl()));  // never marked clean
  // Spoiled for good: marking it clean again does not bring it back.
  auto spoiled = NewControl();
  MarkScriptControlClean(spoiled);
  Call(*spoiled, u"AddCode", {Variant(u"var x = 1")});
  MarkScriptControlClean(spoiled);
  EXPECT_FALSE(TakenBack(std::move(spoiled)));
}

TEST_F(CleanScriptControlSetTest, HandsOutWhatItTookLastFirst) {
  auto first = NewControl();
  auto second = NewControl();
  MarkScriptControlClean(first);
  MarkScriptControlClean(second);
  Dispatch* const secondAt = second.get();
  ASSERT_TRUE(TakenBack(std::move(first)));
  ASSERT_TRUE(TakenBack(std::move(second)));
  EXPECT_EQ(TakeCleanScriptControl().get(), secondAt);
  EXPECT_NE(TakeCleanScriptControl(), nullptr);
  EXPECT_EQ(TakeCleanScriptControl(), nullptr);
}

}  // namespace
}  // namespace kelvaro::platform
