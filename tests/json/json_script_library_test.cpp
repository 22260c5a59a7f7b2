// The script library on the real engine: its own helpers in a control as every document makes
// it, and its JSON polyfill in a control whose engine JSON was removed first, compared with the
// engine's own.
#include "json/json_script_library.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/text_printers.h"
#include "platform/automation/apartment.h"
#include "platform/script/script_control.h"
#include "support/automation_object.h"

namespace kelvaro {

namespace {

// Both controls are made anew for each test, so globals that one test's scripts leave behind (v,
// t, hit) are gone in the next one. Within a test they last from row to row, which is why loops
// that depend on a global set it again or define it once up front.
class JsonScriptLibraryTest : public ::testing::Test {
 protected:
  // The order matters: the control is created by its registered name, so the classes are
  // registered first, and the thread enters its apartment before the first object is made in it.
  void SetUp() override {
    platform::RegisterScriptControlClasses();
    platform::CoInitialize(nullptr);
    native_ = NewControl(false);
    polyfill_ = NewControl(true);
  }
  void TearDown() override {
    // The members outlive TearDown, as they are destroyed with the fixture. Clearing them here
    // lets go of the controls while the apartment is still open; left to the destructors, that
    // would happen after CoUninitialize.
    native_.Clear();
    polyfill_.Clear();
    platform::CoUninitialize();
  }

  // A control with the library loaded; withoutEngineJson removes the engine's JSON and
  // Date.prototype.toJSON first, so that the library defines all of its own.
  static AutomationObject NewControl(bool withoutEngineJson) {
    // The checks in this function are EXPECT and not ASSERT because gtest allows ASSERT only in
    // functions that return void. A failed step is therefore reported, but the function goes on
    // and still returns the control.
    AutomationObject control;
    EXPECT_TRUE(control.Create("MSScriptControl.ScriptControl"));
    // The script control needs its language before it can run any code, so this comes ahead of the
    // statement and the library below.
    EXPECT_TRUE(control.Write("Language", {"JavaScript"}));
    if (withoutEngineJson) {
      // This has to run before AddCode: the library leaves an engine JSON that it finds in place,
      // so deleting it afterwards would leave the control with no JSON at all.
      control.Call("ExecuteStatement", {"delete JSON; delete Date.prototype.toJSON;"});
      // Guards the comparisons in the tests. Had the delete done nothing, this control would use
      // the engine's JSON just like the other one, and rows that expect equal results would pass
      // without touching the polyfill.
      EXPECT_EQ(control.CallText("Eval", {"typeof JSON"}), Text("undefined"));
    }
    control.CallTruth("AddCode", {JsonScriptLibrary()});
    return control;
  }

