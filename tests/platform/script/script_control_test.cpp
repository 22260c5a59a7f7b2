// The script control on the real engine, driven through its dispatch interface as the automation
// layer drives it: its program identifiers, its Language and Timeout, global program code, and
// its use from several threads.
#include "platform/script/script_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/locale_id.h"
#include "platform/automation/variant.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

TEST_F(ScriptControlTest, BothProgramIdentifiersCreateAControl) {
  // The last spelling checks that program identifiers are matched without regard to case.
  for (std::u16string_view progId :
       {u"MSScriptControl.ScriptControl", u"ScriptControl", u"mSsCrIpTcOnTrOl.sCrIpTcOnTrOl"}) {
    SCOPED_TRACE(Narrow(std::u16string(progId)));
    auto control = NewControl(progId, u"JScript");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Eval(*control, u"6 * 7"), Variant(std::int32_t{42}));
  }
}

TEST_F(ScriptControlTest, RegisteringAgainKeepsBothNamesWorking) {
  // SetUp has registered the classes already, so these are the second and third times.
  RegisterScriptControlClasses();
  RegisterScriptControlClasses();
  EXPECT_NE(CreateObject(u"MSScriptControl.ScriptControl"), nullptr);
  EXPECT_NE(CreateObject(u"ScriptControl"), nullptr);
}

TEST_F(ScriptControlTest, NeedsAnInitialisedApartment) {
  // An apartment belongs to a thread: the CoInitialize in SetUp does not cover this new thread, so
  // creation fails there.
  std::thread([] { EXPECT_EQ(CreateObject(u"ScriptControl"), nullptr); }).join();
}

TEST_F(ScriptControlTest, CodeFailsUntilALanguageIsSet) {
  // Made with CreateObject, because NewControl would set the language at once.
  auto control = CreateObject(u"ScriptControl");
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(Failed(Call(*control, u"Eval", {Variant(u"1")}).hr));
  EXPECT_TRUE(Failed(Call(*control, u"AddCode", {Variant(u"var a = 1")}).hr));
  EXPECT_TRUE(Failed(Call(*control, u"ExecuteStatement", {Variant(u"var a = 1")}).hr));
  // String is a built-in global function, so the failure comes from the missing language and not
  // from an unknown name.
  EXPECT_TRUE(Failed(Call(*control, u"Run", {Variant(u"String")}).hr));
  // A refused language leaves the property empty and the control still unable to run code, but
  // does not stop a later valid one from being accepted.
  EXPECT_TRUE(Failed(Put(*control, u"Language", Variant(u"VBScript"))));
  EXPECT_TRUE(Failed(Call(*control, u"Eval", {Variant(u"1")}).hr));
  EXPECT_EQ(Get(*control, u"Language").value, Variant(u""));

  EXPECT_EQ(Put(*control, u"Language", Variant(u"javascript")), S_OK);
  // The name reads back as it was written, in lower case.
  EXPECT_EQ(Get(*control, u"Language").value, Variant(u"javascript"));
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"1")}).value, Variant(std::int32_t{1}));
}

TEST_F(ScriptControlTest, CodeRunsAsGlobalProgramCode) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(
      Call(*control, u"AddCode", {Variant(u"var a = 40; function add(x, y) { return x + y; }")}).hr,
      S_OK);
  // The steps build on each other: add(40, 1) makes b 41, and the Eval that follows raises it to
  // 42.
  EXPECT_EQ(Call(*control, u"ExecuteStatement", {Variant(u"var b = add(a, 1)")}).hr, S_OK);
  // The completion value is the result, and assignments made by Eval persist.
  EXPECT_EQ(Eval(*control, u"b += 1; b"), Variant(std::int32_t{42}));
  EXPECT_EQ(Eval(*control, u"b"), Variant(std::int32_t{42}));
  // A var statement has no completion value, so the result is the empty Variant, not 5.
  EXPECT_EQ(Eval(*control, u"var c = 5"), Variant());
  EXPECT_EQ(Eval(*control, u"c"), Variant(std::int32_t{5}));
  // Strict program code keeps its var declarations as globals too.
  EXPECT_EQ(Eval(*control, u"'use strict'; var d = 3; d"), Variant(std::int32_t{3}));
  // Asked in a separate call, because a strict direct eval inside a script would keep d to itself
  // and this would then be "undefined".
  EXPECT_EQ(Eval(*control, u"typeof d"), Variant(u"number"));
  // AddCode and ExecuteStatement give no value.
  EXPECT_EQ(Call(*control, u"AddCode", {Variant(u"1 + 1")}).value, Variant());
}

