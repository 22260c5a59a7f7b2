// Replies are data, never code: texts that would run script if evaluated come through a check as
// the JSON reading of them gives, and leave no trace in the script control that read them.
#include <gtest/gtest.h>

#include <string>

#include "common/check_harness.h"
#include "common/script_traces.h"
#include "common/served_checks_test.h"
#include "common/test_http_server.h"
#include "platform/script/script_heap.h"
#include "support/automation_object.h"

namespace kelvaro {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::StockOf;

struct Payload {
  const char* name;
  std::string body;
  std::string stock;  // what the line shows when the text is read as JSON and nothing more
  int alarms = 0;
};

void PrintTo(const Payload& row, std::ostream* out) {
  *out << row.name;
}

// Every payload that runs sets the global `pwned`, or a member on one of the built-in prototypes.
const Payload kPayloads[] = {
    {.name = "CallInTheMember",
     .body = R"~({"invent":(function(){pwned=1;return 5})()})~",
     .stock = ""},
    {.name = "AssignmentAfterTheObject", .body = R"~({"invent":5};pwned=1)~", .stock = ""},
    {.name = "AssignmentAlone", .body = R"~(pwned=1)~", .stock = ""},
    {.name = "StatementsAroundTheObject", .body = R"~(pwned=1;({"invent":5}))~", .stock = ""},
    {.name = "EndlessLoop", .body = R"~({"invent":0};for(;;){pwned=1})~", .stock = ""},
    {.name = "LoopInTheMember",
     .body = R"~({"invent":(function(){while(true){pwned=1}})()})~",
     .stock = ""},
    {.name = "EvalInTheMember", .body = R"~({"invent":eval("pwned=1;5")})~", .stock = ""},
    {.name = "PrototypeAssignment",
     .body = R"~({"invent":(Object.prototype.polluted=5)})~",
     .stock = ""},
    {.name = "ArrayPrototype",
     .body = R"~({"invent":[].constructor.prototype.polluted=5})~",
     .stock = ""},
    {.name = "FunctionConstructor",
     .body = R"~({"invent":Function("pwned=1;return 5")()})~",
     .stock = ""},
    // A JSON string is read once more as JSON; code inside it is still only text.
    {.name = "CodeInsideAJsonString",
     .body = R"~("{\"invent\":(function(){pwned=1;return 5})()}")~",
     .stock = ""},
    {.name = "CodeAsTheStockString",
     .body = R"~({"invent":"(function(){pwned=1;return 5})()"})~",
     .stock = "null"},
    {.name = "StringThatLeavesALiteral",
     .body = R"~({"invent":"');pwned=1;('"})~",
     .stock = "null"},
    // Its content happens to be a JSON string itself, so it is read once more, as text.
    {.name = "StringThatLeavesADoubleQuotedLiteral",
     .body = R"~({"invent":"\");pwned=1;(\""})~",
     .stock = R"~(");pwned=1;(")~"},
    {.name = "LineSeparatorsInAString",
     .body = "{\"invent\":\"\xE2\x80\xA8pwned=1\xE2\x80\xA9\"}",
     .stock = "null"},
    {.name = "BackslashesAndTheStoredPlaceholder",
     .body = R"~({"invent":"\\u2400');pwned=1;//"})~",
     .stock = "null"},
    // __proto__ in JSON names an own member; it changes no prototype.
    {.name = "ProtoAsAMember", .body = R"~({"__proto__":{"invent":5}})~", .stock = ""},
    {.name = "ProtoBesideTheStock",
     .body = R"~({"invent":0,"__proto__":{"polluted":1,"invent":5}})~",
     .stock = "0"},
    {.name = "ProtoInsideTheStock",
     .body = R"~({"invent":{"__proto__":{"polluted":1}}})~",
     .stock = R"~({"__proto__":{"polluted":1}})~"},
    {.name = "ConstructorPrototype",
     .body = R"~({"invent":0,"constructor":{"prototype":{"polluted":1}}})~",
     .stock = "0"},
    {.name = "ToJsonMember",
     .body = R"~({"invent":{"toJSON":"pwned=1","valueOf":"5"}})~",
     .stock = R"~({"toJSON":"pwned=1","valueOf":"5"})~"},
};

