// JsonDocument on the real script control.
#include "json/json_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/text_printers.h"
#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/script/script_control.h"

namespace kelvaro {

namespace {

// "中文" in code page 936.
const Text kChinese("\xd6\xd0\xce\xc4");

// Drives JsonDocument against a script control in which the value lives as the variable `da`, and
// compares what comes back with literal expectations. A typical test parses a JSON text, reads or
// changes members by path, then looks at ToJson, GetType or GetText, and asks the engine itself
// where the outside view is not enough. The setters return the truth of the script statement's
// value, not success, so the tests read the stored value back. The later tests turn to who holds a
// control: leases, copies, threads, apartment counts and replaced control classes. Those last ones
// change a registration shared by the whole process, which is why the fixture renews it around
// each test.
class JsonDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::RegisterScriptControlClasses(); }
  // Runs after a test that stopped at an ASSERT as well. Some factories registered by the tests
  // capture locals by reference, so the registration must be replaced before anything creates a
  // control again.
  void TearDown() override { platform::RegisterScriptControlClasses(); }

  // A document holding the given JSON.
  static JsonDocument Parsed(const Text& json) {
    JsonDocument document;
    // Meant for texts that leave a value other than null: for the text null Parse gives false, and
    // the calling test would be marked as failed here even though the text is valid JSON.
    EXPECT_TRUE(document.Parse(json)) << json.bytes();
    return document;
  }
};

TEST_F(JsonDocumentTest, ANewDocumentHoldsAnEmptyObject) {
  JsonDocument document;
  EXPECT_FALSE(document.GetEngine().IsEmpty());
  EXPECT_EQ(document.ToJson(), Text("{}"));
  EXPECT_EQ(document.GetType(), JsonDocument::kTypeObject);
  // The control's globals besides the value.
  AutomationObject engine = document.GetEngine();
  // One sum checks two things: 9217 is 0x2400, which is 9216, plus a length of 1. So str_Code is
  // the single character U+2400, the one that stands for a backslash inside the control.
  EXPECT_EQ(engine.CallNumber("Eval", {"str_Code.charCodeAt(0) + str_Code.length"}), 9217);
  // A global regular expression remembers where its last match ended, so a second test() on the
  // same one-character string would start behind it and give false. One call is enough here.
  EXPECT_TRUE(engine.CallTruth("Eval", {"str_reg.global && str_reg.test('\\u2400')"}));
  EXPECT_EQ(engine.CallText("Eval", {"typeof get__extend"}), Text("function"));
}

TEST_F(JsonDocumentTest, ResolvePathRewrites) {
  // The name `dat` begins with the letters of the variable `da` but is an ordinary member, so it
  // must still get the prefix and become da.dat. The null member `z` is there to show that a name
  // that exists can still resolve to false.
  JsonDocument document = Parsed("{\"list\":[{\"name\":\"x\"}],\"dat\":1,\"z\":null}");
  struct Row {
    const char* path;
    const char* resolved;
    // The expected return value: true where the resolved expression gives a value, false for a
    // null member just as for a missing one or for an expression that cannot be evaluated.
    bool names;
  };
  // A path that already starts at `da` stays as it is only if it names something. With no member
  // `missing`, da.missing is taken as a relative path instead and gains a second prefix,
  // da.da.missing.
  for (const Row& row : std::vector<Row>{
           {.path = "", .resolved = "da", .names = true},
           {.path = "[0]", .resolved = "da[0]", .names = false},
           {.path = "list", .resolved = "da.list", .names = true},
           {.path = "list[0].name", .resolved = "da.list[0].name", .names = true},
           {.path = "dat", .resolved = "da.dat", .names = true},
           {.path = "z", .resolved = "da.z", .names = false},
           {.path = "missing", .resolved = "da.missing", .names = false},
           {.path = "da.list", .resolved = "da.list", .names = true},
           {.path = "da.list[0]", .resolved = "da.list[0]", .names = true},
           {.path = "da.missing", .resolved = "da.da.missing", .names = false},
           {.path = "da", .resolved = "da", .names = true},
           {.path = "missing.b", .resolved = "da.missing.b", .names = false},
       }) {
    SCOPED_TRACE(row.path);
    // ResolvePath rewrites its argument in place, so each row needs a Text of its own that can be
    // compared afterwards.
    Text path(row.path);
    EXPECT_EQ(document.ResolvePath(path), row.names);
    EXPECT_EQ(path, Text(row.resolved));
  }
  // An absolute path to a missing member becomes an expression that cannot be evaluated: a
  // SetValue there changes nothing.
  const Text before = document.ToJson();
  // False alone would prove nothing, since storing the plain text v gives false on success too.
  // The unchanged JSON on the next line is what shows that the statement failed: da.da is
  // undefined and cannot take a member.
  EXPECT_FALSE(document.SetValue("da.missing", "v"));
  EXPECT_EQ(document.ToJson(), before);
}