// The direct stringify of a path gives what the statement JSON.stringify(path) gives, value and
// failure alike, but for a global that does not exist (undefined, where the statement fails);
// paths of any other form are left to the statement.
TEST_F(ScriptControlTest, StringifyOfAPathReadsAsTheStatementDoes) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  ASSERT_EQ(Eval(*control,
                 u"var da = {invent: 5, s: 'ab\\u2400', list: [1, 'two', {x: [null]}], "
                 u"n: null, o: {}, $_: {a1: true}}; 1"),
            Variant(std::int32_t{1}));
  for (const char* path :
       {"da",           "da.invent",       "da.s",        "da.s.length",   "da.list",
        "da.list[0]",   "da.list[2].x[0]", "da.list[3]",  "da.list[1][0]", "da.n",
        "da.o",         "da.missing",      "da.invent.x", "da.$_.a1",      "da.n.x",
        "da.missing.x", "da.list[3].x",    "JSON",        "Math.PI",       "NaN",
        "undefined"}) {
    SCOPED_TRACE(path);
    HResult directHr = E_FAIL;
    Variant direct;
    ASSERT_TRUE(StringifyPathInScriptControl(control.get(), path, directHr, direct));
    HResult statementHr = E_FAIL;
    Variant statement;
    const std::string source = std::string("JSON.stringify(") + path + ")";
    ASSERT_TRUE(EvalInScriptControl(control.get(), source, statementHr, statement));
    EXPECT_EQ(Succeeded(directHr), Succeeded(statementHr));
    if (Succeeded(directHr)) {
      EXPECT_EQ(direct, statement);
    }
  }
  HResult hr = S_OK;
  Variant result;
  ASSERT_TRUE(StringifyPathInScriptControl(control.get(), "nothing", hr, result));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(result, Variant());
  for (const char* path : {"", "[0]", "da.", "da..s", ".da", "da[01]", "da.list[-1]", "da.list[1",
                           "da.list[]", "da['s']", "1da", "da.1", "da.list[1234567890]", "da s",
                           "da.s()", "da.\u00e9", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(StringifyPathInScriptControl(control.get(), path, hr, result));
  }
  // Not a control of the engine's.
  EXPECT_FALSE(StringifyPathInScriptControl(nullptr, "da", hr, result));
}

TEST_F(ScriptControlTest, ARunawayScriptStopsAtTheTimeout) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(Get(*control, u"Timeout").value, Variant(std::int32_t{10000}));
  // Replaces the default of 10000 just read, so that the endless loops below end soon.
  ASSERT_EQ(Put(*control, u"Timeout", Variant(std::int32_t{200})), S_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"while (true) {}")}).hr, DISP_E_EXCEPTION);
  // A script cannot catch the time-out and carry on.
  EXPECT_EQ(
      Call(*control, u"Eval", {Variant(u"for (;;) { try { while (true) {} } catch (e) {} }")}).hr,
      DISP_E_EXCEPTION);
  // Covers both runaway calls together, with a wide margin so that a loaded machine does not fail
  // the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The limit is per call: the next one has its own.
  EXPECT_EQ(Eval(*control, u"var n = 0; for (var i = 0; i < 1000; i++) n += i; n"),
            Variant(std::int32_t{499500}));
}

// A control may be created on one thread, used on a second and released on a third.
TEST_F(ScriptControlTest, MovesBetweenThreads) {
  // Shared without a lock: each thread is joined before the next starts, so their uses never
  // overlap.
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
    // The last reference goes here, while the thread is still inside its apartment. Left to the
    // end of the test, the release would happen on the test's own thread.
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
        // Leaves the loop instead of returning, so CoUninitialize still balances CoInitialize.
        // NewControl has already recorded the failure.
        if (control == nullptr) {
          break;
        }
        // Every thread loads the same long text, so the threads meet in whatever the process
        // shares for compiled code.
        Call(*control, u"AddCode", {Variant(LongProgram())});
        // The remainder keeps the argument to one digit. Thread 5 evaluates "fact(5) + answer",
        // which is 120 + 42 = 162.
        const std::u16string code = u"fact(" + std::u16string(1, u'0' + t % 8) + u") + answer";
        Outcome out = Call(*control, u"Eval", {Variant(code)});
        EXPECT_EQ(out.hr, S_OK);
        // Repeats the script's factorial in C++. For 0 and 1 the loop does not run and the value
        // stays 1, so those threads expect 43.
        double fact = 1;
        for (int k = 2; k <= t % 8; ++k) {
          fact *= k;
        }
        EXPECT_EQ(out.value, Variant(static_cast<std::int32_t>(fact + 42)));
        // Counts the fields of the control's own date text, which is six in any time zone, so the
        // test does not need to set one.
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
        // The addition reads and then writes total, so overlapping calls could lose a step. The
        // outcome is not checked here, but a failed call would also leave the final total below 2
        // * 200 = 400.
        Call(*control, u"ExecuteStatement", {Variant(u"total += 1")});
      }
    });
  }
  // Both threads must finish before total is read.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(Eval(*control, u"total"), Variant(std::int32_t{400}));
}

}  // namespace
}  // namespace kelvaro::platform
