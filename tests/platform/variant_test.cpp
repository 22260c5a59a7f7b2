/*
 * Pins the kinds a Variant reports, the text NumberToString makes of a double, and the result,
 * status and output of ChangeType for pairs of input and target kind. The conversions are tables
 * of rows run through one loop, so a new case is a new row and the trace names the row that
 * failed. A row that should succeed is checked for kind, value and ownership, while a row that
 * should fail is checked for leaving the output as it was. Two smaller tests cover what a table
 * cannot: output that is also the input, and a date that goes to text and back. Describe turns a
 * Variant into text for the failure messages.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/codepage.h"
#include "platform/com.h"

namespace kelvaro::platform {
namespace {

// Looks at kind() first and calls only the accessor that belongs to it. Arrays and objects give
// their kind alone, so two byte arrays with different contents read the same in a failure message.
std::string Describe(const Variant& v) {
  switch (v.kind()) {
    case VariantKind::Empty:
      return "Empty";
    case VariantKind::Null:
      return "Null";
    case VariantKind::Int32:
      return "Int32 " + std::to_string(v.asInt32());
    case VariantKind::Double: {
      char buffer[64];
      // Seventeen significant digits are enough to tell any two doubles apart, so 0.1 shows as
      // 0.10000000000000001 and a mismatch in the last bit stays visible. NumberToString would
      // hide it, since it stops at 15. The longest such number takes 24 characters, well within
      // the buffer.
      std::snprintf(buffer, sizeof buffer, "Double %.17g", v.asDouble());
      return buffer;
    }
    case VariantKind::Bool:
      return v.asBool() ? "Bool true" : "Bool false";
    case VariantKind::String:
      return "String \"" + Utf16ToUtf8(v.asString()) + "\"";
    case VariantKind::Date: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "Date %.17g", v.asDate());
      return buffer;
    }
    case VariantKind::ByteArray:
      return "ByteArray";
    case VariantKind::SByteArray:
      return "SByteArray";
    case VariantKind::Object:
      return "Object";
  }
  // Reached only when kind() holds a value outside the cases above. With no default label, a
  // compiler that warns about unhandled enumerators can point here when a kind is added.
  return "?";
}

// Adds nothing to its base; the tests need only some object that a Variant can hold.
class Nothing : public DispatchObject {};

TEST(VariantTest, KindOfEveryAlternative) {
  // Both arrays hold the same two bytes, so the different kinds expected below come from the other
  // two initializers and not from the data.
  const ByteArray unsignedBytes{{1, 2}, 1, false};
  const ByteArray signedBytes{{1, 2}, 0, true};
  EXPECT_EQ(Variant().kind(), VariantKind::Empty);
  EXPECT_TRUE(Variant().isEmpty());
  EXPECT_EQ(Variant::MakeNull().kind(), VariantKind::Null);
  EXPECT_EQ(Variant(std::int32_t{3}).kind(), VariantKind::Int32);
  EXPECT_EQ(Variant(3.0).kind(), VariantKind::Double);
  EXPECT_EQ(Variant(true).kind(), VariantKind::Bool);
  // A pointer converts to bool by a built-in conversion, which C++ prefers to a user-defined one.
  // This line would report Bool if a string literal ever fell through to the bool constructor.
  EXPECT_EQ(Variant(u"x").kind(), VariantKind::String);
  EXPECT_EQ(Variant::MakeDate(1).kind(), VariantKind::Date);
  EXPECT_EQ(Variant(unsignedBytes).kind(), VariantKind::ByteArray);
  EXPECT_EQ(Variant(signedBytes).kind(), VariantKind::SByteArray);
  EXPECT_EQ(Variant(std::make_shared<Nothing>()).kind(), VariantKind::Object);

  // By reference: the kind of the array referred to, and the array itself.
  const Variant ref(Variant::ByteArrayRef{&signedBytes});
  EXPECT_TRUE(ref.byRef());
  EXPECT_EQ(ref.kind(), VariantKind::SByteArray);
  // Compares addresses, not contents: the Variant must point at the caller's own array, which
  // therefore has to outlive it.
  EXPECT_EQ(ref.asByteArray(), &signedBytes);
  const Variant unset(Variant::ByteArrayRef{nullptr});
  // With no array to ask for its kind, a null reference is still expected to report ByteArray, and
  // asByteArray() hands the null back.
  EXPECT_EQ(unset.kind(), VariantKind::ByteArray);
  EXPECT_EQ(unset.asByteArray(), nullptr);
  // Here the Variant is given the array itself, so the data is compared rather than the address.
  // The pointer comes from a temporary that lives until the end of this statement, so it must not
  // be kept for later.
  EXPECT_EQ(Variant(unsignedBytes).asByteArray()->data, unsignedBytes.data);
  // Asking a number for its byte array gives null, so callers can use the pointer itself as the
  // test.
  EXPECT_EQ(Variant(3.0).asByteArray(), nullptr);
}

// The rows fix where the notation switches: 1e14 is written out in full but 1e15 becomes 1E+15,
// and 0.0001 stays plain while 0.00001 becomes 1E-05. Exponents have at least two digits. Rounding
// to 15 significant digits turns 1234567890123456 into 1.23456789012346E+15. Negative zero loses
// its sign, and infinities and NaN have fixed texts of their own.
TEST(VariantTest, NumberToStringTable) {
  struct Row {
    double value;
    const char16_t* text;
  };
  const Row rows[] = {
      {0.0, u"0"},
      {-0.0, u"0"},
      {5, u"5"},
      {-5, u"-5"},
      {2.5, u"2.5"},
      {0.1, u"0.1"},
      {0.1 + 0.2, u"0.3"},  // 15 significant digits hide the binary error
      {1.0 / 3, u"0.333333333333333"},
      {-2.0 / 3, u"-0.666666666666667"},
      {123456789012345.0, u"123456789012345"},
      {1234567890123456.0, u"1.23456789012346E+15"},
      {1e15, u"1E+15"},
      {1e14, u"100000000000000"},
      {1e21, u"1E+21"},
      {-1.5e300, u"-1.5E+300"},
      {0.0001, u"0.0001"},
      {0.00001, u"1E-05"},
      {1.25e-7, u"1.25E-07"},
      {4294967296.0, u"4294967296"},
      {std::numeric_limits<double>::infinity(), u"1.#INF"},
      {-std::numeric_limits<double>::infinity(), u"-1.#INF"},
      {std::nan(""), u"-1.#IND"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.text));
    EXPECT_EQ(NumberToString(row.value), row.text);
  }
}

TEST(VariantTest, ChangeTypeTable) {
  const std::shared_ptr<Dispatch> object = std::make_shared<Nothing>();
  // One row refers to this array by address, so it is declared before the table and lives as long
  // as the rows do.
  const ByteArray bytes{{0, 200, 7}, 1, false};
  const ByteArray signedBytes{{1}, 0, true};
  // Infinity is one of the values past the ends of the date range. Day -657434 (100/1/1) still
  // prints and 2958465 is the last day, so -657435.0 and 2958466.0 both give DISP_E_OVERFLOW.
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    // Rows rely on implicit conversion to Variant. Integers are spelled std::int32_t{...} to make
    // the intended kind plain, and 5.0 rather than 5 asks for a Double.
    Variant in;
    VariantKind target;
    // The two failures mean different things. DISP_E_TYPEMISMATCH says there is no such conversion
    // or the text does not have the right form, as with "42abc". DISP_E_OVERFLOW says the value
    // was understood but does not fit: "3000000000" as Int32, or "1e400" as Double. Too small is
    // no failure, so "1e-400" succeeds with 0.
    HResult hr;
    Variant out;  // expected when hr succeeds
  };
  // Doubles go to Int32 by rounding halves to the even neighbour, so 2.5 gives 2 and 3.5 gives 4,
  // and the range is checked after rounding. That is why 2147483647.4 fits, 2147483647.5 rounds to
  // 2147483648 and overflows, and -2147483648.5 rounds to the smallest Int32 and succeeds. True
  // becomes -1, not 1, in the number and date rows, and NaN counts as true because it is not zero.
  const Row rows[] = {
      // Empty
      {"empty->empty", Variant(), VariantKind::Empty, S_OK, Variant()},
      {"empty->null", Variant(), VariantKind::Null, S_OK, Variant::MakeNull()},
      {"empty->int", Variant(), VariantKind::Int32, S_OK, std::int32_t{0}},
      {"empty->double", Variant(), VariantKind::Double, S_OK, 0.0},
      {"empty->bool", Variant(), VariantKind::Bool, S_OK, false},
      {"empty->string", Variant(), VariantKind::String, S_OK, u""},
      {"empty->date", Variant(), VariantKind::Date, S_OK, Variant::MakeDate(0)},
      {"empty->bytes", Variant(), VariantKind::ByteArray, DISP_E_TYPEMISMATCH, {}},
      {"empty->object", Variant(), VariantKind::Object, DISP_E_TYPEMISMATCH, {}},
      // Null fails to everything but null
      {"null->null", Variant::MakeNull(), VariantKind::Null, S_OK, Variant::MakeNull()},
      {"null->empty", Variant::MakeNull(), VariantKind::Empty, DISP_E_TYPEMISMATCH, {}},
      {"null->int", Variant::MakeNull(), VariantKind::Int32, DISP_E_TYPEMISMATCH, {}},
      {"null->double", Variant::MakeNull(), VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"null->bool", Variant::MakeNull(), VariantKind::Bool, DISP_E_TYPEMISMATCH, {}},
      {"null->string", Variant::MakeNull(), VariantKind::String, DISP_E_TYPEMISMATCH, {}},
      {"null->date", Variant::MakeNull(), VariantKind::Date, DISP_E_TYPEMISMATCH, {}},
      // Int32
      {"int->empty", std::int32_t{7}, VariantKind::Empty, S_OK, Variant()},
      {"int->null", std::int32_t{7}, VariantKind::Null, DISP_E_TYPEMISMATCH, {}},
      {"int->double", std::int32_t{-7}, VariantKind::Double, S_OK, -7.0},
      {"int->bool 0", std::int32_t{0}, VariantKind::Bool, S_OK, false},
      {"int->bool 2", std::int32_t{2}, VariantKind::Bool, S_OK, true},
      {"int->string", std::int32_t{-2147483647 - 1}, VariantKind::String, S_OK, u"-2147483648"},
      {"int->date", std::int32_t{2}, VariantKind::Date, S_OK, Variant::MakeDate(2)},
      // Double
      {"double->int 2.5", 2.5, VariantKind::Int32, S_OK, std::int32_t{2}},
      {"double->int 3.5", 3.5, VariantKind::Int32, S_OK, std::int32_t{4}},
      {"double->int -2.5", -2.5, VariantKind::Int32, S_OK, std::int32_t{-2}},
      {"double->int 2.6", 2.6, VariantKind::Int32, S_OK, std::int32_t{3}},
      {"double->int max", 2147483647.4, VariantKind::Int32, S_OK, std::int32_t{2147483647}},
      {"double->int over", 2147483647.5, VariantKind::Int32, DISP_E_OVERFLOW, {}},
      {"double->int min", -2147483648.5, VariantKind::Int32, S_OK, std::int32_t{-2147483647 - 1}},
      {"double->int under", -2147483649.0, VariantKind::Int32, DISP_E_OVERFLOW, {}},
      {"double->int nan", std::nan(""), VariantKind::Int32, DISP_E_OVERFLOW, {}},
      {"double->bool 0", 0.0, VariantKind::Bool, S_OK, false},
      {"double->bool -0", -0.0, VariantKind::Bool, S_OK, false},
      {"double->bool 0.1", 0.1, VariantKind::Bool, S_OK, true},
      {"double->bool nan", std::nan(""), VariantKind::Bool, S_OK, true},
      {"double->string 0.1", 0.1, VariantKind::String, S_OK, u"0.1"},
      {"double->string 1e21", 1e21, VariantKind::String, S_OK, u"1E+21"},
      {"double->string 2.5", 2.5, VariantKind::String, S_OK, u"2.5"},
      {"double->string 5", 5.0, VariantKind::String, S_OK, u"5"},
      {"double->string -0", -0.0, VariantKind::String, S_OK, u"0"},
      {"double->date", 45000.5, VariantKind::Date, S_OK, Variant::MakeDate(45000.5)},
      {"double->date too late", 2958466.0, VariantKind::Date, DISP_E_OVERFLOW, {}},
      {"double->date too early", -657435.0, VariantKind::Date, DISP_E_OVERFLOW, {}},
      {"double->date inf", inf, VariantKind::Date, DISP_E_OVERFLOW, {}},
      // Bool
      {"bool->int", true, VariantKind::Int32, S_OK, std::int32_t{-1}},
      {"bool->int false", false, VariantKind::Int32, S_OK, std::int32_t{0}},
      {"bool->double", true, VariantKind::Double, S_OK, -1.0},
      {"bool->string true", true, VariantKind::String, S_OK, u"True"},
      {"bool->string false", false, VariantKind::String, S_OK, u"False"},
      {"bool->date", true, VariantKind::Date, S_OK, Variant::MakeDate(-1)},
      // String to number: the whole text must be a number
      {"string->int", u"42", VariantKind::Int32, S_OK, std::int32_t{42}},
      {"string->int blanks", u" \t42\r\n", VariantKind::Int32, S_OK, std::int32_t{42}},
      {"string->int sign", u"-17", VariantKind::Int32, S_OK, std::int32_t{-17}},
      {"string->int plus", u"+17", VariantKind::Int32, S_OK, std::int32_t{17}},
      {"string->int rounds", u"2.5", VariantKind::Int32, S_OK, std::int32_t{2}},
      {"string->int exponent", u"1e3", VariantKind::Int32, S_OK, std::int32_t{1000}},
      {"string->int over", u"3000000000", VariantKind::Int32, DISP_E_OVERFLOW, {}},
      {"string->int trailing", u"42abc", VariantKind::Int32, DISP_E_TYPEMISMATCH, {}},
      {"string->int inner blank", u"4 2", VariantKind::Int32, DISP_E_TYPEMISMATCH, {}},
      {"string->int empty", u"", VariantKind::Int32, DISP_E_TYPEMISMATCH, {}},
      {"string->int blank", u"  ", VariantKind::Int32, DISP_E_TYPEMISMATCH, {}},
      {"string->double", u"0.25", VariantKind::Double, S_OK, 0.25},
      {"string->double dot first", u".5", VariantKind::Double, S_OK, 0.5},
      {"string->double dot last", u"5.", VariantKind::Double, S_OK, 5.0},
      {"string->double exponent", u"-1.5E-3", VariantKind::Double, S_OK, -0.0015},
      {"string->double dot alone", u".", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double bare exponent", u"1e", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double sign alone", u"-", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double hex", u"0x10", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double inf", u"inf", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double nan", u"NaN", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double comma", u"1,5", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double fullwidth", u"\uFF11", VariantKind::Double, DISP_E_TYPEMISMATCH, {}},
      {"string->double too large", u"1e400", VariantKind::Double, DISP_E_OVERFLOW, {}},
      {"string->double too small", u"1e-400", VariantKind::Double, S_OK, 0.0},
      // String to truth value
      {"string->bool true", u"true", VariantKind::Bool, S_OK, true},
      {"string->bool TRUE", u" TRUE ", VariantKind::Bool, S_OK, true},
      {"string->bool False", u"False", VariantKind::Bool, S_OK, false},
      {"string->bool 0", u"0", VariantKind::Bool, S_OK, false},
      {"string->bool -1", u"-1", VariantKind::Bool, S_OK, true},
      {"string->bool 0.5", u"0.5", VariantKind::Bool, S_OK, true},
      {"string->bool yes", u"yes", VariantKind::Bool, DISP_E_TYPEMISMATCH, {}},
      {"string->bool empty", u"", VariantKind::Bool, DISP_E_TYPEMISMATCH, {}},
      {"string->bool truex", u"truex", VariantKind::Bool, DISP_E_TYPEMISMATCH, {}},
      {"string->string", u"\u4E2D", VariantKind::String, S_OK, u"\u4E2D"},
      {"string->empty", u"x", VariantKind::Empty, S_OK, Variant()},
      {"string->null", u"x", VariantKind::Null, DISP_E_TYPEMISMATCH, {}},
      // Dates and their text
      {"date->string day 0", Variant::MakeDate(0), VariantKind::String, S_OK, u"0:00:00"},
      {"date->string time only", Variant::MakeDate(0.75), VariantKind::String, S_OK, u"18:00:00"},
      {"date->string date only", Variant::MakeDate(45292), VariantKind::String, S_OK, u"2024/1/1"},
      {"date->string both", Variant::MakeDate(45292 + (13 * 3600 + 4 * 60 + 5) / 86400.0),
       VariantKind::String, S_OK, u"2024/1/1 13:04:05"},
      {"date->string negative", Variant::MakeDate(-1.25), VariantKind::String, S_OK,
       u"1899/12/29 6:00:00"},
      {"date->string rounds up", Variant::MakeDate(45292.999999), VariantKind::String, S_OK,
       u"2024/1/2"},
      {"date->string first", Variant::MakeDate(-657434), VariantKind::String, S_OK, u"100/1/1"},
      {"date->string last", Variant::MakeDate(2958465.9999999), VariantKind::String, S_OK,
       u"9999/12/31 23:59:59"},
      {"date->string out of range",
       Variant::MakeDate(3e6),
       VariantKind::String,
       DISP_E_OVERFLOW,
       {}},
      {"date->double", Variant::MakeDate(1.5), VariantKind::Double, S_OK, 1.5},
      {"date->int", Variant::MakeDate(1.5), VariantKind::Int32, S_OK, std::int32_t{2}},
      {"date->bool", Variant::MakeDate(0), VariantKind::Bool, S_OK, false},
      {"string->date", u"2024/1/1 13:04:05", VariantKind::Date, S_OK,
       Variant::MakeDate(45292 + (13 * 3600 + 4 * 60 + 5) / 86400.0)},
      {"string->date date", u" 2024/02/29 ", VariantKind::Date, S_OK, Variant::MakeDate(45351)},
      {"string->date time", u"6:00:00", VariantKind::Date, S_OK, Variant::MakeDate(0.25)},
      {"string->date negative", u"1899/12/29 6:00:00", VariantKind::Date, S_OK,
       Variant::MakeDate(-1.25)},
      {"string->date no leap day", u"2023/2/29", VariantKind::Date, DISP_E_TYPEMISMATCH, {}},
      {"string->date bad time", u"2024/1/1 24:00:00", VariantKind::Date, DISP_E_TYPEMISMATCH, {}},
      {"string->date short minutes", u"1:2:03", VariantKind::Date, DISP_E_TYPEMISMATCH, {}},
      {"string->date number", u"45292", VariantKind::Date, DISP_E_TYPEMISMATCH, {}},
      {"string->date other form", u"2024-01-01", VariantKind::Date, DISP_E_TYPEMISMATCH, {}},
      // Byte arrays
      {"bytes->bytes", bytes, VariantKind::ByteArray, S_OK, bytes},
      {"bytes by ref->bytes", Variant::ByteArrayRef{&bytes}, VariantKind::ByteArray, S_OK, bytes},
      {"unset ref->bytes",
       Variant::ByteArrayRef{nullptr},
       VariantKind::ByteArray,
       DISP_E_TYPEMISMATCH,
       {}},
      {"bytes->signed", bytes, VariantKind::SByteArray, DISP_E_TYPEMISMATCH, {}},
      {"signed->signed", signedBytes, VariantKind::SByteArray, S_OK, signedBytes},
      {"bytes->string", bytes, VariantKind::String, DISP_E_TYPEMISMATCH, {}},
      {"bytes->empty", bytes, VariantKind::Empty, DISP_E_TYPEMISMATCH, {}},
      {"bytes->bool", bytes, VariantKind::Bool, DISP_E_TYPEMISMATCH, {}},
      {"string->bytes", u"abc", VariantKind::ByteArray, DISP_E_TYPEMISMATCH, {}},
      // Objects
      {"object->object", object, VariantKind::Object, S_OK, object},
      {"object->string", object, VariantKind::String, DISP_E_TYPEMISMATCH, {}},
      {"object->bool", object, VariantKind::Bool, DISP_E_TYPEMISMATCH, {}},
      {"object->empty", object, VariantKind::Empty, DISP_E_TYPEMISMATCH, {}},
      {"int->object", std::int32_t{1}, VariantKind::Object, DISP_E_TYPEMISMATCH, {}},
  };
  // No row expects this text as its result, so a conversion that reports success without writing
  // its output is caught too.
  const Variant sentinel(u"unchanged");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's result from passing as the next one's.
    Variant out = sentinel;
    EXPECT_EQ(ChangeType(row.in, row.target, out), row.hr);
    // The branch follows the status the row expects, not the one returned, so a wrong status
    // usually brings a second message showing what ended up in out.
    if (Succeeded(row.hr)) {
      EXPECT_EQ(out.kind(), row.target);
      EXPECT_EQ(out, row.out) << "got " << Describe(out) << ", expected " << Describe(row.out);
      // Matters for the row that passes a byte array by reference: the result must hold its own
      // array and not go on pointing at the caller's.
      EXPECT_FALSE(out.byRef());
    } else {
      EXPECT_EQ(out, sentinel) << "a failed conversion changed out to " << Describe(out);
    }
  }
}

// Input and output are the same object here, so ChangeType has to finish reading the source before
// it overwrites it. Text goes to a number and back, because the string is the value that an early
// write would destroy.
TEST(VariantTest, ConvertingIntoItsOwnSource) {
  Variant v(u"12");
  // ASSERT rather than EXPECT, since the second conversion starts from what this one left in v.
  ASSERT_EQ(ChangeType(v, VariantKind::Int32, v), S_OK);
  EXPECT_EQ(v, Variant(std::int32_t{12}));
  ASSERT_EQ(ChangeType(v, VariantKind::String, v), S_OK);
  EXPECT_EQ(v, Variant(u"12"));
}

TEST(VariantTest, DateTextReadsBackToTheSameSecond) {
  // Negative dates are the delicate ones: the whole part counts days backwards but the fraction
  // still runs forward from midnight. So -1.25 is day -1 at 6:00, written 1899/12/29 6:00:00, and
  // reading it must give -1.25 again and not -0.75. The list also has a time alone (0.0), a day
  // alone (1.0) and noon on the last day.
  for (const double date : {0.0, 0.5, 1.0, 36526.0, 45292.5432, -1.25, -700.75, 2958465.5}) {
    SCOPED_TRACE(date);
    Variant text, back;
    ASSERT_EQ(ChangeType(Variant::MakeDate(date), VariantKind::String, text), S_OK);
    ASSERT_EQ(ChangeType(text, VariantKind::Date, back), S_OK) << Describe(text);
    // The text holds whole seconds, so rounding may move the date by up to half a second, which is
    // 0.5 / 86400 of a day. For 45292.5432 the time is 46932.48 seconds, written as 46932.
    EXPECT_NEAR(back.asDate(), date, 0.5 / 86400);
  }
}

}  // namespace
}  // namespace kelvaro::platform