TEST_F(JsonDocumentTest, ParseOutcomesByKindOfText) {
  struct Row {
    Text text;
    // True when a value other than null is left. It is not the truth of the value: the text false
    // gives true. A false result does not tell a valid null from malformed text, and only the
    // empty text stands out, with an empty ToJson.
    bool result;
    Text json;  // ToJson afterwards
  };
  // A JSON string gets exactly one further reading. Quoted 5 becomes the number 5, and quoted abc
  // leaves null because abc is not JSON. A string whose content is the quoted word text ends as
  // the string text; a third reading would have turned it into null.
  const std::vector<Row> rows = {
      {.text = "{\"a\":1,\"b\":[true,null]}",
       .result = true,
       .json = "{\"a\":1,\"b\":[true,null]}"},
      {.text = " {\"a\" : [ 1 ] }\r\n", .result = true, .json = "{\"a\":[1]}"},
      {.text = "[1,\"2\"]", .result = true, .json = "[1,\"2\"]"},
      {.text = "5", .result = true, .json = "5"},
      {.text = "-1.5e3", .result = true, .json = "-1500"},
      {.text = "true", .result = true, .json = "true"},
      {.text = "false", .result = true, .json = "false"},
      {.text = "null", .result = false, .json = "null"},
      // A JSON string is read once more.
      {.text = "\"5\"", .result = true, .json = "5"},
      {.text = "\"{\\\"a\\\":1}\"", .result = true, .json = "{\"a\":1}"},
      {.text = "\"\\\"text\\\"\"", .result = true, .json = "\"text\""},
      {.text = "\"null\"", .result = false, .json = "null"},
      {.text = "\"abc\"", .result = false, .json = "null"},
      {.text = "\"\"", .result = false, .json = "null"},
      {.text = "", .result = false, .json = ""},
      {.text = "{bad", .result = false, .json = "null"},
      {.text = "{'a':1}", .result = false, .json = "null"},
      {.text = "[1,]", .result = false, .json = "null"},
      {.text = "undefined", .result = false, .json = "null"},
      // Text in code page 936 comes back as it went in.
      {.text = ConcatText({"{\"name\":\"", kChinese, "\"}"}),
       .result = true,
       .json = ConcatText({"{\"name\":\"", kChinese, "\"}"})},
      // Backslashes that arrive through Parse are ordinary characters of the value.
      {.text = "{\"s\":\"a\\\\b\\u0041\\n\"}", .result = true, .json = "{\"s\":\"a\\\\bA\\n\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.bytes());
    // A new document for each row, so that an expected null or empty text cannot be something left
    // behind by the row before.
    JsonDocument document;
    EXPECT_EQ(document.Parse(row.text), row.result);
    EXPECT_EQ(document.ToJson(), row.json);
  }
}

TEST_F(JsonDocumentTest, EveryParseStartsANewControl) {
  JsonDocument document;
  // Holding on to the first control keeps it alive across the parse. Otherwise a new control could
  // appear at the address of the old one and the comparison of the two would mean nothing.
  AutomationObject first = document.GetEngine();
  document.SetValue("stale", "1");
  EXPECT_TRUE(document.Parse("{\"fresh\":1}"));
  EXPECT_NE(document.GetEngine().dispatch(), first.dispatch());
  EXPECT_EQ(document.ToJson(), Text("{\"fresh\":1}"));
  // A missing member has type null, so this shows that the member set before the parse did not
  // travel into the new control.
  EXPECT_EQ(document.GetType("stale"), JsonDocument::kTypeNull);
  // A failed parse replaces the value too.
  EXPECT_FALSE(document.Parse("nonsense"));
  EXPECT_EQ(document.ToJson(), Text("null"));
  // A parse that failed does not spoil the document; the next valid text is read as usual.
  EXPECT_TRUE(document.Parse("[1]"));
  EXPECT_EQ(document.ToJson(), Text("[1]"));
}

// The forms with a control leased beforehand (a check leases them before it takes the
// program-wide document's lock) end as the plain forms do, in the leased control.
TEST_F(JsonDocumentTest, ParseAndGetMemberWithControlsLeasedBeforehand) {
  JsonDocument document = Parsed("{\"invent\":1}");
  // Kept to recognise the control later: the parse below swaps it for the leased one.
  const AutomationObject previous = document.GetEngine();
  JsonControlLease lease;
  // Only the address is kept, to follow the control as it changes hands. The lease, and after the
  // parse the document, is what owns it.
  const platform::Dispatch* const leased = lease.HeldControl();
  ASSERT_NE(leased, nullptr);
  EXPECT_TRUE(document.Parse("{\"invent\":5,\"x\":[1]}", lease));
  // The document must end up on the very control that was leased, not on another one made during
  // the parse.
  EXPECT_EQ(document.GetEngine().dispatch().get(), leased);
  // The control the document let go of is left with the lease, which gives it back.
  EXPECT_EQ(lease.HeldControl(), previous.dispatch().get());
  EXPECT_EQ(document.ToJson(), Text("{\"invent\":5,\"x\":[1]}"));
  JsonControlLease forNonsense;
  // A text that is not JSON leaves null in the leased form too; the failure is not a reason to
  // keep the earlier value with its `invent` of 5.
  EXPECT_FALSE(document.Parse("nonsense", forNonsense));
  EXPECT_EQ(document.ToJson(), Text("null"));

  JsonControlLease forParse;
  ASSERT_TRUE(document.Parse("{\"invent\":\"3\"}", forParse));
  JsonControlLease memberLease;
  const platform::Dispatch* const memberLeased = memberLease.HeldControl();
  JsonDocument member = document.GetMember("invent", memberLease);
  EXPECT_EQ(member.GetEngine().dispatch().get(), memberLeased);
  // In contrast to Parse, nothing comes back in exchange: the member document is new and had no
  // control to let go of, so the lease is left empty.
  EXPECT_EQ(memberLease.HeldControl(), nullptr);
  // The member is the string 3, yet its document holds the number: the content of a JSON string is
  // read once more, as in Parse.
  EXPECT_EQ(member.ToJson(), Text("3"));
  JsonControlLease forMissing;
  // A missing member yields a document with an empty ToJson, which differs from the "null" that a
  // member with the value null gives.
  EXPECT_EQ(document.GetMember("missing", forMissing).ToJson(), Text());
}

// A leased control (its variable left to the load) ends each form as a plain document does,
// failures included, and the controls go where they go with it.
TEST_F(JsonDocumentTest, LeasedControlsEndAsPlainOnes) {
  struct Step {
    const char* reply;
    const char* member;
    const char* document;  // ToJson of the document after the parse
    const char* read;      // ToJson of the member
  };
  // The second step leaves null as the value, so reading `invent` from it fails and gives the
  // empty text. The third has a valid object without the member asked for, which ends in the same
  // empty text by another route.
  const Step steps[] = {
      {"{\"invent\":5}", "invent", "{\"invent\":5}", "5"},
      {"nonsense", "invent", "null", ""},
      {"{\"invent\":\"3\"}", "missing", "{\"invent\":\"3\"}", ""},
      {"{\"invent\":[1,{\"a\":2}]}", "invent", "{\"invent\":[1,{\"a\":2}]}", "[1,{\"a\":2}]"},
  };
  // Both documents live through all the steps, so each parse also starts from what the step before
  // left behind, the failed one included. The plain document is the yardstick for the leased one.
  JsonDocument plain = Parsed("{}");
  JsonDocument leased = Parsed("{}");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reply);
    JsonControlLease lease;
    const platform::Dispatch* const made = lease.HeldControl();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(leased.Parse(step.reply, lease), plain.Parse(step.reply));
    // Checked after the failed parse too: the leased control is taken over whether or not the text
    // was JSON.
    EXPECT_EQ(leased.GetEngine().dispatch().get(), made);
    EXPECT_EQ(leased.ToJson(), Text(step.document));
    EXPECT_EQ(plain.ToJson(), Text(step.document));
    JsonControlLease memberLease;
    JsonDocument member = leased.GetMember(step.member, memberLease);
    EXPECT_EQ(member.ToJson(), Text(step.read));
    EXPECT_EQ(plain.GetMember(step.member).ToJson(), Text(step.read));
  }
}

// A control goes back to the set of clean controls with the value its document last read; a
// reply that is not JSON read into it afterwards leaves null, never that value.
TEST_F(JsonDocumentTest, TextThatIsNotJsonLeavesNullInAControlFromTheSet) {
  // Three ways of failing: a bare word, an object cut off after the colon, and a string without
  // its closing quote.
  const char* const notJson[] = {"nonsense", "{\"invent\":", "\"unclosed"};
  for (const char* text : notJson) {
    SCOPED_TRACE(text);
    // Form 0 is the plain Parse and form 1 the one with a leased control, since both may be served
    // from the set of controls used before.
    for (int form = 0; form < 2; ++form) {
      { JsonDocument earlier = Parsed("{\"invent\":5}"); }
      // Made only after the block above has ended, so that the control that read the 5 has been
      // given back and can be handed out again here or to the lease.
      JsonDocument document;
      JsonControlLease lease;
      const bool parsed = form == 0 ? document.Parse(text) : document.Parse(text, lease);
      EXPECT_FALSE(parsed);
      EXPECT_EQ(document.ToJson(), Text("null"));
      // A "5" at this point would be the earlier document's value showing through.
      EXPECT_EQ(document.GetMember("invent").ToJson(), Text());
    }
  }
}

