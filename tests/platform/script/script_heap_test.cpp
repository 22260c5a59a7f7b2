// The engine heap of each control on the real engine: its counts, its memory cap, and the
// allocator behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"
#include "platform/script/script_heap.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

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

// A single allocation beyond the cap is refused and reaches the script as an engine error that
// it may catch; allocations that fit, before and after it, go through.
TEST_F(ScriptControlTest, AnAllocationBeyondTheCapIsRefused) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(Eval(*control, u"new ArrayBuffer(1024 * 1024).byteLength"),
            Variant(std::int32_t{1024 * 1024}));
  EXPECT_EQ(Eval(*control,
                 u"try { new ArrayBuffer(70 * 1024 * 1024); 'made' } "
                 u"catch (e) { e instanceof Error ? 'refused' : 'other' }"),
            Variant(u"refused"));
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"new ArrayBuffer(70 * 1024 * 1024)")}).hr,
            DISP_E_EXCEPTION);
  EXPECT_EQ(Eval(*control, u"new ArrayBuffer(1024 * 1024).byteLength"),
            Variant(std::int32_t{1024 * 1024}));
}

// Blocks of every size the allocator tells apart, grown and shrunk across its classes, keep
// what was stored in them.
TEST_F(ScriptControlTest, BlocksOfEverySizeKeepTheirContents) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  struct Row {
    const char* name;
    std::u16string code;
    Variant expected;
  };
  const std::vector<Row> rows = {
      {.name = "ManySmallObjects",
       .code = u"var a = []; for (var i = 0; i < 20000; i++) a.push({ n: i }); "
               u"var s = 0; for (var i = 0; i < a.length; i++) s += a[i].n; a = null; s",
       .expected = Variant(std::int32_t{199990000})},
      {.name = "StringsOfEveryLength",
       .code =
           u"var ok = true; for (var n = 1; n < 2000; n++) { var t = new Array(n + 1).join('x'); "
           u"if (t.length != n || t.charAt(n - 1) != 'x') ok = false; } ok",
       .expected = Variant(true)},
      {.name = "ArrayGrownPastTheSmallClasses",
       .code =
           u"var g = []; for (var i = 0; i < 5000; i++) g[i] = i * 3; g[4999] + g[17] + g.length",
       .expected = Variant(std::int32_t{14997 + 51 + 5000})},
      {.name = "BufferGrownAndShrunk",
       .code = u"var parts = []; for (var i = 0; i < 300; i++) parts.push(String.fromCharCode(65 + "
               u"i % 26)); "
               u"var joined = parts.join(''); parts.length = 3; joined.length + ':' + "
               u"joined.substr(0, 3) + ':' + parts.join('')",
       .expected = Variant(u"300:ABC:ABC")},
      {.name = "FreedBlocksReused",
       .code = u"var last; for (var r = 0; r < 50; r++) { var tmp = []; "
               u"for (var i = 0; i < 500; i++) tmp.push('v' + i); last = tmp[499]; } last",
       .expected = Variant(u"v499")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Eval(*control, row.code), row.expected);
  }
}

// A call that fails, however it fails, makes or destroys no heap: the control keeps its own.
TEST_F(ScriptControlTest, FailedCallsNeitherMakeNorDestroyHeaps) {
  auto control = NewControl();
  ASSERT_NE(control, nullptr);
  ASSERT_EQ(Put(*control, u"Timeout", Variant(std::int32_t{100})), S_OK);
  const ScriptHeapCounts before = CountScriptHeaps();
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"throw 1")}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"while (true) {}")}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Call(*control, u"Eval", {Variant(u"var s = 'x'; while (true) s += s;")}).hr,
            DISP_E_EXCEPTION);
  const ScriptHeapCounts after = CountScriptHeaps();
  EXPECT_EQ(after.created, before.created);
  EXPECT_EQ(after.destroyed, before.destroyed);
  EXPECT_EQ(Eval(*control, u"s = null; 'alive'"), Variant(u"alive"));
}

}  // namespace
}  // namespace kelvaro::platform
