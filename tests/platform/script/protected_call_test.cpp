// Work inside the engine's protected calls, through the real control: Run's arguments and the
// global function it calls, results made primitive, errors that unwind to the call and leave the
// control usable, and short statements kept compiled in the heap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/automation/variant.h"
#include "script_control_fixture.h"

namespace kelvaro::platform {
namespace {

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

}  // namespace
}  // namespace kelvaro::platform