TEST_F(JsonDocumentTest, CopiesShareAControlUntilOneIsParsed) {
  JsonDocument original = Parsed("{\"v\":1}");
  JsonDocument copy = original;
  EXPECT_EQ(copy.GetEngine().dispatch(), original.GetEngine().dispatch());
  // Copying a document copies its hold on the control, not the value, so a write through the copy
  // is seen through the original: `v` is 2 in both.
  EXPECT_TRUE(copy.SetNumber("v", 2));
  EXPECT_EQ(original.GetNumber("v"), 2);

  // Parse moves the copy to another control and does not write into the shared one. That is why
  // the original still shows 2 and not 3.
  EXPECT_TRUE(copy.Parse("{\"v\":3}"));
  EXPECT_NE(copy.GetEngine().dispatch(), original.GetEngine().dispatch());
  EXPECT_EQ(original.ToJson(), Text("{\"v\":2}"));
  EXPECT_EQ(copy.ToJson(), Text("{\"v\":3}"));

  JsonDocument assigned;
  assigned = original;
  EXPECT_EQ(assigned.GetEngine().dispatch(), original.GetEngine().dispatch());
  // The same separation must hold for a document that came to share its control by assignment and
  // not by construction.
  EXPECT_TRUE(assigned.Parse("[]"));
  EXPECT_EQ(original.ToJson(), Text("{\"v\":2}"));

  // The control lives as long as any document holds it.
  {
    JsonDocument shortLived = Parsed("{\"kept\":true}");
    // The assignment also lets go of the control the copy had. Once the block ends, `copy` alone
    // keeps the new one alive.
    copy = shortLived;
  }
  EXPECT_EQ(copy.ToJson(), Text("{\"kept\":true}"));
}

TEST_F(JsonDocumentTest, GetTypeCodes) {
  JsonDocument document =
      Parsed("{\"n\":5,\"s\":\"5\",\"b\":true,\"o\":{\"x\":1},\"a\":[1],\"z\":null}");
  // SetJson takes script source and not just JSON, which is the way to get a function and a date
  // into the value; no JSON text could express them.
  document.SetJson("f", "function () {}");
  document.SetJson("d", "new Date(0)");
  struct Row {
    const char* path;
    std::int32_t type;
  };
  // Null stands for both null and undefined, so a missing member and an index past the end look
  // the same as a stored null. Other covers values outside the listed kinds, but also expressions
  // that fail: missing.b reads a member of undefined, and a lone parenthesis is not an expression
  // at all.
  for (const Row& row : std::vector<Row>{
           {.path = "", .type = JsonDocument::kTypeObject},
           {.path = "n", .type = JsonDocument::kTypeNumber},
           {.path = "s", .type = JsonDocument::kTypeString},
           {.path = "b", .type = JsonDocument::kTypeBoolean},
           {.path = "o", .type = JsonDocument::kTypeObject},
           {.path = "o.x", .type = JsonDocument::kTypeNumber},
           {.path = "a", .type = JsonDocument::kTypeArray},
           {.path = "a[0]", .type = JsonDocument::kTypeNumber},
           {.path = "a[5]", .type = JsonDocument::kTypeNull},
           {.path = "z", .type = JsonDocument::kTypeNull},
           {.path = "missing", .type = JsonDocument::kTypeNull},
           {.path = "missing.b", .type = JsonDocument::kTypeOther},
           {.path = "z.b", .type = JsonDocument::kTypeOther},
           {.path = "f", .type = JsonDocument::kTypeOther},
           {.path = "d", .type = JsonDocument::kTypeOther},
           {.path = "da.o", .type = JsonDocument::kTypeObject},
           {.path = "(", .type = JsonDocument::kTypeOther},
       }) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(document.GetType(row.path), row.type);
  }
}

TEST_F(JsonDocumentTest, InventMemberAsTheCheckReadsIt) {
  struct Row {
    const char* reply;
    std::int32_t type;
    // ToJson of the member's document. It tells apart what the type does not: a missing member and
    // a null one both have type null, but read as an empty text and as "null".
    const char* stock;
  };
  // The type is asked of the original document and the stock of the member's own. For a string
  // member they differ: "5" in quotes has type string, while its document holds the number 5, and
  // a string with an object in it becomes that object.
  for (const Row& row : std::vector<Row>{
           {.reply = "{\"invent\":5}", .type = JsonDocument::kTypeNumber, .stock = "5"},
           {.reply = "{\"invent\":\"5\"}", .type = JsonDocument::kTypeString, .stock = "5"},
           {.reply = "{\"invent\":0,\"other\":1}", .type = JsonDocument::kTypeNumber, .stock = "0"},
           {.reply = "{\"invent\":\"{\\\"n\\\":1}\"}",
           .type = JsonDocument::kTypeString,
           .stock = "{\"n\":1}"},
           {.reply = "{\"invent\":[1,2]}", .type = JsonDocument::kTypeArray, .stock = "[1,2]"},
           {.reply = "{\"other\":1}", .type = JsonDocument::kTypeNull, .stock = ""},
           {.reply = "{\"invent\":null}", .type = JsonDocument::kTypeNull, .stock = "null"},
       }) {
    SCOPED_TRACE(row.reply);
    JsonDocument document = Parsed(row.reply);
    EXPECT_EQ(document.GetType("invent"), row.type);
    JsonDocument stock = document.GetMember("invent");
    EXPECT_EQ(stock.ToJson(), Text(row.stock));
  }
}

