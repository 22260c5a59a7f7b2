// The set of clean script controls: a document that gets its control from the set cannot be told
// from one that gets a new control, whatever the documents before it did, and a control in which
// anything else ran never goes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/script_traces.h"
#include "json/json_document.h"
#include "platform/automation/class_registry.h"
#include "platform/script/script_control.h"
#include "platform/script/script_heap.h"
#include "support/automation_object.h"

namespace kelvaro {
namespace {

using platform::CountScriptHeaps;

// One operation on a document, and whether the document's control may go back to the set after
// it (true: only reading operations with plain paths, and Parse, ran).
struct Operation {
  const char* name;
  std::function<void(JsonDocument&)> run;
  bool keepsClean;
};

void PrintTo(const Operation& op, std::ostream* out) {
  *out << op.name;
}

// A text bigger than the set admits: the control that holds it is torn down.
Text BigArray() {
  std::string text = "[";
  for (int i = 0; i < 60000; ++i) {
    text += i == 0 ? "\"0123456789\"" : ",\"0123456789\"";
  }
  return Text(text + "]");
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      // Reading operations and Parse.
      {.name = "ParseObject",
       .run = [](JsonDocument& d) { d.Parse(R"({"invent":5,"list":[1,"a",{"b":2}]})"); },
       .keepsClean = true},
      {.name = "ParseNotJson",
       .run = [](JsonDocument& d) { d.Parse("{\"invent\":5};pwned=1"); },
       .keepsClean = true},
      {.name = "ParseEmpty", .run = [](JsonDocument& d) { d.Parse(""); }, .keepsClean = true},
      {.name = "ParseStringOfJson",
       .run = [](JsonDocument& d) { d.Parse(R"("{\"invent\":\"x\\\\y\"}")"); },
       .keepsClean = true},
      {.name = "ParseProtoMembers",
       .run = [](JsonDocument& d) { d.Parse(R"({"__proto__":{"polluted":1},"constructor":{}})"); },
       .keepsClean = true},
      {.name = "ToJson", .run = [](JsonDocument& d) { d.ToJson(); }, .keepsClean = true},
      {.name = "GetTypeAndText",
       .run =
           [](JsonDocument& d) {
             d.GetType("invent");
             d.GetText("list", false);
             d.GetText("list[2]", true);
             d.GetType("missing.member");
           },
       .keepsClean = true},
      {.name = "GetMemberNamesAndCount",
       .run =
           [](JsonDocument& d) {
             TextArray names;
             d.GetMemberNames(names);
             d.GetCount("list");
           },
       .keepsClean = true},
      {.name = "GetMemberAndItem",
       .run =
           [](JsonDocument& d) {
             d.GetMember("invent").ToJson();
             d.GetItem(2, "list").GetText("b");
             d.GetItemText(1, "list", false);
             d.GetItemText(0, "da.list", true);
           },
       .keepsClean = true},
      {.name = "GetNumberAndJson",
       .run =
           [](JsonDocument& d) {
             d.GetNumber("invent");
             d.GetJson("da.list");
             d.GetJson("constructor");
             Text path("[0]");
             d.ResolvePath(path);
           },
       .keepsClean = true},
      {.name = "CopyOnlyRead",
       .run =
           [](JsonDocument& d) {
             JsonDocument copy = d;
             copy.ToJson();
           },
       .keepsClean = true},
      // Anything else.
      {.name = "SetValuePlain",
       .run = [](JsonDocument& d) { d.SetValue("a", "x\\y'z"); },
       .keepsClean = false},
      {.name = "SetValueJson",
       .run = [](JsonDocument& d) { d.SetValue("a", "{\"b\":(pwned=1)}", true); },
       .keepsClean = false},
      {.name = "SetJson",
       .run = [](JsonDocument& d) { d.SetJson("a", "(Object.prototype.polluted=1)"); },
       .keepsClean = false},
      {.name = "PushAndSetItem",
       .run =
           [](JsonDocument& d) {
             d.PushItem("1", "list", true);
             d.SetItem(0, "list", "v");
           },
       .keepsClean = false},
      {.name = "RemoveAndDelete",
       .run =
           [](JsonDocument& d) {
             d.RemoveItem(0, "list");
             d.DeleteMember("invent");
           },
       .keepsClean = false},
      {.name = "SetNumber",
       .run = [](JsonDocument& d) { d.SetNumber("invent", 2.5); },
       .keepsClean = false},
      {.name = "ClearValue", .run = [](JsonDocument& d) { d.ClearValue(); }, .keepsClean = false},
      {.name = "ScriptInAReadPath",
       .run = [](JsonDocument& d) { d.GetType("(pwned = 1)"); },
       .keepsClean = false},
      {.name = "CallInAReadPath",
       .run = [](JsonDocument& d) { d.GetText("toJSONString()"); },
       .keepsClean = false},
      {.name = "WriteThroughACopy",
       .run =
           [](JsonDocument& d) {
             JsonDocument copy = d;
             copy.SetValue("pwned", "1");
           },
       .keepsClean = false},
      {.name = "EvalThroughTheEngine",
       .run = [](JsonDocument& d) { d.GetEngine().CallTruth("Eval", {"pwned = 1"}); },
       .keepsClean = false},
      {.name = "EngineOnlyHeld",
       .run = [](JsonDocument& d) { d.GetEngine(); },
       .keepsClean = false},
  };
  return operations;
}

// Operations that reach a limit of the control; too slow for the random sequences.
const std::vector<Operation>& LimitOperations() {
  static const std::vector<Operation> operations = {
      {.name = "TimeOut",
       .run =
           [](JsonDocument& d) {
             AutomationObject engine = d.GetEngine();
             engine.Write("Timeout", {std::int32_t{50}});
             engine.CallTruth("Eval", {"for (;;) {}"});
           },
       .keepsClean = false},
      {.name = "ParseBiggerThanTheSetAdmits",
       .run = [](JsonDocument& d) { d.Parse(BigArray()); },
       .keepsClean = false},
  };
  return operations;
}

// Everything a document shows: the value it starts with, every reading operation on a loaded
// value (Parse keeps a clean control), its traces, and every writing operation.
std::string Outcome(JsonDocument& d) {
  std::string out;
  auto add = [&](const std::string& piece) {
    out += piece;
    out += '\n';
  };
  add(d.ToJson().bytes());
  add(std::to_string(d.GetType()));
  add(std::to_string(d.Parse(R"({"invent":5,"s":"a\\b","list":[1,"a",{"b":2}]})")));
  add(d.ToJson().bytes());
  add(std::to_string(d.GetType("list")) + std::to_string(d.GetType("s")));
  add(d.GetText("list", false).bytes() + "|" + d.GetText("list", true).bytes());
  TextArray names;
  add(std::to_string(d.GetMemberNames(names)) + std::to_string(d.GetCount("list")));
  for (const Text& name : names.items()) {
    add(name.bytes());
  }
  add(d.GetMember("list").ToJson().bytes() + "|" + d.GetItem(2, "list").ToJson().bytes());
  add(d.GetItemText(1, "list").bytes() + "|" + d.GetItemText(2, "list", true).bytes());
  add(std::to_string(d.GetNumber("invent")) + "|" + d.GetJson("da.s").bytes());
  {
    AutomationObject engine = d.GetEngine();
    add(test::ScriptTraces(engine));
    add(engine
            .CallText("Eval", {"[typeof str_Code, str_Code.charCodeAt(0), str_Code.length,"
                               " str_reg.source, str_reg.global, str_reg.lastIndex,"
                               " typeof get__extend, typeof get__parse, String(JSON.parse)]"
                               ".join()"})
            .bytes());
  }
  add(std::to_string(d.SetValue("t", "x\\u0041'\"\r\n")) + d.GetText("t").bytes());
  add(std::to_string(d.SetValue("list[2]", "{\"c\":3}", true)) + d.GetJson("list").bytes());
  add(std::to_string(d.SetJson("j", "[1,2]")) + std::to_string(d.PushItem("3", "j", true)));
  add(std::to_string(d.SetItem(0, "j", "v")) + std::to_string(d.RemoveItem(1, "j")));
  add(std::to_string(d.DeleteMember("invent")) + std::to_string(d.SetNumber("n", 0)));
  add(d.ToJson().bytes());
  add(std::to_string(d.ClearValue()) + d.ToJson().bytes());
  return out;
}

class CleanControlSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegisterScriptControlClasses();
    platform::DropCleanScriptControls();
  }
  void TearDown() override { platform::DropCleanScriptControls(); }

