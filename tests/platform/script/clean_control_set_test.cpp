// The set of clean script controls: which controls it takes back, and in what order it hands
// them out, on real controls.
#include "platform/script/clean_control_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"
#include "platform/script/script_heap.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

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