TEST_F(JsonDocumentTest, SetValuePlainTextRoundTrip) {
  JsonDocument document;
  const Text value("a\\b'c\"d\re\nf\\u0041\\\\");
  // The statement's value is the stored text, which reads as no truth value: false.
  EXPECT_FALSE(document.SetValue("k", value));
  EXPECT_EQ(document.GetText("k", false), value);
  // An empty path means the value itself, here an object with no member 0, and what is missing
  // reads as the empty text.
  EXPECT_EQ(document.GetItemText(0, "", false), Text());
  // The JSON text carries the caller's backslashes as they were written.
  EXPECT_EQ(document.ToJson(), Text("{\"k\":\"a\\b'c\\\"d\\re\\nf\\u0041\\\\\"}"));
  EXPECT_EQ(document.GetText("k", true), Text("\"a\\b'c\\\"d\\re\\nf\\u0041\\\\\""));
  EXPECT_EQ(document.GetJson("k"), document.GetText("k", true));
  // Inside the control each backslash is U+2400.
  EXPECT_EQ(document.GetEngine().CallNumber("Eval", {"da.k.charCodeAt(1)"}), 0x2400);

  struct Row {
    Text value;
    bool result;
  };
  for (const Row& row : std::vector<Row>{
           // Statement values: a text that reads as a truth value gives it, any other false.
           {.value = "plain", .result = false},
           {.value = "", .result = false},
           {.value = "1", .result = true},
           {.value = "True", .result = true},
           {.value = "0", .result = false},
           {.value = kChinese, .result = false},
           {.value = "'); da.hit = 1; ('", .result = false},
           {.value = "\\'; da.hit = 1; //", .result = false},
           {.value = "\r\n\r\n", .result = false},
           {.value = "</script>", .result = false},
       }) {
    SCOPED_TRACE(row.value.bytes());
    EXPECT_EQ(document.SetValue("m", row.value), row.result);
    EXPECT_EQ(document.GetText("m"), row.value);
    EXPECT_EQ(document.GetType("m"), JsonDocument::kTypeString);
    // Had one of the texts closed its literal and run the rest as code, da.hit would have been
    // assigned. A type of null shows that the member was not created.
    EXPECT_EQ(document.GetType("hit"), JsonDocument::kTypeNull);
  }
}

TEST_F(JsonDocumentTest, SetValueJsonMergesOrAssigns) {
  JsonDocument document = Parsed("{\"o\":{\"a\":1,\"n\":2,\"l\":[1]},\"s\":\"x\"}");
  // Statement values of objects and arrays are their string forms, which read as false.
  // A member that exists is merged into.
  EXPECT_FALSE(document.SetValue("o", "{\"b\":2,\"n\":3,\"l\":[2]}", true));
  EXPECT_EQ(document.GetJson("o"), Text("{\"a\":1,\"n\":3,\"l\":[1,2],\"b\":2}"));
  EXPECT_FALSE(document.SetValue("o.l", "[3, 4]", true));
  EXPECT_EQ(document.GetJson("o.l"), Text("[1,2,3,4]"));
  // One that does not is assigned.
  EXPECT_FALSE(document.SetValue("new", "{\"c\":[1]}", true));
  EXPECT_EQ(document.GetJson("new"), Text("{\"c\":[1]}"));
  // The assigned value decides the result: 0 is stored correctly and still gives false, while the
  // 2 below gives true.
  EXPECT_FALSE(document.SetValue("zero", "0", true));
  EXPECT_EQ(document.GetJson("zero"), Text("0"));
  EXPECT_TRUE(document.SetValue("two", "2", true));
  EXPECT_EQ(document.GetJson("two"), Text("2"));
  // The empty value counts as an empty object, for a merge and for an assignment.
  EXPECT_FALSE(document.SetValue("o", "", true));
  EXPECT_EQ(document.GetJson("o"), Text("{\"a\":1,\"n\":3,\"l\":[1,2,3,4],\"b\":2}"));
  EXPECT_FALSE(document.SetValue("empty", "", true));
  EXPECT_EQ(document.GetJson("empty"), Text("{}"));
  // A merge changes only objects and arrays: a string member keeps its value.
  EXPECT_FALSE(document.SetValue("s", "\"y\"", true));
  EXPECT_EQ(document.GetJson("s"), Text("\"x\""));
  // Bad JSON source is a failed statement that changes nothing.
  const Text before = document.ToJson();
  // The result would be false for a stored object as well, so the text taken before is compared to
  // show that no member `broken` came into being.
  EXPECT_FALSE(document.SetValue("broken", "{", true));
  EXPECT_EQ(document.ToJson(), before);
}

TEST_F(JsonDocumentTest, MemberAndItemDocumentsAreIndependentCopies) {
  JsonDocument document =
      Parsed("{\"o\":{\"p\":[1]},\"list\":[{\"a\":1},\"s\",\"7\",[2]],\"t\":\"a\\\\b\"}");
  // The member travels as JSON text into a control of its own, so nothing is shared. The two
  // changes that follow, one on each side, must each stay on the side where they were made.
  JsonDocument member = document.GetMember("o");
  EXPECT_NE(member.GetEngine().dispatch(), document.GetEngine().dispatch());
  EXPECT_EQ(member.ToJson(), Text("{\"p\":[1]}"));
  EXPECT_TRUE(member.SetNumber("q", 1));
  EXPECT_TRUE(document.PushItem("2", "o.p", true));
  EXPECT_EQ(member.ToJson(), Text("{\"p\":[1],\"q\":1}"));
  EXPECT_EQ(document.GetJson("o"), Text("{\"p\":[1,2]}"));

  struct Row {
    std::int32_t index;
    const char* json;
  };
  // Items are read like members. The string s is not JSON in itself and gives null, the string 7
  // gives the number 7, and an index behind the last item or below zero gives the empty text.
  for (const Row& row : std::vector<Row>{{.index = 0, .json = "{\"a\":1}"},
                                         {.index = 1, .json = "null"},
                                         {.index = 2, .json = "7"},
                                         {.index = 3, .json = "[2]"},
                                         {.index = 4, .json = ""},
                                         {.index = -1, .json = ""}}) {
    SCOPED_TRACE(row.index);
    JsonDocument item = document.GetItem(row.index, "list");
    EXPECT_EQ(item.ToJson(), Text(row.json));
  }
  EXPECT_EQ(document.GetMember("missing").ToJson(), Text());
  // The empty path names the whole value, so this is a way to get an independent copy of a
  // document, where the copy constructor would share the control.
  EXPECT_EQ(document.GetMember("").ToJson(), document.ToJson());
  EXPECT_EQ(document.GetMember("t").ToJson(), Text("null"));
}

// A member or item document reads its text into the one control it is made with; a check takes
// its member while it holds the program-wide document, so a second control there would double
// the time every other check waits.
TEST_F(JsonDocumentTest, MemberAndItemDocumentsMakeOneControlEach) {
  platform::Clsid real;
  // Looked up before the name is registered anew. The factory creates by this id and so reaches
  // the library's control, not the counting class that takes over the name.
  ASSERT_EQ(platform::CLSIDFromProgID(u"ScriptControl", real), platform::S_OK);
  int made = 0;
  platform::RegisterClass(
      u"MSScriptControl.ScriptControl", platform::Clsid{u"{0E5D2B7A-3C41-4F6D-8A92-1B7C6D5E4F30}"},
      platform::ObjectFactory([&]() -> std::shared_ptr<platform::Dispatch> {
        // Counts each control that is asked for by name while this registration stands, whichever
        // document asks.
        ++made;
        std::shared_ptr<platform::Dispatch> control;
        EXPECT_EQ(platform::CoCreateInstance(real, platform::CLSCTX_ALL, control), platform::S_OK);
        return control;
      }));
  JsonDocument document;
  ASSERT_TRUE(document.Parse("{\"invent\":5,\"list\":[\"7\"]}"));
  // Drops the controls made for the document itself, so that only those of the member and item
  // documents are counted below.
  made = 0;
  EXPECT_EQ(document.GetMember("invent").ToJson(), Text("5"));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(document.GetItem(0, "list").ToJson(), Text("7"));
  // The count runs on from the member above: one control for GetMember and one for GetItem make 2.
  EXPECT_EQ(made, 2);
  // Parse itself still replaces the control it holds.
  JsonDocument member = document.GetMember("list");
  const AutomationObject before = member.GetEngine();
  made = 0;
  EXPECT_TRUE(member.Parse("[1]"));
  EXPECT_EQ(made, 1);
  EXPECT_NE(member.GetEngine().dispatch(), before.dispatch());
}