  // Runs the operations on a document that is then destroyed, and compares a document made
  // after it with one made with a new control. True when the first one's control came from
  // the set.
  static bool RunAndCompare(const std::vector<const Operation*>& sequence) {
    platform::DropCleanScriptControls();
    {
      JsonDocument used;
      for (const Operation* op : sequence) {
        op->run(used);
      }
    }
    const std::uint64_t created = CountScriptHeaps().created;
    JsonDocument next;
    const bool reused = CountScriptHeaps().created == created;
    const std::string fromSet = Outcome(next);

    platform::DropCleanScriptControls();
    const std::uint64_t beforeNew = CountScriptHeaps().created;
    JsonDocument brandNew;
    EXPECT_EQ(CountScriptHeaps().created, beforeNew + 1);
    EXPECT_EQ(fromSet, Outcome(brandNew));
    return reused;
  }
};

class EachOperation : public CleanControlSetTest,
                      public ::testing::WithParamInterface<Operation> {};

TEST_P(EachOperation, GivesTheControlBackOnlyWhenNothingElseRan) {
  const Operation& op = GetParam();
  EXPECT_EQ(RunAndCompare({&op}), op.keepsClean);
}

std::vector<Operation> AllOperations() {
  std::vector<Operation> all = Operations();
  const std::vector<Operation>& limits = LimitOperations();
  all.insert(all.end(), limits.begin(), limits.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(Operations, EachOperation, ::testing::ValuesIn(AllOperations()),
                         [](const ::testing::TestParamInfo<Operation>& row) {
                           return std::string(row.param.name);
                         });

// Sequences drawn at random (a fixed seed, so a failure comes back): whatever they did, the next
// document cannot tell a control from the set from a new one.
TEST_F(CleanControlSetTest, RandomSequences) {
  std::mt19937 random(12);
  const std::vector<Operation>& ops = Operations();
  std::uniform_int_distribution<std::size_t> pick(0, ops.size() - 1);
  std::uniform_int_distribution<int> length(1, 6);
  for (int round = 0; round < 60; ++round) {
    std::vector<const Operation*> sequence;
    std::string names;
    bool clean = true;
    for (int n = length(random); n > 0; --n) {
      const Operation& op = ops[pick(random)];
      sequence.push_back(&op);
      names += std::string(op.name) + " ";
      clean = clean && op.keepsClean;
    }
    SCOPED_TRACE(names);
    // After a spoiling operation a later Parse may still have put a clean control in the set.
    const bool reused = RunAndCompare(sequence);
    if (clean) {
      EXPECT_TRUE(reused);
    }
  }
}

// A control that went round the set many times still holds no more than one fresh from setup
// plus its value, and one heap serves a long run of parses.
TEST_F(CleanControlSetTest, OneHeapServesManyParses) {
  JsonDocument document;
  const platform::ScriptHeapCounts before = CountScriptHeaps();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(document.Parse(R"({"invent":5,"list":[1,2,3]})"));
    ASSERT_EQ(document.GetMember("invent").ToJson(), Text("5"));
  }
  const platform::ScriptHeapCounts after = CountScriptHeaps();
  EXPECT_EQ(after.created, before.created + 1);  // the member's, made once
  EXPECT_EQ(after.destroyed, before.destroyed);
  const platform::CleanScriptControlFigures set = platform::MeasureCleanScriptControls();
  EXPECT_EQ(set.controls, 1u);
  EXPECT_LE(set.heapBytes, platform::kCleanScriptControlHeapMax);
}

// Copies and holders from GetEngine keep the control the document let go of, as it was.
TEST_F(CleanControlSetTest, CopiesAndHoldersKeepThePreviousControl) {
  JsonDocument document;
  ASSERT_TRUE(document.Parse(R"({"v":1})"));
  JsonDocument copy = document;
  ASSERT_TRUE(document.Parse(R"({"v":2})"));
  EXPECT_EQ(copy.ToJson(), Text(R"({"v":1})"));
  EXPECT_EQ(platform::MeasureCleanScriptControls().controls, 0u);

  AutomationObject holder = copy.GetEngine();
  const std::uint64_t destroyed = CountScriptHeaps().destroyed;
  ASSERT_TRUE(copy.Parse(R"({"v":3})"));
  EXPECT_EQ(holder.CallText("Eval", {"JSON.stringify(da)"}), Text(R"({"v":1})"));
  holder.Clear();
  EXPECT_EQ(CountScriptHeaps().destroyed, destroyed + 1);
  EXPECT_EQ(platform::MeasureCleanScriptControls().controls, 0u);
}

// The set keeps no more than its bound, whatever number of documents let go at once.
TEST_F(CleanControlSetTest, HoldsNoMoreThanItsBound) {
  { std::vector<JsonDocument> many(platform::kCleanScriptControlsMax + 4); }
  const platform::CleanScriptControlFigures set = platform::MeasureCleanScriptControls();
  EXPECT_EQ(set.controls, platform::kCleanScriptControlsMax);
  EXPECT_LE(set.heapBytes,
            platform::kCleanScriptControlsMax * platform::kCleanScriptControlHeapMax);
}

// A stand-in class registered under the document's identifier decides again: the set's controls
// are not handed out while it is registered.
TEST_F(CleanControlSetTest, AStandInClassIsNotBypassed) {
  { JsonDocument gaveBack; }
  ASSERT_EQ(platform::MeasureCleanScriptControls().controls, 1u);
  platform::RegisterClass(u"MSScriptControl.ScriptControl",
                          platform::Clsid{u"{6A1D3C52-8E47-4B0F-9C21-5D7E3F4A9B18}"},
                          platform::ObjectFactory([] { return nullptr; }));
  JsonDocument without;
  EXPECT_TRUE(without.GetEngine().IsEmpty());
  platform::RegisterScriptControlClasses();
  JsonDocument with;
  EXPECT_FALSE(with.GetEngine().IsEmpty());
  EXPECT_EQ(platform::MeasureCleanScriptControls().controls, 0u);
}

}  // namespace
}  // namespace kelvaro