  AutomationObject native_;
  AutomationObject polyfill_;
};

TEST_F(JsonScriptLibraryTest, TheTextIsPlainAsciiAndDefinesItsNames) {
  const Text& library = JsonScriptLibrary();
  // Keeps the loop below from passing on an empty or cut-off text, where there would be few or no
  // bytes to look at.
  ASSERT_GT(library.size(), 1000u);
  // The cast is needed because char may be signed: a byte such as 0xE9 would then be negative and
  // count as less than 0x80. ASSERT ends the test at the first bad byte instead of reporting each
  // one.
  for (char c : library.view()) {
    ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "a byte outside ASCII";
  }
  // Each name is read as an expression, so the dotted ones also prove that the object before the
  // dot exists; typeof on a member of a missing JSON would fail instead of giving a text.
  for (AutomationObject* control : {&native_, &polyfill_}) {
    for (const char* name : {"get__count", "get__name_All", "get__extend", "get__parse",
                             "JSON.stringify", "JSON.parse", "Object.prototype.toJSONString",
                             "Object.prototype.parseJSON", "Date.prototype.toJSON"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(control->CallText("Eval", {ConcatText({"typeof ", name})}), Text("function"));
    }
  }
  // The polyfill's private names stay inside its function.
  EXPECT_EQ(polyfill_.CallText("Eval", {"typeof quote + typeof Writer + typeof escapable"}),
            Text("undefinedundefinedundefined"));
}

TEST_F(JsonScriptLibraryTest, TheEnginesOwnJsonStaysInPlace) {
  // A built-in function turned into a string shows "native code" in place of a body, while a
  // function written in script shows its own source. That tells the two kinds apart without
  // relying on their behaviour.
  EXPECT_TRUE(native_.CallTruth("Eval", {"/native code/.test(String(JSON.stringify))"}));
  EXPECT_TRUE(native_.CallTruth("Eval", {"/native code/.test(String(JSON.parse))"}));
  EXPECT_TRUE(native_.CallTruth("Eval", {"/native code/.test(String(Date.prototype.toJSON))"}));
  // String.prototype.toJSON serves as a second sign of which JSON is in use: the polyfill brings
  // it along, and this engine has none of its own.
  EXPECT_EQ(native_.CallText("Eval", {"typeof String.prototype.toJSON"}), Text("undefined"));
  EXPECT_FALSE(polyfill_.CallTruth("Eval", {"/native code/.test(String(JSON.stringify))"}));
  EXPECT_EQ(polyfill_.CallText("Eval", {"typeof String.prototype.toJSON"}), Text("function"));
}

// Only real arrays have a count. An object with a length member and a string both give 0, though
// each has a length. For arrays it is the length that counts and not the filled slots, so new
// Array(5) gives 5.
TEST_F(JsonScriptLibraryTest, GetCount) {
  struct Row {
    const char* value;
    double count;
  };
  for (const Row& row : std::vector<Row>{{.value = "[1, 2, 3]", .count = 3},
                                         {.value = "[]", .count = 0},
                                         {.value = "new Array(5)", .count = 5},
                                         {.value = "{ length: 2 }", .count = 0},
                                         {.value = "'abc'", .count = 0},
                                         {.value = "5", .count = 0},
                                         {.value = "null", .count = 0},
                                         {.value = "undefined", .count = 0}}) {
    SCOPED_TRACE(row.value);
    // The value is pasted in as an argument, where braces are read as an object literal. At the
    // start of a statement they would open a block.
    EXPECT_EQ(native_.CallNumber("Eval", {ConcatText({"get__count(", row.value, ")"})}), row.count);
  }
}

// Names come in the order the members were written, joined by CR LF, without descending into
// nested objects. Inherited members are listed and members holding functions are left out. The
// second rule matters for {}: toJSONString and parseJSON sit on Object.prototype and show up in
// for-in loops, yet the expected list is empty. Arrays, strings, null and undefined give no names
// either.
TEST_F(JsonScriptLibraryTest, GetNameAll) {
  struct Row {
    const char* value;
    const char* names;
  };
  for (const Row& row : std::vector<Row>{
           {.value = "{ a: 1, b: 2 }", .names = "a\r\nb"},
           {.value = "{ b: null, a: { c: 1 } }", .names = "b\r\na"},
           {.value = "{ a: 1, f: function () {} }", .names = "a"},
           {.value = "Object.create({ inherited: 1 })", .names = "inherited"},
           {.value = "{}", .names = ""},
           {.value = "[1, 2]", .names = ""},
           {.value = "'ab'", .names = ""},
           {.value = "null", .names = ""},
           {.value = "undefined", .names = ""},
       }) {
    SCOPED_TRACE(row.value);
    for (AutomationObject* control : {&native_, &polyfill_}) {
      EXPECT_EQ(control->CallText("Eval", {ConcatText({"get__name_All(", row.value, ")"})}),
                Text(row.names));
    }
  }
}

// get__extend(target, source) and the JSON of the result; "same" checks that the result is the
// target itself.
TEST_F(JsonScriptLibraryTest, GetExtend) {
  // What happens depends on the kinds of both sides. An array target takes the items of an array,
  // or the characters of a string ('ab' adds "a" and "b"), and ignores a plain object. An object
  // target ignores numbers, booleans and null.
  struct Row {
    const char* target;
    const char* source;
    const char* merged;
  };
  for (const Row& row : std::vector<Row>{
           {.target = "[1]", .source = "[2, 3]", .merged = "[1,2,3]"},
           {.target = "[1]", .source = "{ a: 2 }", .merged = "[1]"},
           {.target = "[1]", .source = "'ab'", .merged = "[1,\"a\",\"b\"]"},
           {.target = "[1]", .source = "null", .merged = "[1]"},
           {.target = "[1]", .source = "undefined", .merged = "[1]"},
           // An array merged with itself gets its items once more (the count is taken first).
           {.target = "[1, 2]", .source = "t", .merged = "[1,2,1,2]"},
           {.target = "{ a: 1 }", .source = "5", .merged = "{\"a\":1}"},
           {.target = "{ a: 1 }", .source = "true", .merged = "{\"a\":1}"},
           {.target = "{ a: 1 }", .source = "null", .merged = "{\"a\":1}"},
           // Missing members are added; strings and booleans replaced; objects merged; arrays
           // appended to.
           {.target = "{ s: 'x', b: false, o: { p: 1, q: 'y' }, l: [1] }",
           .source = "{ s: 'z', b: true, o: { q: 'w', r: 2 }, l: [2, 3], n: 'new' }",
           .merged =
                "{\"s\":\"z\",\"b\":true,\"o\":{\"p\":1,\"q\":\"w\",\"r\":2},\"l\":[1,2,3],\"n\":"
                "\"new\"}"},
           // Numbers and nulls in the target are replaced by the source's member.
           {.target = "{ n: 1, z: null, k: 'keep' }",
           .source = "{ n: 2, z: { deep: [1] } }",
           .merged = "{\"n\":2,\"z\":{\"deep\":[1]},\"k\":\"keep\"}"},
           {.target = "{ n: 1 }", .source = "{ n: 'text' }", .merged = "{\"n\":\"text\"}"},
           {.target = "{ n: 1 }", .source = "{ n: { a: 1 } }", .merged = "{\"n\":{\"a\":1}}"},
           {.target = "{ z: null }", .source = "{ z: 5 }", .merged = "{\"z\":5}"},
           // Nested merges go all the way down.
           {.target = "{ a: { b: { c: [1], d: 1 } } }",
           .source = "{ a: { b: { c: [2], e: 2 } } }",
           .merged = "{\"a\":{\"b\":{\"c\":[1,2],\"d\":1,\"e\":2}}}"},
           {.target = "{}", .source = "{}", .merged = "{}"},
       }) {
    SCOPED_TRACE(std::string(row.target) + " <- " + row.source);
    for (AutomationObject* control : {&native_, &polyfill_}) {
      // The target goes into t first, for two reasons: the row whose source is "t" can then merge
      // the array with itself, and r === t can be tested. Eval gives the value of the last
      // expression, so merging [2, 3] into [1] yields "true [1,2,3]".
      const Text statement = ConcatText({"var t = ", row.target, "; var r = get__extend(t, ",
                                         row.source, "); (r === t) + ' ' + JSON.stringify(r)"});
      EXPECT_EQ(control->CallText("Eval", {statement}), ConcatText({"true ", row.merged}));
    }
  }
  // A member holding a function is left alone.
  EXPECT_EQ(native_.CallText("Eval", {"var t = { f: function () { return 1; } }; "
                                      "get__extend(t, { f: 2 }); typeof t.f"}),
            Text("function"));
}

// get__parse(name, text): the value of the text in the global variable of that name.
TEST_F(JsonScriptLibraryTest, GetParse) {
  // The result field tells whether the variable ends up neither null nor undefined, not whether
  // the reading worked: it is true for the value false and also after a failure, when the variable
  // still holds 'before'. The word before in json doubles as the mark of a row whose call must
  // fail.
  struct Row {
    const char* text;
    const char* json;  // JSON of the variable afterwards
    bool result;
  };
  // A text whose value is itself a string is read a second time. "{\"b\":1}" in quotes first gives
  // the string {"b":1}, then the object. The reading stops there: the row with twice ends as the
  // string "twice", which would fail if it were read a third time. A quoted not json passes the
  // first reading and fails the second.
  for (const Row& row : std::vector<Row>{
           {.text = "{\"a\":[1,2]}", .json = "{\"a\":[1,2]}", .result = true},
           {.text = "5", .json = "5", .result = true},
           {.text = "false", .json = "false", .result = true},
           {.text = "\"5\"", .json = "5", .result = true},
           {.text = "\"{\\\"b\\\":1}\"", .json = "{\"b\":1}", .result = true},
           {.text = "\"\\\"twice\\\"\"", .json = "\"twice\"", .result = true},
           {.text = "null", .json = "null", .result = false},
           {.text = "\"null\"", .json = "null", .result = false},
           // What fails leaves the variable as it was (a document sets it to null first).
           {.text = "\"not json\"", .json = "before", .result = true},
           {.text = "\"\"", .json = "before", .result = true},
           {.text = "{bad", .json = "before", .result = true},
           {.text = "", .json = "undefined", .result = false},
       }) {
    SCOPED_TRACE(row.text);
    for (AutomationObject* control : {&native_, &polyfill_}) {
      // The variable is global and keeps its value between rows, so it is set back each time.
      // Otherwise a failing row would find the previous row's value instead of 'before'.
      control->Call("ExecuteStatement", {"var v = 'before'"});
      // A text that cannot be read makes the call fail and leaves the variable as it was.
      const bool ran = control->CallVariant("Run", {"get__parse", "v", row.text}).kind() ==
                       platform::VariantKind::Bool;
      // The std::string makes this a comparison of characters; two const char* would be compared
      // as addresses.
      EXPECT_EQ(ran, std::string(row.json) != "before");
      // The loose != treats undefined like null, so one test covers both.
      EXPECT_EQ(control->CallTruth("Eval", {"v != null"}), row.result);
      // The two special cases come before JSON.stringify because it gives no text for undefined,
      // and because it would put quotes around 'before'. Without quotes, the untouched marker
      // cannot be mistaken for a string that was read from a text.
      EXPECT_EQ(control->CallText("Eval", {"v === undefined ? 'undefined' : v === 'before' ? "
                                           "'before' : JSON.stringify(v)"}),
                Text(row.json));
    }
  }
}

// The polyfill's JSON.stringify against the engine's on a table of values. They agree except on
// the characters the polyfill escapes and the engine leaves as they are, and on dates, which the
// polyfill writes to the second. Results are shown in ASCII, other characters as <hex>.
TEST_F(JsonScriptLibraryTest, StringifyMatchesTheEngineOutsideItsEscapableSet) {
  struct Row {
    const char* value;
    const char* polyfill;
    const char* native;  // nullptr: the same as the polyfill
  };
  const std::vector<Row> rows = {
      {.value = "null", .polyfill = "null", .native = nullptr},
      {.value = "true", .polyfill = "true", .native = nullptr},
      {.value = "0", .polyfill = "0", .native = nullptr},
      {.value = "-0", .polyfill = "0", .native = nullptr},
      {.value = "1.5", .polyfill = "1.5", .native = nullptr},
      {.value = "1e21", .polyfill = "1e+21", .native = nullptr},
      {.value = "-1e-7", .polyfill = "-1e-7", .native = nullptr},
      {.value = "NaN", .polyfill = "null", .native = nullptr},
      {.value = "-Infinity", .polyfill = "null", .native = nullptr},
      {.value = "''", .polyfill = "\"\"", .native = nullptr},
      {.value = "'a\"b\\\\c\\td\\ne\\rf\\bg\\fh'",
       .polyfill = "\"a\\\"b\\\\c\\td\\ne\\rf\\bg\\fh\"",
       .native = nullptr},
      {.value = "'\\u0000\\u0001\\u001f'",
       .polyfill = "\"\\u0000\\u0001\\u001f\"",
       .native = nullptr},
      // U+2400 (the documents' backslash placeholder) and ordinary characters stay as they are.
      {.value = "'\\u2400\\u4e2d\\u00e9/'", .polyfill = "\"<2400><4e2d><e9>/\"", .native = nullptr},
      {.value = "'\\u2028\\u2029'", .polyfill = "\"\\u2028\\u2029\"", .native = nullptr},
      {.value = "'\\u007f\\u0085\\u009f'",
       .polyfill = "\"\\u007f\\u0085\\u009f\"",
       .native = "\"<7f><85><9f>\""},
      {.value = "'\\u00ad\\u0600\\u0604\\u070f\\u17b4\\u17b5'",
       .polyfill = "\"\\u00ad\\u0600\\u0604\\u070f\\u17b4\\u17b5\"",
       .native = "\"<ad><600><604><70f><17b4><17b5>\""},
      {.value = "'\\u200c\\u200f\\u202a\\u202f\\u2060\\u206f'",
       .polyfill = "\"\\u200c\\u200f\\u202a\\u202f\\u2060\\u206f\"",
       .native = "\"<200c><200f><202a><202f><2060><206f>\""},
      {.value = "'\\ufeff\\ufff0\\uffff'",
       .polyfill = "\"\\ufeff\\ufff0\\uffff\"",
       .native = "\"<feff><fff0><ffff>\""},
      {.value = "'\\u00a0\\u0605\\u200b\\u2030\\u205f\\u2070\\ufeef'",
       .polyfill = "\"<a0><605><200b><2030><205f><2070><feef>\"",
       .native = nullptr},
      {.value = "[]", .polyfill = "[]", .native = nullptr},
      {.value = "{}", .polyfill = "{}", .native = nullptr},
      {.value = "[1, 'a', null, true, [[]]]",
       .polyfill = "[1,\"a\",null,true,[[]]]",
       .native = nullptr},
      {.value = "[undefined, function () {}, NaN]",
       .polyfill = "[null,null,null]",
       .native = nullptr},
      {.value = "{ a: undefined, f: function () {}, b: 1 }",
       .polyfill = "{\"b\":1}",
       .native = nullptr},
      {.value = "{ 'x y': { 'q\"': [1] } }",
       .polyfill = "{\"x y\":{\"q\\\"\":[1]}}",
       .native = nullptr},
      {.value = "{ b: 1, a: 2, c: { z: 1, y: 2 } }",
       .polyfill = "{\"b\":1,\"a\":2,\"c\":{\"z\":1,\"y\":2}}",
       .native = nullptr},
      {.value = "Object.create({ inherited: 1 })", .polyfill = "{}", .native = nullptr},
      {.value = "{ toJSON: function (key) { return 'k=' + key; } }",
       .polyfill = "\"k=\"",
       .native = nullptr},
      {.value = "[{ toJSON: function (key) { return key; } }]",
       .polyfill = "[\"0\"]",
       .native = nullptr},
      {.value = "new String('s')", .polyfill = "\"s\"", .native = nullptr},
      {.value = "new Number(3)", .polyfill = "3", .native = nullptr},
      {.value = "new Boolean(false)", .polyfill = "false", .native = nullptr},
      {.value = "new Date(Date.UTC(2015, 8, 5, 4, 3, 2, 123))",
       .polyfill = "\"2015-09-05T04:03:02Z\"",
       .native = "\"2015-09-05T04:03:02.123Z\""},
      {.value = "new Date(NaN)", .polyfill = "null", .native = nullptr},
      {.value = "{ d: new Date(0) }",
       .polyfill = "{\"d\":\"1970-01-01T00:00:00Z\"}",
       .native = "{\"d\":\"1970-01-01T00:00:00.000Z\"}"},
  };
  // Characters from 0x20 to 0x7e pass unchanged and others become their hex code, so U+00E9 turns
  // into <e9>. This makes invisible characters visible in a failure message and keeps the expected
  // texts free of encoding questions. A result that is not a string comes back as its type name.
  const Text shown(
      "function shown(s) { if (typeof s !== 'string') return typeof s; var out = ''; "
      "for (var i = 0; i < s.length; i++) { var c = s.charCodeAt(i); "
      "out += c >= 0x20 && c < 0x7f ? s.charAt(i) : '<' + c.toString(16) + '>'; } return out; }");
  polyfill_.Call("ExecuteStatement", {shown});
  native_.Call("ExecuteStatement", {shown});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const Text statement = ConcatText({"shown(JSON.stringify(", row.value, "))"});
    EXPECT_EQ(polyfill_.CallText("Eval", {statement}), Text(row.polyfill));
    // Rows without a native text expect the same result from both controls, so a difference that
    // is meant has to be spelled out in the table.
    EXPECT_EQ(native_.CallText("Eval", {statement}), Text(row.native ? row.native : row.polyfill));
  }
}

// These values have no JSON form, and stringify answers with the value undefined, not with a text.
// The third one gets there through its toJSON, which returns nothing and so replaces the object by
// undefined.
TEST_F(JsonScriptLibraryTest, StringifyWithoutAJsonForm) {
  for (AutomationObject* control : {&native_, &polyfill_}) {
    for (const char* value : {"undefined", "function () {}", "{ toJSON: function () {} }"}) {
      SCOPED_TRACE(value);
      EXPECT_EQ(control->CallText("Eval", {ConcatText({"typeof JSON.stringify(", value, ")"})}),
                Text("undefined"));
    }
  }
}

TEST_F(JsonScriptLibraryTest, StringifyWithReplacerAndSpace) {
  struct Row {
    const char* arguments;
    const char* json;
  };
  // A list of names filters at every depth: with ['a', 'c'] the nested a stays and d goes. A
  // replacer function also sees array items, so [2] becomes [20], and returning undefined drops
  // the member. A space of 0 or '' keeps the result on one line, and empty arrays and objects stay
  // closed up even when indented.
  for (const Row& row : std::vector<Row>{
           {.arguments = "{ a: 1, b: [1, { c: 2 }], e: [], o: {} }, null, 2",
     .json = "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {\n      \"c\": 2\n    }\n  ],\n"
             "  \"e\": [],\n  \"o\": {}\n}"},
           {.arguments = "[1, [2]], null, '\\t'", .json = "[\n\t1,\n\t[\n\t\t2\n\t]\n]"},
           {.arguments = "{ a: 1, b: 2, c: { a: 3, d: 4 } }, ['a', 'c']",
           .json = "{\"a\":1,\"c\":{\"a\":3}}"},
           {.arguments = "{ a: 1, b: 'x', c: [2] }, function (k, v) { return typeof v === 'number' "
                         "? v * 10 : "
                         "v; }",
           .json = "{\"a\":10,\"b\":\"x\",\"c\":[20]}"},
           {.arguments = "{ a: 1, b: 2 }, function (k, v) { return k === 'a' ? undefined : v; }",
           .json = "{\"b\":2}"},
           {.arguments = "{ a: 1 }, null, 0", .json = "{\"a\":1}"},
           {.arguments = "{ a: 1 }, null, ''", .json = "{\"a\":1}"},
       }) {
    SCOPED_TRACE(row.arguments);
    const Text statement = ConcatText({"JSON.stringify(", row.arguments, ")"});
    EXPECT_EQ(polyfill_.CallText("Eval", {statement}), Text(row.json));
    EXPECT_EQ(native_.CallText("Eval", {statement}), Text(row.json));
  }
  // A replacer that is neither a function nor a list of names.
  EXPECT_EQ(polyfill_.CallText("Eval", {"try { JSON.stringify({}, 5); 'no error' } "
                                        "catch (e) { (e instanceof Error) + ' ' + e.message }"}),
            Text("true JSON.stringify"));
  // A string has a length just as a list of names does, yet it must be refused as well.
  EXPECT_EQ(polyfill_.CallText("Eval", {"try { JSON.stringify({}, 'abc'); 'no error' } "
                                        "catch (e) { e.message }"}),
            Text("JSON.stringify"));
}

TEST_F(JsonScriptLibraryTest, ParseMatchesTheEngine) {
  for (const char* text : {
           "{\"a\":[1,2,{\"b\":null}],\"c\":\"x\\u0041\\n\\\"\\\\\\/\"}",
           " [ 1 , 2 ] ",
           "\"str\"",
           "-0.5e-3",
           "1E+2",
           "true",
           "{\"\":\"\"}",
           "[[[]],{}]",
           "\"\\u2400\\u4e2d\"",
       }) {
    SCOPED_TRACE(text);
    // The text goes in as a string value through Run.
    native_.Call("ExecuteStatement",
                 {"function read(t) { return JSON.stringify(JSON.parse(t)); }"});
    polyfill_.Call("ExecuteStatement",
                   {"function read(t) { return JSON.stringify(JSON.parse(t)); }"});
    const Variant native = native_.CallVariant("Run", {"read", Text(text)});
    // Without this check, two calls that failed in the same way could count as a match. The
    // comparison means something only if the engine's call gave a text.
    ASSERT_EQ(native.kind(), platform::VariantKind::String);
    EXPECT_EQ(polyfill_.CallVariant("Run", {"read", Text(text)}), native);
  }
  // A raw line separator inside a string is read as that character.
  for (AutomationObject* control : {&native_, &polyfill_}) {
    EXPECT_TRUE(control->CallTruth(
        "Eval", {"JSON.parse('{\"k\":\"\\u2028\\u2029\"}').k === '\\u2028\\u2029'"}));
  }
}

TEST_F(JsonScriptLibraryTest, ParseRejectsWhatIsNotJson) {
  // A text that is wrongly accepted returns 'parsed', which matches neither of the expectations
  // below. Returning name and message as one string lets the first loop tell the polyfill's own
  // error from one raised by the engine.
  polyfill_.Call("ExecuteStatement",
                 {"function attempt(t) { try { JSON.parse(t); return 'parsed'; } "
                  "catch (e) { return e.name + ':' + e.message; } }"});
  // Texts that fail the polyfill's check: a SyntaxError of its own.
  for (const char* text : {"undefined", "{a:1}", "{'a':1}", "'single'", "0x10", "\"\\x41\"",
                           "\"raw\nline\"", "Infinity", "new Date()", "[1]x", "{\"a\":b}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(polyfill_.CallText("Run", {"attempt", Text(text)}), Text("SyntaxError:JSON.parse"));
  }
  // Texts made of JSON tokens in a wrong order pass the check and fail as the expression they
  // are read as: a SyntaxError too.
  for (const char* text : {"", "[1 2", "{\"a\":1", "]", "{}{}"}) {
    SCOPED_TRACE(text);
    // Only the error's name is compared here, because the message comes from the engine and not
    // from the polyfill.
    EXPECT_TRUE(StartsWith(polyfill_.CallText("Run", {"attempt", Text(text)}), "SyntaxError:"));
  }
}

TEST_F(JsonScriptLibraryTest, ParseWithReviver) {
  // The reviver works from the inside out, and returning undefined removes the member. Here c is
  // dropped, the 3 in d becomes 103 and a becomes 101, while objects and arrays are handed back as
  // they came. Because b is visited after its members, it is left with d alone.
  const Text statement(
      "JSON.stringify(JSON.parse('{\"a\":1,\"b\":{\"c\":2,\"d\":[3]}}', function (k, v) { "
      "if (k === 'c') return undefined; return typeof v === 'number' ? v + 100 : v; }))");
  EXPECT_EQ(polyfill_.CallText("Eval", {statement}), Text("{\"a\":101,\"b\":{\"d\":[103]}}"));
  EXPECT_EQ(native_.CallText("Eval", {statement}), Text("{\"a\":101,\"b\":{\"d\":[103]}}"));
}

// Texts that would do something if they were run as code: reading them as JSON runs nothing.
TEST_F(JsonScriptLibraryTest, ParseNeverRunsTheText) {
  const std::vector<const char*> texts = {
      "hit = 1",
      "(hit = 1)",
      "[hit = 1]",
      "{\"a\": hit = 1}",
      "{\"a\": (function () { hit = 1; })()}",
      "[1, (hit = 1)]",
      "mark()",
      "[mark()]",
      "\"\" + mark()",
      "\"\\\"\" + mark() + \"\\\"\"",
      "[\"a\", mark()][0]",
      "{\"a\": 1}[mark()]",
      "{\"a\": 1}.a = mark()",
      "while (true) {}",
      "for (;;) { mark(); }",
      "[1,2].map(mark)",
      "\"\\u0022+mark()+\\u0022\"",
      "[0, `${mark()}`]",
      "/x/.exec(mark())",
  };
  for (AutomationObject* control : {&native_, &polyfill_}) {
    // Errors are swallowed because it does not matter here whether a text is refused or read as
    // plain data; only the side effect counts. Since hit is set to 0 once per control and not per
    // text, a text that ran would make the ones after it fail too, so the first failure names the
    // cause.
    control->Call("ExecuteStatement",
                  {"var hit = 0; function mark() { hit = 1; return 1; } "
                   "function attempt(t) { try { JSON.parse(t); } catch (e) {} }"});
    for (const char* text : texts) {
      SCOPED_TRACE(text);
      control->CallVariant("Run", {"attempt", Text(text)});
      EXPECT_EQ(control->CallNumber("Eval", {"hit"}), 0);
    }
    // Line separators, which some engines take for line breaks inside string literals.
    EXPECT_TRUE(control->CallTruth(
        "Eval", {"attempt('\"\\u2028\" + mark() + \"\\u2029\"'); attempt('[\"\\u2028\"]'); "
                 "hit === 0"}));
  }
}

TEST_F(JsonScriptLibraryTest, EveryObjectGetsToJsonStringAndParseJson) {
  for (AutomationObject* control : {&native_, &polyfill_}) {
    // The parentheses make the braces an object literal; without them the statement would begin
    // with a block.
    EXPECT_EQ(control->CallText("Eval", {"({ a: [1, 'x'] }).toJSONString()"}),
              Text("{\"a\":[1,\"x\"]}"));
    EXPECT_EQ(control->CallText("Eval", {"JSON.stringify('{\"b\":2}'.parseJSON())"}),
              Text("{\"b\":2}"));
    // Plainly assigned, so every for-in loop visits them.
    EXPECT_EQ(
        control->CallText("Eval", {"var seen = []; for (var k in {}) seen.push(k); seen.join()"}),
        Text("toJSONString,parseJSON"));
    // Adding the library again does not redefine them.
    EXPECT_TRUE(control->CallTruth("Eval", {"var before = Object.prototype.toJSONString; true"}));
    control->CallTruth("AddCode", {JsonScriptLibrary()});
    // The comparison is by identity. A second definition with the same source would still be a new
    // function object and fail here.
    EXPECT_TRUE(control->CallTruth("Eval", {"before === Object.prototype.toJSONString"}));
  }
}

TEST_F(JsonScriptLibraryTest, DateToJson) {
  struct Row {
    const char* date;
    const char* json;
  };
  // Script months count from 0, so 8 is written as 09 and 11 as 12. Milliseconds are cut off and
  // not rounded: 2 seconds and 999 ms stay 02. Date.UTC reads the years 0 to 99 as 1900 onwards,
  // which turns 50 into 1950, and a five-digit year is written out in full. An invalid date gives
  // null.
  for (const Row& row : std::vector<Row>{
           {.date = "new Date(Date.UTC(2015, 8, 5, 4, 3, 2, 999))",
     .json = "\"2015-09-05T04:03:02Z\""},
           {.date = "new Date(Date.UTC(2015, 11, 25, 23, 59, 59))",
           .json = "\"2015-12-25T23:59:59Z\""},
           {.date = "new Date(Date.UTC(10000, 0, 1))", .json = "\"10000-01-01T00:00:00Z\""},
           {.date = "new Date(Date.UTC(50, 0, 1))", .json = "\"1950-01-01T00:00:00Z\""},
           {.date = "new Date(NaN)", .json = "null"},
       }) {
    SCOPED_TRACE(row.date);
    // The method is called directly and its result is then stringified, which adds the quotes
    // around a date text and turns the null of an invalid date into the word null. Only the
    // polyfill is checked, since the engine's form keeps the milliseconds.
    EXPECT_EQ(polyfill_.CallText("Eval", {ConcatText({"JSON.stringify(", row.date, ".toJSON())"})}),
              Text(row.json));
  }
}

}  // namespace
}  // namespace kelvaro