TEST_F(JsonDocumentTest, StatementValues) {
  JsonDocument document = Parsed("{\"o\":{\"a\":1},\"arr\":[1,2,3]}");
  // The number is stored although the result is false, because the statement's value is the 0
  // itself.
  EXPECT_FALSE(document.SetNumber("n", 0));
  EXPECT_EQ(document.GetType("n"), JsonDocument::kTypeNumber);
  EXPECT_EQ(document.GetNumber("n"), 0);
  EXPECT_TRUE(document.SetNumber("n", 2.5));
  EXPECT_EQ(document.GetNumber("n"), 2.5);
  EXPECT_TRUE(document.SetNumber("neg", -1e20));
  // The script writes numbers below 1e21 in full digits, so -1e20 appears without an exponent.
  EXPECT_EQ(document.GetJson("neg"), Text("-100000000000000000000"));

  // PushItem gives the new length.
  EXPECT_TRUE(document.PushItem("1", "fresh", true));
  EXPECT_EQ(document.GetJson("fresh"), Text("[1]"));
  // Pushing onto something that is not an array replaces it: the object with `a` is gone, and `o`
  // is an array with the pushed item alone.
  EXPECT_TRUE(document.PushItem("{\"b\":2}", "o", true));
  EXPECT_EQ(document.GetJson("o"), Text("[{\"b\":2}]"));

  EXPECT_FALSE(document.SetItem(1, "arr", "x"));
  EXPECT_FALSE(document.SetItem(2, "arr", "0", true));
  // Index 3 is one past the last item, so this extends the array to four items. The next line
  // takes the 5 off again, and its text reads as true.
  EXPECT_TRUE(document.SetItem(3, "arr", "5", true));
  EXPECT_TRUE(document.RemoveItem(3, "arr"));
  EXPECT_EQ(document.GetJson("arr"), Text("[1,\"x\",0]"));
  // The removed items, as text: "1" reads as true, nothing removed as false.
  EXPECT_TRUE(document.RemoveItem(0, "arr"));
  EXPECT_EQ(document.GetJson("arr"), Text("[\"x\",0]"));
  // An index behind the end removes nothing, which is no error: the list of removed items is empty
  // and reads as false.
  EXPECT_FALSE(document.RemoveItem(5, "arr"));
  EXPECT_EQ(document.GetJson("arr"), Text("[\"x\",0]"));

  EXPECT_TRUE(document.DeleteMember("n"));
  EXPECT_EQ(document.GetType("n"), JsonDocument::kTypeNull);
  // The script's delete is true for a member that does not exist, so the result does not say
  // whether anything was removed.
  EXPECT_TRUE(document.DeleteMember("never"));

  // The array is stored, but its string form is 1,[object Object], which does not read as true.
  EXPECT_FALSE(document.SetJson("j", "[1, {\"k\": null}]"));
  EXPECT_EQ(document.GetJson("j"), Text("[1,{\"k\":null}]"));
  EXPECT_EQ(document.GetCount("j"), 2);
  EXPECT_FALSE(document.SetJson("j", "false"));
  EXPECT_TRUE(document.SetJson("t", "true"));
  // An object has no length, and neither does a missing member; both count as 0 instead of
  // failing.
  EXPECT_EQ(document.GetCount(""), 0);
  EXPECT_EQ(document.GetCount("missing"), 0);

  EXPECT_FALSE(document.ClearValue());
  EXPECT_EQ(document.ToJson(), Text("{}"));
}

TEST_F(JsonDocumentTest, PlainItemsHoldExactlyTheCallersText) {
  JsonDocument document;
  for (const Text& value : std::vector<Text>{"a\\tb", "it's", "\"q\"", "line\r\nbreak",
                                             "'); da.hit = 1; ('", "\\", kChinese}) {
    SCOPED_TRACE(value.bytes());
    // Clearing removes the list of the previous text, so the first push creates the array and the
    // second finds one to append to. That covers both branches for each text.
    document.ClearValue();
    // True for whatever text is pushed, since the result comes from the new length, 1 and then 2,
    // and not from the text.
    EXPECT_TRUE(document.PushItem(value, "list"));
    EXPECT_TRUE(document.PushItem(value, "list"));
    EXPECT_EQ(document.GetItemText(0, "list"), value);
    // The result is left unchecked because here it follows from the text stored, unlike that of
    // PushItem.
    document.SetItem(1, "list", ConcatText({value, "!"}));
    EXPECT_EQ(document.GetItemText(1, "list"), ConcatText({value, "!"}));
    EXPECT_EQ(document.GetCount("list"), 2);
    EXPECT_EQ(document.GetType("hit"), JsonDocument::kTypeNull);
  }
  // A backslash stored by PushItem is a real backslash, written escaped in JSON.
  document.ClearValue();
  document.PushItem("a\\tb", "list");
  // Compare SetValue, which keeps a backslash as U+2400 and writes it back singly. Here the script
  // sees a true backslash and its JSON writer doubles it.
  EXPECT_EQ(document.GetJson("list"), Text("[\"a\\\\tb\"]"));
}

// The code page converter reads a lead byte that no trail byte follows as a character of its own
// (U+FFFD, "?" on the way back), and the byte after it alone: an apostrophe or a quote there
// must still be escaped, and no escaping backslash may become the lead byte's trail.
TEST_F(JsonDocumentTest, ALoneLeadByteCannotEndAPlainLiteral) {
  struct Row {
    const char* name;
    Text value;
    // What the stored text reads as: the lone lead byte has become a question mark, and the bytes
    // after it are as the caller gave them.
    Text readBack;
  };
  // In code page 936 an apostrophe cannot be a trail byte, but a backslash, 0x5C, can. Escaping
  // 0x81 and an apostrophe byte by byte would give 0x81 0x5C followed by the apostrophe: the first
  // two would pair up as one character and the apostrophe would end the literal. In the last row
  // that pair is already there, belongs together and must come back unchanged.
  const Row rows[] = {
      {.name = "lead byte, apostrophe",
       .value = Text("\x81'+(da.hit=1)+'"),
       .readBack = Text("?'+(da.hit=1)+'")},
      {.name = "lead byte, quote",
       .value = Text("\xFE\"+(da.hit=1)+\""),
       .readBack = Text("?\"+(da.hit=1)+\"")},
      {.name = "0xFF, apostrophe",
       .value = Text("\xFF'; da.hit = 1; //"),
       .readBack = Text("?'; da.hit = 1; //")},
      {.name = "lead byte, line feed",
       .value = Text("\x81\nda.hit = 1"),
       .readBack = Text("?\nda.hit = 1")},
      {.name = "lead byte at the end", .value = Text("end\x81"), .readBack = Text("end?")},
      {.name = "a pair whose trail is a backslash, then an apostrophe",
       .value = Text("\x81\x5C'"),
       .readBack = Text("\x81\x5C'")},
  };
  JsonDocument document;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    document.ClearValue();
    // SetValue, PushItem and SetItem each put the text into a statement, so the same row goes
    // through all three.
    document.SetValue("m", row.value);
    EXPECT_EQ(document.GetText("m"), row.readBack);
    EXPECT_TRUE(document.PushItem(row.value, "list"));
    EXPECT_EQ(document.GetItemText(0, "list"), row.readBack);
    document.SetItem(0, "list", row.value);
    EXPECT_EQ(document.GetItemText(0, "list"), row.readBack);
    EXPECT_EQ(document.GetType("hit"), JsonDocument::kTypeNull);
  }
}