using UntrustedTextTest = test::ServedChecksTest<Payload>;

TEST_P(UntrustedTextTest, IsReadAsDataAndRunsNothing) {
  const Payload& row = GetParam();
  server_.SetHandler(
      [&](const RecordedRequest&) { return Reply::Ok(row.body, "application/json"); });

  // What a new control holds after reading a harmless reply, for comparison.
  platform::DropCleanScriptControls();
  JsonDocument fresh;
  fresh.Parse(Text(R"({"invent":0})"));
  AutomationObject freshEngine = fresh.GetEngine();
  const std::string untouched = test::ScriptTraces(freshEngine);
  ASSERT_NE(untouched.find("|,undefined,undefined,undefined,function,function,true"),
            std::string::npos)
      << untouched;

  // The later checks read the reply in controls that earlier ones read it in and gave back to
  // the set of clean controls: no heap is made for them.
  constexpr int kChecks = 3;
  for (int i = 0; i < kChecks; ++i) {
    const platform::ScriptHeapCounts before = platform::CountScriptHeaps();
    checks_.RunCheck();
    if (i > 0) {
      EXPECT_EQ(platform::CountScriptHeaps().created, before.created) << "check " << i;
    }
  }
  const auto lines = checks_.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kChecks));
  for (const std::string& line : lines) {
    EXPECT_EQ(StockOf(line), row.stock);
  }
  EXPECT_EQ(checks_.alarms(), row.alarms * kChecks);

  // The shared document's control is the one that read this reply last, taken from the set.
  AutomationObject engine = checks_.document().GetEngine();
  ASSERT_FALSE(engine.IsEmpty());
  EXPECT_EQ(test::ScriptTraces(engine), untouched);
}

INSTANTIATE_TEST_SUITE_P(Replies, UntrustedTextTest, ::testing::ValuesIn(kPayloads),
                         [](const ::testing::TestParamInfo<Payload>& row) {
                           return std::string(row.param.name);
                         });

// The probe sees a payload that did run.
TEST(UntrustedStockText, TheTraceProbeSeesScriptThatRan) {
  platform::RegisterScriptControlClasses();
  JsonDocument document;
  document.Parse(Text(R"({"invent":0})"));
  AutomationObject engine = document.GetEngine();
  const std::string before = test::ScriptTraces(engine);
  for (const char* script : {"pwned = 1", "Object.prototype.polluted = 1", "JSON.parse = null"}) {
    SCOPED_TRACE(script);
    JsonDocument touched;
    touched.Parse(Text(R"({"invent":0})"));
    AutomationObject touchedEngine = touched.GetEngine();
    touchedEngine.CallText("Eval", {Text(script)});
    EXPECT_NE(test::ScriptTraces(touchedEngine), before);
  }
}

// The member document of a check is gone when the check ends; what reached the stock text was
// read the same way. A document reading the stock text as the check does leaves no trace either.
TEST(UntrustedStockText, TheMemberIsReadAsDataToo) {
  platform::RegisterScriptControlClasses();
  JsonDocument document;
  ASSERT_TRUE(document.Parse(Text(R"({"invent":"{\"invent\":(function(){pwned=1})()}"})")));
  JsonDocument member = document.GetMember(Text("invent"));
  EXPECT_EQ(member.ToJson().bytes(), "null");
  AutomationObject engine = member.GetEngine();
  EXPECT_EQ(engine.CallText("Eval", {Text("typeof pwned")}).bytes(), "undefined");
  AutomationObject outer = document.GetEngine();
  EXPECT_EQ(outer.CallText("Eval", {Text("typeof pwned")}).bytes(), "undefined");
}

}  // namespace
}  // namespace kelvaro