TEST_F(JsonDocumentTest, GetTextAndGetItemText) {
  JsonDocument document =
      Parsed("{\"n\":5,\"s\":\"str\",\"a\":[1,\"b\",[2,3]],\"o\":{\"x\":1},\"t\":true}");
  struct Row {
    const char* path;
    const char* plain;
    const char* json;
  };
  // The plain form is the script's own conversion to text, so nested arrays run together as
  // 1,b,2,3 and an object gives its generic name. A missing member gives the empty text in both
  // forms, not the word undefined.
  for (const Row& row : std::vector<Row>{
           {.path = "n", .plain = "5", .json = "5"},
           {.path = "s", .plain = "str", .json = "\"str\""},
           {.path = "a", .plain = "1,b,2,3", .json = "[1,\"b\",[2,3]]"},
           {.path = "o", .plain = "[object Object]", .json = "{\"x\":1}"},
           {.path = "t", .plain = "true", .json = "true"},
           {.path = "missing", .plain = "", .json = ""},
       }) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(document.GetText(row.path, false), Text(row.plain));
    EXPECT_EQ(document.GetText(row.path, true), Text(row.json));
  }
  struct ItemRow {
    std::int32_t index;
    const char* plain;
    const char* json;
  };
  // Index 3 lies behind the last item and reads as the empty text in both forms, as a missing
  // member does.
  for (const ItemRow& row : std::vector<ItemRow>{{.index = 0, .plain = "1", .json = "1"},
                                                 {.index = 1, .plain = "b", .json = "\"b\""},
                                                 {.index = 2, .plain = "2,3", .json = "[2,3]"},
                                                 {.index = 3, .plain = "", .json = ""}}) {
    SCOPED_TRACE(row.index);
    EXPECT_EQ(document.GetItemText(row.index, "a", false), Text(row.plain));
    EXPECT_EQ(document.GetItemText(row.index, "a", true), Text(row.json));
  }
  EXPECT_EQ(document.GetJson(""), document.ToJson());
}

TEST_F(JsonDocumentTest, GetMemberNames) {
  JsonDocument document = Parsed("{\"b\":1,\"a\":{\"c\":2,\"d\":null},\"l\":[1,2]}");
  // Filled beforehand to show that the names replace what the array held and are not appended to
  // it.
  TextArray names{"left", "over"};
  EXPECT_EQ(document.GetMemberNames(names), 3);
  // The names come in the order of the JSON text, not sorted.
  EXPECT_EQ(names, (TextArray{"b", "a", "l"}));
  EXPECT_EQ(document.GetMemberNames(names, "a"), 2);
  EXPECT_EQ(names, (TextArray{"c", "d"}));
  // An array, a missing member, a number and a null have no names to give. The array passed in is
  // emptied all the same, so a caller does not go on with names from an earlier call.
  for (const char* path : {"l", "missing", "b", "a.d"}) {
    SCOPED_TRACE(path);
    names = TextArray{"left"};
    EXPECT_EQ(document.GetMemberNames(names, path), 0);
    EXPECT_EQ(names, TextArray());
  }
}

// Texts that would do something if run as code: Parse only ever reads them as data.
TEST_F(JsonDocumentTest, ParseNeverRunsTheText) {
  // The texts try to set a global, replace the control's helper or the built-in parser, change the
  // prototype of all objects, or break out of a literal. The endless loops would show up as a test
  // that does not end, not as a failed expectation.
  const std::vector<Text> texts = {
      "hit = 1",
      "this.hit = 1",
      "(function () { hit = 1; })()",
      "{\"a\": hit = 1}",
      "[hit = 1]",
      "da = 7",
      "get__parse = null",
      "JSON.parse = function () { hit = 1; }",
      "Object.prototype.polluted = 1",
      "for (;;) {}",
      "while (true) { hit = 1; }",
      "\"); hit = 1; (\"",
      "'); hit = 1; ('",
      "\\'); hit = 1; //",
      "\"\\\"); hit = 1; (\\\"\"",
      "\"\" + (hit = 1)",
      "\"x\"\r\nhit = 1",
      "\"hit = 1\"",
      "\"(function () { hit = 1; })()\"",
      "1; hit = 1",
      "[1]; hit = 1",
      "{\"a\":1}\n;hit = 1",
  };
  for (const Text& text : texts) {
    SCOPED_TRACE(text.bytes());
    JsonDocument document;
    document.Parse(text);
    // Null, or the content of a JSON string that is itself a JSON string.
    const std::int32_t type = document.GetType();
    EXPECT_TRUE(type == JsonDocument::kTypeNull || type == JsonDocument::kTypeString) << type;
    AutomationObject engine = document.GetEngine();
    // Asked in the same control that read the text. A fresh object would inherit `polluted` if the
    // shared prototype had been changed, and a replaced JSON.parse would no longer print as native
    // code.
    EXPECT_TRUE(engine.CallTruth(
        "Eval", {"typeof hit === 'undefined' && typeof ({}).polluted === 'undefined' && "
                 "typeof get__parse === 'function' && /native code/.test(String(JSON.parse))"}));
  }
}

TEST_F(JsonDocumentTest, DeepNestingAndHugeTextsFailCleanly) {
  // Deep enough that both the array and the object form are expected to fail, and to fail as an
  // ordinary false with null left behind rather than by exhausting the stack of the test.
  constexpr std::size_t kDepth = 100000;
  JsonDocument document;
  EXPECT_FALSE(document.Parse(Text(std::string(kDepth, '[') + std::string(kDepth, ']'))));
  EXPECT_EQ(document.ToJson(), Text("null"));
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) {
    objects += "{\"a\":";
  }
  objects += "1" + std::string(kDepth, '}');
  EXPECT_FALSE(document.Parse(Text(objects)));
  EXPECT_EQ(document.ToJson(), Text("null"));

  // 100 MiB of string: more than a control's heap holds.
  std::string huge = "\"" + std::string(std::size_t{100} << 20, 'a') + "\"";
  EXPECT_FALSE(document.Parse(Text(huge)));
  EXPECT_EQ(document.ToJson(), Text("null"));
  huge = {};
  // Text that fits but whose value does not.
  std::string many = "[";
  // Eight million items of two characters plus the last one make a text of 16,000,003 characters,
  // far less than the string above, but an array of 8,000,001 numbers once read.
  for (int i = 0; i < 8 * 1000 * 1000; ++i) {
    many += "1,";
  }
  many += "1]";
  EXPECT_FALSE(document.Parse(Text(many)));
  EXPECT_EQ(document.ToJson(), Text("null"));

  // The same document has been through four failures by now and must still parse and hand out a
  // member.
  EXPECT_TRUE(document.Parse("{\"invent\":5}"));
  EXPECT_EQ(document.GetMember("invent").ToJson(), Text("5"));
}

// A document whose control cannot be created stays without one.
TEST_F(JsonDocumentTest, WithoutAControl) {
  platform::RegisterClass(u"MSScriptControl.ScriptControl",
                          platform::Clsid{u"{6A1D3C52-8E47-4B0F-9C21-5D7E3F4A9B18}"},
                          platform::ObjectFactory([] { return nullptr; }));
  // Has to be made while the factory that returns nothing is registered; the lack of a control is
  // settled at construction.
  JsonDocument document;
  EXPECT_TRUE(document.GetEngine().IsEmpty());
  platform::RegisterScriptControlClasses();

  // Controls can be made again, but this document never tries, not even with one made for it.
  JsonControlLease lease;
  EXPECT_FALSE(document.Parse("{\"a\":1}", lease));
  EXPECT_TRUE(document.GetEngine().IsEmpty());
  // The lease keeps its control, since a document without one does not take it over.
  EXPECT_NE(lease.HeldControl(), nullptr);
  EXPECT_FALSE(document.Parse("{\"a\":1}"));
  // Tried twice, so that a document that quietly obtained a control on its first failed parse
  // would be noticed here.
  EXPECT_FALSE(document.Parse("{\"a\":1}"));
  EXPECT_TRUE(document.GetEngine().IsEmpty());
  EXPECT_EQ(document.ToJson(), Text());
  EXPECT_FALSE(document.ClearValue());
  EXPECT_FALSE(document.SetValue("a", "x"));
  EXPECT_FALSE(document.SetJson("a", "1"));
  Text path("a");
  EXPECT_FALSE(document.ResolvePath(path));
  // The rewriting of the path needs no control. Only the question whether it names something does,
  // and that is answered with false.
  EXPECT_EQ(path, Text("da.a"));
  // Other and not null: without a control the expression cannot be evaluated, which is a different
  // answer from a member found missing.
  EXPECT_EQ(document.GetType("a"), JsonDocument::kTypeOther);
  EXPECT_EQ(document.GetType(""), JsonDocument::kTypeOther);
  EXPECT_EQ(document.GetText("a", false), Text());
  TextArray names{"left"};
  EXPECT_EQ(document.GetMemberNames(names), 0);
  // Emptied here as well, so the caller's earlier names do not pass for a result.
  EXPECT_EQ(names, TextArray());
  EXPECT_EQ(document.GetCount("a"), 0);
  EXPECT_FALSE(document.PushItem("1", "a", true));
  EXPECT_EQ(document.GetItemText(0, "a", true), Text());
  EXPECT_FALSE(document.SetItem(0, "a", "1", true));
  EXPECT_FALSE(document.RemoveItem(0, "a"));
  EXPECT_FALSE(document.DeleteMember("a"));
  EXPECT_FALSE(document.SetNumber("a", 1));
  EXPECT_EQ(document.GetNumber("a"), 0);
  EXPECT_EQ(document.GetJson("a"), Text());
  // Member documents get the empty text parsed into their own control.
  JsonDocument member = document.GetMember("a");
  EXPECT_FALSE(member.GetEngine().IsEmpty());
  EXPECT_EQ(member.ToJson(), Text());
  EXPECT_EQ(member.GetType(), JsonDocument::kTypeNull);
  EXPECT_EQ(document.GetItem(0, "a").ToJson(), Text());
  // A copy takes over the state as it is, so it has no control either, although one could be made
  // at this point.
  JsonDocument copy = document;
  EXPECT_TRUE(copy.GetEngine().IsEmpty());
}

// The apartment counts of a thread are where they started once documents are done with it.
TEST_F(JsonDocumentTest, ApartmentCountsComeBack) {
  // Goes through the ways of obtaining and dropping a control: construction, a parse, a member, an
  // item dropped at once, a copy that shares, and a parse that ends the sharing. The locals are
  // gone when the lambda returns, so the count can be compared right after it.
  auto exercise = [] {
    JsonDocument document;
    document.Parse("{\"invent\":5,\"l\":[1]}");
    JsonDocument member = document.GetMember("invent");
    member.ToJson();
    document.GetItem(0, "l");
    JsonDocument copy = document;
    copy.Parse("[]");
  };
  // The thread's own initialisations are varied, because a surplus release would go unnoticed at 0
  // if the count stopped there, and would show at 1 or 2.
  for (int initialised : {0, 1, 2}) {
    SCOPED_TRACE(initialised);
    // Each case gets a new thread, since the count belongs to a thread and must start at zero.
    std::thread([&] {
      for (int i = 0; i < initialised; ++i) {
        platform::CoInitialize(nullptr);
      }
      exercise();
      EXPECT_EQ(platform::ApartmentInitCount(), initialised);
      // Undoes the thread's own calls one for one, so that it ends balanced.
      for (int i = 0; i < initialised; ++i) {
        platform::CoUninitialize();
      }
    }).join();
  }
}

// The program-wide document's life: made on one thread, parsed on others, destroyed on another.
TEST_F(JsonDocumentTest, MovesBetweenThreads) {
  std::unique_ptr<JsonDocument> document;
  // Each thread is joined before the next one starts. The document is passed along, not used by
  // two threads at once, so no lock is needed in this test.
  std::thread([&] { document = std::make_unique<JsonDocument>(); }).join();
  for (int check = 0; check < 4; ++check) {
    std::thread([&, check] {
      ASSERT_TRUE(document->Parse(ConcatText({"{\"invent\":", ToText(check), "}"})));
      EXPECT_EQ(document->GetMember("invent").ToJson(), ToText(check));
      // Zero although the document is still alive: what it holds must not depend on an
      // initialisation of the thread that is about to end.
      EXPECT_EQ(platform::ApartmentInitCount(), 0);
    }).join();
  }
  std::thread([&] { document.reset(); }).join();
}

TEST_F(JsonDocumentTest, DocumentsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kChecks = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads are already
    // running.
    threads.emplace_back([t] {
      JsonDocument document;
      for (int check = 0; check < kChecks; ++check) {
        // Unique to the thread and the round: thread 3 in round 4 uses 304. A value from another
        // thread's control or from an earlier round would therefore be recognised.
        const Text stock = ToText(t * 100 + check);
        EXPECT_TRUE(document.Parse(ConcatText({"{\"invent\":", stock, ",\"list\":[1,2]}"})));
        JsonDocument member = document.GetMember("invent");
        EXPECT_EQ(member.ToJson(), stock);
        EXPECT_TRUE(document.PushItem(stock, "list"));
        // Two items from the text just parsed and the one pushed. A higher count would mean that
        // an earlier round's list had survived the parse.
        EXPECT_EQ(document.GetCount("list"), 3);
      }
      // The document is still in scope here, so a document in use must not leave the thread
      // initialised either.
      EXPECT_EQ(platform::ApartmentInitCount(), 0);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

// Forwards every call to a real control, as a stand-in class would: documents on it go through
// the control's members, never the direct way.
class ForwardingControl : public platform::Dispatch {
 public:
  explicit ForwardingControl(std::shared_ptr<platform::Dispatch> real) : real_(std::move(real)) {}
  platform::HResult GetIdOfName(std::u16string_view name, platform::DispId& id) override {
    return real_->GetIdOfName(name, id);
  }
  platform::HResult Invoke(platform::DispId id, std::uint32_t flags,
                           std::span<const platform::Variant> args, platform::Variant* result,
                           std::int32_t lcid) override {
    // Only Invoke is counted, not the lookup of names, so a count above zero means that a member
    // was really called.
    ++calls;
    return real_->Invoke(id, flags, args, result, lcid);
  }
  // Shared by all instances, because one reading creates several controls and the test cannot
  // reach them. It is a plain int, which suffices as long as the calls come from one thread.
  static inline int calls = 0;

 private:
  std::shared_ptr<platform::Dispatch> real_;
};

// What a document reads out of a reply, for comparing two ways into the control.
std::vector<Text> Readings(const Text& reply) {
  JsonDocument document;
  std::vector<Text> out;
  // The outcome and the JSON come first on purpose: the comparison with a used control picks them
  // out as elements 0 and 1, so new readings belong behind them.
  out.push_back(document.Parse(reply) ? Text("parsed") : Text("not parsed"));
  out.push_back(document.ToJson());
  out.push_back(ToText(document.GetType("invent")));
  JsonDocument member = document.GetMember("invent");
  out.push_back(member.ToJson());
  out.push_back(ToText(member.GetType()));
  out.push_back(document.GetText("invent", false));
  out.push_back(document.GetJson("invent"));
  out.push_back(ToText(document.GetNumber("invent")));
  out.push_back(ToText(document.GetCount("list")));
  out.push_back(document.GetItemText(0, "list", true));
  out.push_back(document.GetItem(1, "list").ToJson());
  TextArray names;
  // The number of names goes in front of the names themselves, because this part of the list
  // varies in length with the reply.
  out.push_back(ToText(document.GetMemberNames(names)));
  for (const Text& name : names.items()) {
    out.push_back(name);
  }
  out.push_back(document.GetText("", false));
  return out;
}

// The program's documents reach the library's control directly; a stand-in class goes through
// the members. Replies of every awkward kind read the same both ways.
TEST_F(JsonDocumentTest, TheDirectWayReadsAsTheMembersDo) {
  std::string deep = "{\"invent\":";
  for (int i = 0; i < 300; ++i) {
    deep += "[";
  }
  deep += "1";
  for (int i = 0; i < 300; ++i) {
    deep += "]";
  }
  deep += "}";
  const std::vector<Text> replies = {
      Text("{\"invent\":0}"),
      Text("{\"invent\":5,\"list\":[1,\"two\",{\"3\":[]}]}"),
      Text("{\"invent\":-0}"),
      Text("{\"invent\":\"5\"}"),
      Text("{\"invent\":\"x\"}"),
      Text("\"{\\\"invent\\\":7}\""),
      Text(""),
      Text("null"),
      Text("not json"),
      Text("{\"invent\":0"),
      Text("{\"invent\":1e400}"),
      Text("{\"invent\":123456789012345678901234567890}"),
      Text("{\"invent\":1.5e-320}"),
      Text("{\"invent\":2147483648,\"list\":[-2147483649,4294967296]}"),
      Text("{\"invent\":\"a\\u0000b\"}"),
      Text("{\"invent\":\"\\ud800\",\"list\":[\"\\udc00x\",\"\\ud83d\\ude00\"]}"),
      Text("{\"invent\":\"\\u2400\\\\\",\"\\u2400\":1}"),
      // Stored backslashes (U+2400) in every reading, several in one string, none elsewhere.
      Text("{\"invent\":\"\\u2400a\\u2400\",\"list\":[\"\\u2400\",[\"\\u2400\\u2400\"],\"x\"]}"),
      Text("{\"invent\":\"'\\\"\\r\\n\\t\"}"),
      Text("{\"__proto__\":{\"invent\":3},\"list\":{\"length\":2}}"),
      Text("{\"invent\":true,\"invent\":null}"),
      Text(" \t\r\n{\"invent\" : [ ] } \n"),
      Text("{\"invent\":{\"toString\":1,\"valueOf\":2}}"),
      Text(deep),
      ConcatText({"{\"invent\":\"", kChinese, "\"}"}),
      ConcatText({"{\"", kChinese, "\":1,\"invent\":0}"}),
  };
  std::vector<std::vector<Text>> direct;
  for (const Text& reply : replies) {
    direct.push_back(Readings(reply));
    // A control of the library's that is no longer clean runs the library's get__parse: the
    // spoiled control of `spoiled` goes into the lease, and from there into `document`.
    JsonControlLease lease;
    JsonDocument spoiled;
    (void)spoiled.GetEngine();
    (void)spoiled.Parse(Text(), lease);
    JsonDocument document;
    const bool parsed = document.Parse(reply, lease);
    EXPECT_EQ(parsed ? Text("parsed") : Text("not parsed"), direct.back()[0]) << reply.bytes();
    EXPECT_EQ(document.ToJson(), direct.back()[1]) << reply.bytes();
  }

  platform::Clsid real;
  ASSERT_EQ(platform::CLSIDFromProgID(u"ScriptControl", real), platform::S_OK);
  platform::RegisterClass(
      u"MSScriptControl.ScriptControl", platform::Clsid{u"{0E5D2B7A-3C41-4F6D-8A92-1B7C6D5E4F31}"},
      platform::ObjectFactory([&]() -> std::shared_ptr<platform::Dispatch> {
        std::shared_ptr<platform::Dispatch> control;
        EXPECT_EQ(platform::CoCreateInstance(real, platform::CLSCTX_ALL, control), platform::S_OK);
        return std::make_shared<ForwardingControl>(control);
      }));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ForwardingControl::calls = 0;
    EXPECT_EQ(Readings(replies[i]), direct[i]) << replies[i].bytes();
    EXPECT_GT(ForwardingControl::calls, 0);
  }
}

}  // namespace
}  // namespace kelvaro
